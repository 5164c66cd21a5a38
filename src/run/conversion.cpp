// The conversion driver: step order, signal checkpoints, rollback and exit codes.
#include "run/conversion.hpp"

#include <csignal>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "run/pipeline_helpers.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// A handler may portably write only a type like this one. Zero means that no signal came. A later
// signal replaces an earlier one, and nothing sets the value back to zero, so every later
// checkpoint still sees it.
volatile sig_atomic_t gPendingSignal = 0;

// It only stores the number, because logging, allocating or throwing is not allowed inside a
// signal handler. checkSignal turns the number into an exception later.
extern "C" void handleSignal(int signo) { gPendingSignal = signo; }

// Never throws; a failed query counts as a missing file.
bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

// Writes the one application-log record of a run, however run() is left.
class RunRecorder {
 public:
  explicit RunRecorder(Conversion& conv) : conv_(conv) {}
  // A destructor also runs when an exception that run() does not catch leaves it, so the record is
  // written on that path too.
  ~RunRecorder() { conv_.writeApplicationSummary(exitCode_); }
  // A copy would write a second record for the same run.
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  void setExitCode(int code) { exitCode_ = code; }

 private:
  Conversion& conv_;
  // Failure is the starting value, so a run left before setExitCode is recorded as failed.
  int exitCode_ = kExitFailure;
};

Conversion::Conversion(Options options, std::string hostLockPath)
    : Conversion(std::move(options), std::make_unique<VirshLibvirtBackend>(),
                 std::make_unique<VirtInstallDomainXmlBuilder>(),
                 std::make_unique<GuestfishBootFixer>(), std::make_unique<QemuImgDiskConverter>(),
                 std::move(hostLockPath)) {}

// The compiler may evaluate these arguments in any order, so options may be moved from before
// guestCheckTimeoutSecs is read. That works for an int, which a move leaves unchanged; a string
// member could be empty by then.
Conversion::Conversion(Options options, std::unique_ptr<LibvirtBackend> libvirt,
                       std::unique_ptr<DomainXmlBuilder> xmlBuilder,
                       std::unique_ptr<BootFixer> bootFixer,
                       std::unique_ptr<DiskConverter> diskConverter, std::string hostLockPath)
    : Conversion(std::move(options), std::move(libvirt), std::move(xmlBuilder),
                 std::move(bootFixer),
                 std::make_unique<GuestfishGuestAccess>(options.guestCheckTimeoutSecs),
                 std::move(diskConverter), HostFacts::ofThisProcess(), std::move(hostLockPath)) {}

// The other two constructors end up here. The initialisers after the first read options_, because
// the parameter `options` has been moved from; options_ must therefore stay declared before
// totalSteps_.
Conversion::Conversion(Options options, std::unique_ptr<LibvirtBackend> libvirt,
                       std::unique_ptr<DomainXmlBuilder> xmlBuilder,
                       std::unique_ptr<BootFixer> bootFixer,
                       std::unique_ptr<GuestAccess> guestAccess,
                       std::unique_ptr<DiskConverter> diskConverter, HostFacts host,
                       std::string hostLockPath, SourceSeams sources)
    : options_(std::move(options)),
      libvirt_(std::move(libvirt)),
      xmlBuilder_(std::move(xmlBuilder)),
      bootFixer_(std::move(bootFixer)),
      guestAccess_(std::move(guestAccess)),
      diskConverter_(std::move(diskConverter)),
      host_(host),
      hostLockPath_(std::move(hostLockPath)),
      sourceHost_(std::move(sources.host)),
      sourceMirror_(std::move(sources.mirror)),
      totalSteps_(options_.dryRun ? 3 : 7),
      startTime_(std::chrono::steady_clock::now()) {
  log_.setVerbose(options_.verbose);
}

Conversion::~Conversion() = default;

