// Reads an OVF descriptor (the .ovf of an OVF folder or an OVA): the one virtual system's hardware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vmware/vmx.hpp"

namespace tarvolin {

// A descriptor is a few KiB of XML; anything past this is refused unread.
constexpr std::size_t kOvfMaxBytes = 4 * 1024 * 1024;

// One disk of the virtual system: its device Item joined to DiskSection and References.
struct OvfDisk {
  std::string diskId;                         // the Disk's ovf:diskId
  // The File's ovf:href: a plain file name; for a file in one chunk (ovf:chunkSize), the
  // chunk's name, href.000000000.
  std::string href;
  std::optional<std::uint64_t> fileSize;      // the File's ovf:size; no value when absent
  std::optional<std::uint64_t> capacityBytes; // no value: absent or not a plain number
  std::string format;                         // the Disk's ovf:format URL, as written
  std::string compression;                    // the File's ovf:compression; empty: none
  std::string device;                         // "scsi0:1" from its controller; "" when unknown
};

// One NIC (an Ethernet adapter Item).
struct OvfNic {
  std::string model;    // ResourceSubType as written ("VmxNet3", "E1000", "PCNet32")
  std::string mac;      // Address as written, else VirtualBox's adapter MAC; empty: not given
  std::string network;  // Connection: the network name; empty when not given
  // vSphere's slotInfo.pciSlotNumber of the adapter (what names it ens160 in the guest);
  // empty when not given.
  std::string pciSlotNumber;
};

struct OvfEnvelope {
  std::string name;                     // Name, else the VirtualSystem's ovf:id
  std::optional<std::uint64_t> cpus;    // no value: no processor Item
  std::string coresPerSocket;           // vmw:CoresPerSocket as written; "" when absent
  std::optional<std::uint64_t> memoryMb;  // rounded up to whole MiB; no value: no memory Item
  std::string osType;                   // lower-cased, in the form of a .vmx guestOS; "" unknown
  std::string firmware = "bios";        // "efi" or "bios"
  std::vector<OvfDisk> disks;           // device order: controller kind, bus, unit
  std::vector<OvfNic> nics;             // document order
  std::vector<std::string> files;       // every References href (as OvfDisk::href), document order
  // Source devices the new VM will not have, worded as parseVmx words them.
  std::vector<std::string> leftBehind;
  bool hasVtpm = false;
  bool hasSerial = false;
  bool hasPassthrough = false;
};

// The whole descriptor at `path`. Throws V2vError (no stage) when it is not a regular
// file, cannot be read, or is longer than kOvfMaxBytes.
std::string readOvfFile(const std::string& path);

// Parses descriptor text; `name` names it in the messages (its path, or its member name).
// Throws V2vError (no stage) with the operator's text when it is not well-formed XML, has
// a DTD, is no OVF envelope, has no or several VirtualSystems, a disk without a file, a
// File href that is not a plain file name of the package, a File in several chunks, or a
// value it cannot read (a CPU count, a memory size or its units).
OvfEnvelope parseOvf(const std::string& text, const std::string& name);

// True when a Disk's ovf:format names a VMDK: VMware's vmdk.html URL (any variant), or a
// bare "streamOptimized" as old ESX exports wrote it.
bool isVmdkFormat(const std::string& formatUrl);

// The envelope as the rest of the run reads a .vmx: disks at diskFolder/href in the
// envelope's device order, NICs as ethernet0.. with their models as a .vmx names them.
VmxData vmxDataFromOvf(const OvfEnvelope& envelope, const std::string& diskFolder);

}  // namespace tarvolin
