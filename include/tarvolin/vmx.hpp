// Reads a VMware .vmx file and checks .vmdk descriptors for a snapshot parent.
#pragma once

#include <string>
#include <vector>

namespace tarvolin {

struct VmxData {
  std::string displayName;
  std::string numVcpus;  // "1" when absent or empty
  std::string memSize;
  std::string guestOs;   // lower-cased
  std::string firmware;  // lower-cased; "bios" when absent or empty
  std::vector<std::string> macAddresses;  // generated addresses, file order
  std::vector<std::string> vmdkFiles;     // selected disks, device order
  std::vector<std::string> snapDisks;     // file names of the disks that have a parent
  bool hasVtpm = false;
  bool hasPassthrough = false;
  bool hasSerial = false;
};

// Relative disk names are resolved against vmPath. Throws V2vError when the
// file cannot be opened; std::out_of_range for a unit number beyond int.
VmxData parseVmx(const std::string& vmxPath, const std::string& vmPath);

// True when the first 64 KiB of the descriptor name a parent disk; false for
// anything that cannot be read.
bool vmdkHasParent(const std::string& descriptorPath);

}  // namespace tarvolin
