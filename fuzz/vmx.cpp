// parseVmx on arbitrary file contents. The VM folder holds two real descriptors,
// one of them a snapshot delta, so that inputs naming them reach the parent check.
// Besides the invariants of one result, two rewrites must not change it: CR LF
// line ends for LF, and keys in upper case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_support.hpp"
#include "vmware/vmx.hpp"

namespace {

using tarvolin::fuzz::require;

std::string gVmDir;

void removeVmDir() {
  std::error_code ec;
  std::filesystem::remove_all(gVmDir, ec);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool hasUpper(const std::string& s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool endsWithVmdk(const std::string& s) {
  if (s.size() < 5) return false;
  std::string tail = s.substr(s.size() - 5);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".vmdk";
}

std::vector<std::string> nicMacs(const tarvolin::VmxData& data) {
  std::vector<std::string> out;
  for (const tarvolin::VmxNic& nic : data.nics) out.push_back(nic.key + " " + nic.mac);
  return out;
}

bool sameResult(const tarvolin::VmxData& a, const tarvolin::VmxData& b) {
  return a.displayName == b.displayName && a.numVcpus == b.numVcpus && a.memSize == b.memSize &&
         a.guestOs == b.guestOs && a.firmware == b.firmware && a.macAddresses == b.macAddresses &&
         a.vmdkFiles == b.vmdkFiles && a.snapDisks == b.snapDisks && a.hasVtpm == b.hasVtpm &&
         a.hasPassthrough == b.hasPassthrough && a.hasSerial == b.hasSerial &&
         nicMacs(a) == nicMacs(b) && a.coresPerSocket == b.coresPerSocket &&
         a.leftBehind == b.leftBehind;
}

// The text with every LF preceded by a CR.
std::string withCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The text with the part of each line before its first "=" in upper case.
std::string withUpperKeys(const std::string& text) {
  std::string out = text;
  bool inKey = true;
  for (char& c : out) {
    if (c == '\n') {
      inKey = true;
    } else if (c == '=') {
      inKey = false;
    } else if (inKey && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

tarvolin::VmxData parseBytes(tarvolin::fuzz::MemFile& file, const std::string& text) {
  file.assign(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return tarvolin::parseVmx(file.path(), gVmDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  gVmDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvolin-fuzz-vmx-" +
           std::to_string(::getpid());
  std::filesystem::create_directories(gVmDir);
  writeText(gVmDir + "/disk.vmdk",
            "# Disk DescriptorFile\nversion=1\nCID=5c7a12b3\nparentCID=ffffffff\n"
            "createType=\"monolithicSparse\"\n");
  writeText(gVmDir + "/disk-000001.vmdk",
            "# Disk DescriptorFile\nversion=1\nCID=7d1e4f20\nparentCID=5c7a12b3\n"
            "createType=\"monolithicSparse\"\nparentFileNameHint=\"disk.vmdk\"\n");
  std::atexit(removeVmDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvolin::fuzz::MemFile file("fuzz-vmx");
  file.assign(data, size);

  tarvolin::VmxData vmx;
  try {
    vmx = tarvolin::parseVmx(file.path(), gVmDir);
  } catch (const std::out_of_range&) {
    return 0;  // a unit number beyond int: the documented failure
  }

  std::size_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';

  require(!vmx.numVcpus.empty(), "numVcpus has its default");
  require(!vmx.firmware.empty(), "firmware has its default");
  require(!hasUpper(vmx.guestOs) && !hasUpper(vmx.firmware),
          "guestOs and firmware are lower-cased");
  require(vmx.macAddresses.size() <= lines, "at most one MAC per line");
  require(vmx.nics.size() <= lines, "at most one NIC per line");
  for (std::size_t i = 0; i < vmx.nics.size(); ++i) {
    require(vmx.nics[i].key.rfind("ethernet", 0) == 0 && !hasUpper(vmx.nics[i].key),
            "a NIC key is a lower-case ethernetN");
    for (std::size_t j = 0; j < i; ++j) require(vmx.nics[j].key != vmx.nics[i].key, "NICs once each");
  }
  // Each disk needs its own file-name line and present line.
  require(vmx.vmdkFiles.size() * 2 <= lines, "at most one disk per two lines");
  for (const std::string& path : vmx.vmdkFiles) {
    require(endsWithVmdk(path), "a selected disk ends in .vmdk");
    require(!path.empty() && path[0] == '/', "a selected disk has an absolute path");
  }
  require(vmx.snapDisks.size() <= vmx.vmdkFiles.size(), "no more deltas than disks");
  for (const std::string& name : vmx.snapDisks) {
    require(name.find('/') == std::string::npos, "a delta is listed by file name only");
    require(endsWithVmdk(name), "a delta is one of the .vmdk disks");
  }

  // An overflowing unit number threw above, so the rewrites parse without throwing.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\r') == std::string::npos) {
    require(sameResult(parseBytes(file, withCrLf(text)), vmx), "CR LF parses like LF");
  }
  require(sameResult(parseBytes(file, withUpperKeys(text)), vmx), "keys match in any case");
  return 0;
}
