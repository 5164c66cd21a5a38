// The hardware of an OVF virtual system: its Items read into the envelope.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vmware/ovf.hpp"

namespace tarvolin {

// A File of References.
struct OvfFileRef {
  std::string href;
  std::optional<std::uint64_t> size;
  std::string compression;
};

// A Disk of DiskSection.
struct OvfDiskDef {
  std::string fileRef;
  std::optional<std::uint64_t> capacityBytes;
  std::string format;
};

// Reads the Items of a VirtualHardwareSection that apply to `configuration` ("": those
// for no particular one) and its vmw:Config entries into `out`: CPUs, memory, the disks
// joined to `disks` and `files` in device order, NICs, firmware, the devices left behind.
// Throws V2vError (no stage), naming `name`, as parseOvf says.
void readOvfHardware(const xmlNode* section, const std::string& configuration, const std::string& name,
                     const std::map<std::string, OvfFileRef>& files,
                     const std::map<std::string, OvfDiskDef>& disks, OvfEnvelope* out);

}  // namespace tarvolin
