// The per-run log file (provisional, final and fallback names, never replacing another
// run's), the banner and the application-log record.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "run/pipeline_helpers.hpp"
#include "tarvolin/config.hpp"
#include "run/conversion.hpp"
#include "vmware/guest_profile.hpp"
#include "vmware/source_location.hpp"
#include "report/logging.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

std::string strftimeNow(const char* fmt) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string fileTimestamp() { return strftimeNow("%Y-%m-%d_%H-%M-%S"); }

std::string logTimestamp() { return strftimeNow("%Y-%m-%d %H:%M:%S"); }

// Keeps only bytes that are safe in a file name.
std::string safeName(const std::string& in) {
  std::string out = in;
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

bool fileThere(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

const char* resultFor(int exitCode, bool dryRun) {
  if (exitCode > 128) return "interrupted";
  if (dryRun) return exitCode == 0 ? "dry_run" : "dry_run_failed";
  if (exitCode == 0) return "success";
  if (exitCode == 2) return "boot_not_guaranteed";
  return "failure";
}

std::string reasonFor(int exitCode) {
  switch (exitCode) {
    case 130:
      return "SIGINT (Ctrl-C)";
    case 143:
      return "SIGTERM";
    case 129:
      return "SIGHUP (terminal disconnect)";
    default:
      return "signal " + std::to_string(exitCode - 128);
  }
}

}  // namespace

void Conversion::openRunLog() {
  runTs_ = fileTimestamp();
  std::error_code ec;
  fs::create_directories(config::kRunLogDir, ec);
  if (ec) return;
  const std::string pending = std::string(config::kRunLogDir) + "/.pending-" + runTs_ + "-" +
                              std::to_string(getpid()) + ".log";
  {
    std::ofstream out(pending, std::ios::out | std::ios::trunc);
    if (!out) return;
  }
  runLogPending_ = pending;
  runLogActive_ = pending;
  log_.setRunLogPath(pending);
}

void Conversion::logBanner() {
  const std::string tool = config::kToolName;
  log_.info(tool + " v" + config::kVersion + " starting");
  // A password typed into an ssh:// source is refused in step 1, but never echoed.
  log_.info("Source path: " +
            (options_.path.empty() ? std::string("<none>") : withoutPasswords(options_.path)));
  log_.info("Invocation: " + tool +
            (options_.invocation.empty() ? std::string() : " " + withoutPasswords(options_.invocation)));
  log_.info(options_.dryRun ? "Mode: DRY RUN (no changes will be made)" : "Mode: FULL RUN");
}

void Conversion::nameRunLog() {
  if (runLogPending_.empty() || !fileThere(runLogPending_)) return;
  // Another run of this VM may have started in the same second.
  std::string finalPath;
  try {
    finalPath = moveToFreeLogName(runLogPending_, config::kRunLogDir, vmName_ + "-" + runTs_);
  } catch (const V2vError&) {
    return;  // the run goes on logging under the provisional name
  }
  log_.setRunLogPath(finalPath);
  runLogActive_ = finalPath;
  runLogPending_.clear();
  log_.trace("Run log: " + finalPath);
}

void Conversion::writeApplicationSummary(int exitCode) {
  RunRecord record;
  record.exitCode = exitCode;
  std::string& vm = record.vm;
  vm = vmName_;
  // A source elsewhere refused after its .vmx was read is recorded under the VM's name, as
  // its folder's last name may be a URI's.
  if (vm.empty() && place_.kind != SourceKind::kFolder && isValidDomainName(rawVmName_)) {
    vm = rawVmName_;
  }
  if (vm.empty()) {
    if (options_.path.empty()) {
      vm = "<unknown>";
    } else {
      const std::string path = withoutPasswords(options_.path);
      const std::string::size_type slash = path.rfind('/');
      vm = slash == std::string::npos ? path : path.substr(slash + 1);
    }
  }
  const std::string& result = record.result =
      exitCode == 0 && origin_.alreadyMigrated ? "already_migrated" : resultFor(exitCode, options_.dryRun);

  std::string& stage = record.stage;
  if (result == "failure") {
    if (!stepValidateOk_) {
      stage = "validation";
    } else if (!stepIngestOk_) {
      stage = "ingest";
    } else if (!stepConvertOk_) {
      stage = "disk_convert";
    } else if (!stepBootfixOk_) {
      stage = "boot_fix";
    } else if (!stepCreateOk_) {
      stage = "vm_create";
    } else {
      stage = "post_create";
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - startTime_;
  const long long seconds = record.durationSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();

  std::string line = "[" + logTimestamp() + "] vm=" + vm + " result=" + result;
  if (!stage.empty()) line += " stage=" + stage;
  if (!sourceType_.empty()) line += " source=" + sourceType_;
  if (!firmware_.empty()) line += " firmware=" + firmware_;
  if (!diskBus_.empty()) {
    line += " hw=";
    // The NIC model is the one the guest check settled on (e1000e for a kernel without e1000).
    line += diskBus_ == "virtio" && nicModel_ == "virtio" ? "virtio" : diskBus_ + "+" + nicModel_;
  }
  line += " duration=" + std::to_string(seconds) + "s version=" + config::kVersion;
  const std::string& reason = record.reason =
      result == "interrupted" ? reasonFor(exitCode) : "";
  if (!reason.empty()) line += " reason=\"" + reason + "\"";
  appendApplicationLog(line);

  if (!runLogPending_.empty() && fileThere(runLogPending_)) {
    try {
      const std::string finalPath =
          moveToFreeLogName(runLogPending_, config::kRunLogDir, safeName(vm) + "-" + runTs_);
      // Only a report that cannot be written still logs something.
      runLogActive_ = finalPath;
      log_.setRunLogPath(finalPath);
    } catch (const V2vError&) {
      // The log keeps its provisional name, which the report gives.
    }
  }
  writeRunReport(record);
}

void Conversion::writeRunReport(const RunRecord& record) {
  if (options_.reportPath.empty()) return;
  RunReport r;
  r.tool = config::kToolName;
  r.toolVersion = config::kVersion;
  r.record = record;
  r.sourceFolder = place_.display.empty() ? withoutPasswords(options_.path) : place_.display;
  r.dryRun = options_.dryRun;
  r.blockers = dryIssues_;
  r.warnings = log_.warnings();
  r.errors = log_.errors();
  r.firmware = firmware_;
  RunDisks disks;
  for (const std::string& disk : vmdkFiles_) disks.sources.push_back(sourcePath(disk));
  disks.targets = targetQcows_;
  disks.devices = targetDevs_;
  for (const VmdkFile& file : diskFiles_.disks) disks.virtualSizes.push_back(file.virtualSize);
  disks.created = createdQcows_;
  disks.createdBytes.assign(writes_.bytes.begin(), writes_.bytes.end());
  disks.failedImage = writes_.failedImage;
  disks.failedBytes = writes_.failedBytes;
  r.disks = reportDisks(disks);
  r.nics = reportNics(nicPlan_.nics);
  r.runLog = runLogActive_;
  // Named unless the rollback removed it: a failed undefine leaves it defined.
  if (vmDefined_ && !rollback_.domainUndefined) r.domain = vmName_;
  r.guest = reportGuest();
  try {
    writeFileAtomically(options_.reportPath, runReportJson(r));
  } catch (const V2vError& e) {
    // The run is over: its outcome stands, the missing report is the operator's to know.
    log_.warn("Could not write the run report " + options_.reportPath + ": " + e.what());
  }
}

}  // namespace tarvolin