int Conversion::run() {
  installSignalHandlers();
  // Created before the try block, so that it outlives every handler and writes its record after
  // the exit code is settled.
  RunRecorder recorder(*this);
  int code = kExitFailure;
  try {
    openRunLog();
    logBanner();
    validate();
    // A signal only sets a number, so it takes effect at checkpoints like this one, between steps.
    checkSignal();
    ingest();
    checkSignal();
    // Tested before dryRun, so a dry run of a migrated VM gives the same answer as a real one.
    if (origin_.alreadyMigrated) {
      code = reportAlreadyMigrated();
    } else if (options_.dryRun) {
      code = dryRunSummary();
    } else {
      confirmOrAbort();
      convertDisks();
      checkSignal();
      bootFix();
      checkSignal();
      defineVm();
      // The last checkpoint in run(). A SIGTERM that arrives later does not change a code of 0.
      checkSignal();
      refreshPool();
      summarize();
      code = kExitSuccess;
    }
  } catch (const V2vInterrupted& e) {
    // SIGINT, signal 2, gives 130 and SIGTERM, signal 15, gives 143. Only SIGTERM goes through
    // finish and its rollback.
    code = 128 + e.signo();
    if (e.signo() == SIGTERM) finish(code);
  } catch (const BootNotGuaranteedError& e) {
    // noteBlocker has logged its message before throwing; this test keeps it from appearing twice.
    if (!e.alreadyReported()) log_.error(e.what());
    code = finish(kExitBootNotGuaranteed);
  } catch (const V2vError& e) {
    if (!e.alreadyReported()) log_.error(e.what());
    code = finish(kExitFailure);
  } catch (const std::exception& e) {
    log_.error(std::string("Unexpected error: ") + e.what());
    code = finish(kExitFailure);
  }
  // SIGTERM to the process group also ends the running child, so the step fails: the
  // run was still ended by the signal.
  if (code != 0 && code <= 128 && terminated()) code = 128 + SIGTERM;
  recorder.setExitCode(code);
  return code;
}

void Conversion::installSignalHandlers() {
  std::signal(SIGHUP, handleSignal);
  std::signal(SIGINT, handleSignal);
  std::signal(SIGTERM, handleSignal);
}

void Conversion::checkSignal() {
  // Copied once, so that a signal arriving between the test and the throw cannot change the number
  // reported.
  const int signo = gPendingSignal;
  if (signo != 0) throw V2vInterrupted(signo);
}

bool Conversion::signalPending() const { return gPendingSignal != 0; }

bool Conversion::terminated() const { return gPendingSignal == SIGTERM; }

// Undoes the run in reverse: the domain first, then its images, then the pools. The host lock goes
// last, so that a waiting run does not start in the middle of the rollback. A dry run only
// releases the lock.
int Conversion::finish(int code) {
  if (code == kExitSuccess || options_.dryRun) {
    lockWait_.lock.reset();
    return code;
  }
  bool rolled = false;
  bool domainLeft = false;
  if (vmDefined_) {
    log_.warn("Rolling back: undefining VM '" + vmName_ + "'.");
    bool undefined = false;
    try {
      libvirt_->undefineDomain(vmName_);
      undefined = true;
    } catch (...) {
      // Best effort: the images are still deleted below, and the warning says what stays.
    }
    rollback_.domainUndefined = undefined;
    rolled = undefined;
    domainLeft = !undefined;
    if (domainLeft) {
      // Only a UEFI domain has an nvram file to go with it.
      log_.warn("Could not undefine VM '" + vmName_ + "'; it is still defined (virsh undefine " +
                vmName_ + (firmware_ == "efi" ? " --nvram" : "") + ").");
    }
  }
  // The images converted before a failure, then the partial image the failed
  // conversion may have left behind.
  std::vector<std::string> victims = createdQcows_;
  if (!writes_.failedImage.empty()) victims.push_back(writes_.failedImage);
  for (const std::string& path : victims) {
    // With an empty folder the prefix would be "/", which matches every absolute path.
    if (outputDir_.empty()) continue;
    // The closing slash keeps sibling folders out: "/data/out/" does not match
    // "/data/out2/a.qcow2". Images outside the output folder are not deleted.
    const std::string prefix = outputDir_ + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    if (!pathExists(path)) continue;
    log_.warn("Rolling back: deleting " + path);
    // With an error code, remove does not throw, so one failure does not stop the rest of the
    // rollback.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    rolled = true;
  }
  try {
    if (rollBackPools()) rolled = true;
  } catch (...) {
    // Best effort, like the undefine.
  }
  lockWait_.lock.reset();
  if (domainLeft) {
    log_.info("Partial conversion rolled back, except VM '" + vmName_ + "', which is still defined.");
  } else if (rolled) {
    log_.info("Partial conversion rolled back; no Tarvolin VM left behind.");
  }
  return code;
}

void Conversion::noteBlocker(const std::string& message, int code) {
  // A real run keeps its one blocker too, for the run report.
  dryIssues_.push_back(message);
  // A dry run returns to the caller, which can go on to find more blockers; a real run always ends
  // in one of the throws below.
  if (options_.dryRun) return;
  for (const std::string& line : splitLinesKeepEmpty(message)) log_.error(line);
  // Blockers come from steps 1 and 2.
  const std::string stage = stepValidateOk_ ? "ingest" : "validation";
  // The `true` marks the error as already logged. Any code other than kExitBootNotGuaranteed
  // becomes a V2vError, which run() ends with kExitFailure.
  if (code == kExitBootNotGuaranteed) throw BootNotGuaranteedError(message, stage, true);
  throw V2vError(message, stage, true);
}

}  // namespace tarvolin
