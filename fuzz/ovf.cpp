// parseOvf and vmxDataFromOvf on arbitrary descriptor text. Refusals are V2vError only;
// whatever parses keeps the reader's promises: plain file names, disks with their
// files, NICs in the .vmx's form, lower-case OS types, memory in range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "util/v2v_error.hpp"
#include "vmware/ovf.hpp"

namespace {

using tarvolin::fuzz::require;

// Tests ASCII letters only, whatever the locale; bytes of a UTF-8 sequence never count as upper
// case.
bool hasUpper(const std::string& s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Ruling out the colon also excludes URL schemes and drive prefixes: "disk1.vmdk" passes, while
// "http:x" and "C:x" do not.
bool plainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find(':') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarvolin::OvfEnvelope envelope;
  // Only V2vError counts as a refusal. Any other exception leaves this function and stops the
  // fuzzer as a finding.
  try {
    envelope = tarvolin::parseOvf(text, "fuzz.ovf");
  } catch (const tarvolin::V2vError& e) {
    require(e.stage().empty() && !e.alreadyReported(), "a reader's error has no stage");
    require(std::string(e.what()).find("fuzz.ovf") != std::string::npos, "a refusal names the descriptor");
    return 0;
  }
  require(!envelope.cpus || *envelope.cpus > 0, "a CPU count is positive");
  // An absent value passes, and the test for it must come first because it guards the dereference.
  // The upper bound, 4294967296, is itself allowed.
  require(!envelope.memoryMb || (*envelope.memoryMb > 0 && *envelope.memoryMb <= (std::uint64_t{1} << 32)),
          "memory is in range");
  require(envelope.firmware == "bios" || envelope.firmware == "efi", "firmware is bios or efi");
  require(!hasUpper(envelope.osType), "the OS type is lower-cased");
  for (const std::string& href : envelope.files) require(plainName(href), "every href is a plain file name");
  for (const tarvolin::OvfDisk& disk : envelope.disks) {
    require(plainName(disk.href), "a disk's file is a plain name");
    bool listed = false;
    for (const std::string& href : envelope.files) listed = listed || href == disk.href;
    require(listed, "a disk's file is one of References");
    // Comparing addresses skips the disk itself, so only a different element with the same diskId
    // fails.
    for (const tarvolin::OvfDisk& other : envelope.disks) {
      require(&other == &disk || other.diskId != disk.diskId, "a Disk comes once");
    }
  }
  // Reached only by envelopes that passed every check above, so a failure from here on points at
  // the conversion rather than the parser.
  const tarvolin::VmxData vmx = tarvolin::vmxDataFromOvf(envelope, "/m");
  require(vmx.vmdkFiles.size() == envelope.disks.size(), "one VMX disk per disk");
  require(vmx.nics.size() == envelope.nics.size(), "one VMX NIC per NIC");
  // Keys follow list position without gaps: three NICs must give ethernet0, ethernet1 and
  // ethernet2 in that order.
  for (std::size_t i = 0; i < vmx.nics.size(); ++i) {
    require(vmx.nics[i].key == "ethernet" + std::to_string(i), "NIC keys count from ethernet0");
    require(!hasUpper(vmx.nics[i].virtualDev), "a NIC model is lower-cased");
  }
  // Must hold even when the descriptor gave no CPU count, so the conversion has to fill numVcpus
  // itself.
  require(!vmx.numVcpus.empty() && !vmx.firmware.empty(), "the VMX defaults hold");
  return 0;
}
