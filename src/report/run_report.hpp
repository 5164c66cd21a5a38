// The machine-readable report of one run (--report): its record, its JSON text and its write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guest/guest_check.hpp"
#include "host/domain_xml_builder.hpp"

namespace tarvolin {

// Raised when a field is added, renamed or changes its meaning.
constexpr int kRunReportSchemaVersion = 2;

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

struct ReportFinding {
  std::string level;  // "blocker" or "warning"
  bool fixed = false;  // --fix-guest changes it
  std::string what;
  std::string consequence;
  std::string fix;
};

// What the read-only check of the source guest found.
struct ReportGuest {
  std::string os;
  std::string kernel;     // empty: not found
  std::string initramfs;  // its path; empty: not found
  std::string initramfsTool;
  std::string diskBus;
  std::vector<std::string> busDrivers;
  std::vector<std::string> missingDrivers;
  std::string nicModel;   // the model defined
  std::string nicReason;  // why it is not the default; empty: it is
  std::vector<ReportFinding> findings;
  std::vector<std::string> fixChanges;  // what --fix-guest changes (dry run: would change)
};

// The values of a run's application-log record, which the report repeats.
struct RunRecord {
  std::string vm;
  std::string result;
  std::string stage;   // empty unless result is "failure"
  std::string reason;  // empty unless result is "interrupted"
  int exitCode = 1;
  long long durationSeconds = 0;
};

struct RunReport {
  std::string tool;
  std::string toolVersion;
  RunRecord record;
  std::string sourceFolder;  // --path as given
  bool dryRun = false;
  std::vector<std::string> blockers;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::string firmware;  // empty: not read
  std::vector<ReportDisk> disks;
  std::vector<ReportNic> nics;
  std::string runLog;  // empty: the run had no run log
  std::string domain;  // empty: no domain of this run is defined
  std::optional<ReportGuest> guest;  // no value: the guest was not checked (or had no OS)
};

// The report as one JSON document (pretty-printed, ending in a line feed). Empty optional
// texts are null. Bytes that are not UTF-8 are replaced, so that the document stays valid.
std::string runReportJson(const RunReport& report);

// The NICs of a domain as the report lists them.
std::vector<ReportNic> reportNics(const std::vector<DomainSpec::Nic>& nics);

// A run's disk values as its steps left them: steps 2 and 3 may have ended early, so every
// list may be shorter than `sources`.
struct RunDisks {
  std::vector<std::string> sources;  // the VMDKs, in disk order
  std::vector<std::string> targets;  // the planned images, parallel to sources
  std::vector<std::string> devices;  // parallel to targets
  std::vector<std::optional<std::uint64_t>> virtualSizes;  // parallel to sources
  std::vector<std::string> created;         // the images converted, in that order
  std::vector<std::uint64_t> createdBytes;  // parallel to created
  std::string failedImage;                  // the partial image of a failed conversion
  std::uint64_t failedBytes = 0;
};

// One entry per source disk, with what was written into its target: the created image's
// bytes, or the failed conversion's.
std::vector<ReportDisk> reportDisks(const RunDisks& disks);

// The guest check as the report lists it, with the NIC model the run defines and what
// --fix-guest changed (a dry run: would change).
ReportGuest reportGuest(const GuestCheck& check, const std::string& diskBus,
                        const std::string& nicModel, std::vector<std::string> fixChanges);

// Writes `text` into a new file in the folder of `path`, then renames it onto `path`, so that
// a reader sees the old file or the complete new one. Throws V2vError (empty stage) saying
// why not ("cannot create a file in <dir>: <reason>", "cannot write ...", "cannot rename
// ..."); nothing is left behind then.
void writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace tarvolin
