// VMX text for the reader's tests: parsing it from a scratch file, and small builders.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vmware/vmx.hpp"

namespace tarvolin {
namespace test {

// Parses `text` as a .vmx written to a scratch folder.
inline VmxData parseText(const std::string& text, const std::string& vmPath = "/src/vm") {
  TempDir dir;
  writeFile(dir.file("vm.vmx"), text);
  return parseVmx(dir.file("vm.vmx"), vmPath);
}

// The two lines that make device `dev` a selectable disk.
inline std::string disk(const std::string& dev, const std::string& fileName) {
  return dev + ".fileName = \"" + fileName + "\"\n" + dev + ".present = \"TRUE\"\n";
}

// A NIC as key:mac, the shape most cases check.
inline std::vector<std::string> nicMacs(const VmxData& data) {
  std::vector<std::string> out;
  for (const VmxNic& nic : data.nics) out.push_back(nic.key + ":" + nic.mac);
  return out;
}

}  // namespace test
}  // namespace tarvolin
