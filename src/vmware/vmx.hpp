// Reads a VMware .vmx file: the VM's settings, NICs and selected disks.
#pragma once

#include <string>
#include <vector>

namespace tarvolin {

// One NIC of the source VM.
struct VmxNic {
  std::string key;            // the VMX prefix, lower-cased: "ethernet0"
  std::string mac;            // the chosen address as the file writes it; empty: libvirt makes one
  std::string virtualDev;     // lower-cased; empty when absent
  std::string networkName;    // ethernetN.networkName (an ESXi port group)
  std::string connectionType; // lower-cased (bridged/nat/hostonly/custom)
  std::string vnet;           // ethernetN.vnet
  std::string pciSlotNumber;  // raw value; empty when absent
};

struct VmxData {
  std::string displayName;
  std::string numVcpus;  // "1" when absent or empty
  std::string memSize;
  std::string guestOs;   // lower-cased
  std::string firmware;  // lower-cased; "bios" when absent or empty
  std::vector<std::string> macAddresses;  // every generatedAddress entry, file order
  // The NICs: an ethernetN whose present is true, or that has no present key but an
  // address key; in the file order of each NIC's first key.
  std::vector<VmxNic> nics;
  std::vector<std::string> vmdkFiles;     // selected disks, device order
  std::vector<std::string> snapDisks;     // file names of the disks that have a parent
  std::string coresPerSocket;             // cpuid.coresPerSocket as written; "" when absent
  // Source devices the new VM will not have, one description each ("CD/DVD drive
  // sata0:1 (/iso/x.iso)", "USB", ...).
  std::vector<std::string> leftBehind;
  bool hasVtpm = false;
  bool hasPassthrough = false;
  bool hasSerial = false;
  // checkpoint.vmState as written: the suspended state's .vmss; empty when the VM is not
  // suspended (or was resumed).
  std::string checkpointVmState;
};

// Relative disk names are resolved against vmPath. Throws V2vError when the
// file cannot be opened; std::out_of_range for a unit number beyond int.
VmxData parseVmx(const std::string& vmxPath, const std::string& vmPath);

}  // namespace tarvolin
