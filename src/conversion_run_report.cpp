// The --report document of a run, filled from the driver's state at the very end.
#include <algorithm>
#include <string>
#include <vector>

#include "tarvolin/config.hpp"
#include "tarvolin/conversion.hpp"
#include "tarvolin/run_report.hpp"

namespace tarvolin {

// Collects the outcome of a run into one RunReport and writes it as JSON to options_.reportPath.
// The caller supplies the exit code, result, stage and reason; disks, NICs, warnings and errors
// come from the driver's fields. Fields that an early stop left unfilled simply make the report
// shorter. It should run after the last message that has to appear in the document.
std::vector<ReportNic> Conversion::reportNics() const {
  // The NICs defineVm gives the domain, as step 2 planned them; none before that.
  std::vector<ReportNic> nics;
  for (const DomainSpec::Nic& nic : nics_) {
    // One string carries both kind and name, and a bridge wins over a network. Bridge "br0" gives
    // "bridge:br0"; an empty bridge with network "default" gives "network:default".
    nics.push_back({nic.model, nic.mac, nic.bridge.empty() ? "network:" + nic.network
                                                          : "bridge:" + nic.bridge});
  }
  return nics;
}

void Conversion::writeRunReport(int exitCode, const std::string& vm, const std::string& result,
                                const std::string& stage, const std::string& reason,
                                long long seconds) {
  if (options_.reportPath.empty()) return;
  RunReport r;
  r.tool = config::kToolName;
  r.toolVersion = config::kVersion;
  r.vm = vm;
  r.sourceFolder = options_.path;
  r.dryRun = options_.dryRun;
  r.result = result;
  r.stage = stage;
  r.reason = reason;
  r.exitCode = exitCode;
  r.durationSeconds = seconds;
  r.blockers = dryIssues_;
  // The messages are taken before the file is written, so the warning below about a failed write
  // is not in the report.
  r.warnings = log_.warnings();
  r.errors = log_.errors();
  r.firmware = firmware_;
  for (std::size_t i = 0; i < vmdkFiles_.size(); ++i) {
    ReportDisk d;
    d.source = vmdkFiles_[i];
    // A run can stop before the targets are planned. The disk is then listed with its source
    // alone.
    if (i < targetQcows_.size()) d.target = targetQcows_[i];
    if (i < targetDevs_.size()) d.device = targetDevs_[i];
    d.virtualSize = vmdkFileVirtualSize(d.source);
    const auto made = std::find(createdQcows_.begin(), createdQcows_.end(), d.target);
    if (!d.target.empty() && made != createdQcows_.end()) {
      // The byte count is found by the image's place in createdQcows_, not by the disk's index i.
      const auto at = static_cast<std::size_t>(made - createdQcows_.begin());
      if (at < writtenBytes_.size()) d.bytesWritten = writtenBytes_[at];
    } else if (!d.target.empty() && d.target == failedQcow_) {
      // convertDisks throws before it adds a failed image to createdQcows_, so that image is
      // matched here. The test for an empty target keeps an unplanned disk from matching an empty
      // failedQcow_.
      d.bytesWritten = failedBytes_;
    }
    r.disks.push_back(d);
  }
  r.nics = reportNics();
  r.runLog = runLogActive_;
  // The domain is named only if it still stands at the end, not when the run defined it and then
  // took it back.
  if (vmDefined_ && !vmUndefined_) r.domain = vmName_;
  const std::string why = writeFileAtomically(options_.reportPath, runReportJson(r));
  // A report that cannot be written is only a warning, and the run's exit code stays as it was.
  if (!why.empty()) log_.warn("Could not write the run report " + options_.reportPath + ": " + why);
}

}  // namespace tarvolin
