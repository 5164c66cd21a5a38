// The machine-readable report of one run (--report): its record, its JSON text and its write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvolin {

// Raised when a field is added, renamed or changes its meaning.
constexpr int kRunReportSchemaVersion = 1;

struct ReportDisk {
  std::string source;  // the VMDK
  std::string target;  // the planned qcow2 image
  std::string device;  // the guest device, "sda"
  std::optional<std::uint64_t> virtualSize;  // bytes; no value when the VMDK was unreadable
  std::uint64_t bytesWritten = 0;            // what qemu-img wrote into the target
};

struct ReportNic {
  std::string model;
  std::string mac;         // empty: libvirt chooses one
  std::string connection;  // "network:<name>" or "bridge:<name>"
};

struct RunReport {
  std::string tool;
  std::string toolVersion;
  std::string vm;            // the application-log record's vm value
  std::string sourceFolder;  // --path as given
  bool dryRun = false;
  std::string result;  // the record's result value
  std::string stage;   // empty unless result is "failure"
  std::string reason;  // empty unless result is "interrupted"
  int exitCode = 1;
  long long durationSeconds = 0;
  std::vector<std::string> blockers;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::string firmware;  // empty: not read
  std::vector<ReportDisk> disks;
  std::vector<ReportNic> nics;
  std::string runLog;  // empty: the run had no run log
  std::string domain;  // empty: no domain of this run is defined
};

// The report as one JSON document (pretty-printed, ending in a line feed). Empty optional
// texts are null. Bytes that are not UTF-8 are replaced, so that the document stays valid.
std::string runReportJson(const RunReport& report);

// Writes `text` into a new file in the folder of `path`, then renames it onto `path`, so that
// a reader sees the old file or the complete new one. "" on success, else the reason.
std::string writeFileAtomically(const std::string& path, const std::string& text);

// Virtual size in bytes of a VMDK, from the first bytes of `head`: the capacity of a sparse
// extent's header, or the sum of a text descriptor's extent lines. No value when neither.
std::optional<std::uint64_t> vmdkVirtualSize(const std::string& head);

// vmdkVirtualSize of the first 64 KiB of the file at `path`.
std::optional<std::uint64_t> vmdkFileVirtualSize(const std::string& path);

}  // namespace tarvolin
