// The conversion driver: runs the steps of one migration, rolls back, records the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/boot_fixer.hpp"
#include "host/disk_converter.hpp"
#include "host/domain_xml_builder.hpp"
#include "host/guest_access.hpp"
#include "host/host_lock.hpp"
#include "host/libvirt_backend.hpp"
#include "host/scratch_dir.hpp"
#include "host/source_mirror.hpp"
#include "host/ssh_source.hpp"
#include "run/cli.hpp"
#include "run/conversion_state.hpp"
#include "tarvolin/config.hpp"
#include "report/logging.hpp"
#include "report/run_report.hpp"
#include "vmware/source_state.hpp"

namespace tarvolin {

class RunRecorder;

// What step 1 takes as given of the process the run is in; a value, so that a test can
// say root without being it.
struct HostFacts {
  bool root = false;  // the effective user is root
  // The facts of this process (geteuid() == 0).
  static HostFacts ofThisProcess();
};

// The seams of a source that is not a local folder: the SSH host, and the mirror that shows
// its disks (or an OVA's) as local files. Real ones by default; neither does I/O until used.
struct SourceSeams {
  std::unique_ptr<SourceHost> host = std::make_unique<OpenSshSourceHost>();
  std::unique_ptr<SourceMirror> mirror = std::make_unique<FuseSourceMirror>();
};

class Conversion {
 public:
  // Uses the real adapters (virsh, virt-install, guestfish, qemu-img). `hostLockPath` is
  // the lock file every run on the host shares.
  explicit Conversion(Options options, std::string hostLockPath = config::kHostLockPath);
  // Takes ownership of the four adapters; the guest is reached through guestfish and the
  // host's facts are this process's. Performs no I/O.
  Conversion(Options options, std::unique_ptr<LibvirtBackend> libvirt,
             std::unique_ptr<DomainXmlBuilder> xmlBuilder, std::unique_ptr<BootFixer> bootFixer,
             std::unique_ptr<DiskConverter> diskConverter,
             std::string hostLockPath = config::kHostLockPath);
  // The same with every seam given. Performs no I/O.
  Conversion(Options options, std::unique_ptr<LibvirtBackend> libvirt,
             std::unique_ptr<DomainXmlBuilder> xmlBuilder, std::unique_ptr<BootFixer> bootFixer,
             std::unique_ptr<GuestAccess> guestAccess,
             std::unique_ptr<DiskConverter> diskConverter, HostFacts host,
             std::string hostLockPath = config::kHostLockPath, SourceSeams sources = {});
  ~Conversion();

  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // The whole migration; returns the exit status (0, 1, 2 or 128 + signal).
  // Call once per object.
  int run();

 private:
  friend class RunRecorder;

  // Driver.
  void installSignalHandlers();
  void checkSignal();
  bool signalPending() const;
  // SIGTERM is pending: the sender (a time-out, a service manager) wants the run gone,
  // so the run rolls back and ends as interrupted.
  bool terminated() const;
  // Rolls back a failed real run; returns `code`.
  int finish(int code);
  // Dry run: collect `message`; real run: log it and throw.
  void noteBlocker(const std::string& message, int code);

  // Step 1.
  void validate();
  // Step 1's view of -p (conversion_source.cpp): what it names, and the programs that kind
  // needs besides the common ones; throws at stage validation when it is none.
  SourcePlace classifySource();
  // The end of step 1: the one .vmx (or, in a folder without one, .ovf) of the source;
  // for an SSH source, the connection and the folder's listing first.
  void locateDescriptor();
  // Step 2: the .vmx (or the envelope) read, for a source elsewhere through the mirror it
  // builds; a running or suspended source is a blocker.
  VmxData readDescriptor();
  VmxData readSshSource();
  VmxData readOvfSource();
  // The blockers of a running or suspended VM in `entries`.
  void checkSourceInUse(const std::vector<FolderEntry>& entries, const std::string& checkpoint);
  // A path of the source as the operator knows it: a mirrored file by its remote name.
  std::string sourcePath(const std::string& localPath) const;
  // A scratch folder for the mirror; throws at stage ingest when none can be made.
  std::string mirrorFolder();
  // Step 2 and its parts.
  void ingest();
  // Logs `message` as one error line and throws it at stage ingest.
  [[noreturn]] void failIngest(const std::string& message);
  // The VMX and the heads of its disks: fills the source's members and diskFiles_; the
  // source NICs and the CPU layout, for nicPlan_. Throws on what cannot convert.
  struct SourceRead {
    std::vector<VmxNic> nics;
    CpuTopology cpu;
  };
  SourceRead readSource();
  // vmName_ from --vm-name or the VMX; throws when neither gives a valid name.
  void nameVm();
  // The OS family and the hardware the rules choose for it (disk bus, device prefix,
  // clock, osinfo); returns the NIC model the rules prefer, which the guest check may change.
  std::string chooseHardware();
  void printSourceSummary();
  void printHeadsUp();
  // The end of step 2: blockers for the planned images, the NICs, missing guestfish; the
  // free-space warning.
  void checkTargets();
  // Blockers for a selected disk or an extent file of its descriptor that is missing,
  // unreadable or (flat) too short, from diskFiles_.
  void checkDiskFiles();
  // Blockers for NIC MACs libvirt cannot use or another domain has, and, when
  // --map-network is given, for the targets the NICs use.
  void checkNics();
  // Blocker when the network is missing or inactive, or the bridge (when set) is missing.
  void checkNicTarget(const std::string& network, const std::string& bridge);
  // Name of a defined domain that uses `wantMac`; no value when none does (or the
  // listing fails: the check under the host lock refuses then).
  std::optional<std::string> macInUseBy(const std::string& wantMac);
  // The origin of the source as it is now and, when a domain of the VM's name exists
  // (`nameTaken`), whether that domain is this VM migrated before.
  SourceOrigin readSourceOrigin(bool nameTaken);
  // Ends a run whose VM is already migrated: says so; returns the exit status (0).
  int reportAlreadyMigrated();
  void planDiskTargets();
  void checkFreeSpace();
  // Steps 3 to 6.
  void convertDisks();
  void bootFix();
  // The UEFI fallback fix of step 4; returns its note. Throws at stage boot_fix.
  std::string fixUefiBoot();
  // --keep-nic-names on the converted images, the end of step 4: the links written.
  // Throws when the write fails.
  std::vector<NicLink> keepNicNames();
  // The .link files for the guest on `images`; no value (after a warning) when the guest
  // could not be read or is not a systemd Linux.
  std::optional<std::vector<NicLink>> planGuestNicLinks(const std::vector<std::string>& images,
                                                         const std::string& format);
  // The same from a network read already made.
  std::optional<std::vector<NicLink>> nicLinksFor(const GuestNetworkConfig& config);
  // Step 2: the read-only check of the source guest (one launch, shared with the NIC-name
  // read) for the hardware chosen and `nicModel`, the model it prefers; nothing ran
  // without guestfish or with --no-guest-check. A launch that timed out is a warning,
  // and a blocker with --fix-guest.
  GuestReadiness checkGuestReadiness(const std::string& nicModel);
  // The Windows decisions over what the launch read (conversion_windows.cpp).
  void checkWindowsGuest(const WindowsInspection& inspection, const std::string& nicModel,
                         GuestReadiness& readiness);
  // The lines of the "Guest readiness" section above its findings, for each kind of guest.
  void printLinuxReadiness();
  void printWindowsReadiness();
  // Step 2: the check's findings as warnings and blockers.
  void reportGuestFindings();
  // The dry-run summary's "Guest readiness" section.
  void printGuestReadiness();
  // Step 4 with --fix-guest, or --keep-nic-names after the check: one writing launch.
  // Throws at stage boot_fix when it fails.
  GuestFixDone mendGuest();
  // The report's view of guest_ (and guestFix_); no value when no guest was read.
  std::optional<ReportGuest> reportGuest() const;
  // The end of step 4: what mendGuest, or keepNicNames when the check did not run, wrote.
  GuestFixDone changeGuest();
  void defineVm();
  // The host lock, waited for at most --lock-wait. A pending signal ends the wait, but
  // SIGTERM not `duringRollback` (a run ended by it still removes its pool). No value:
  // the wait was given up; throws V2vError (empty stage) when the lock cannot be taken.
  std::optional<HostLock> waitForHostLock(bool duringRollback);
  // The host lock for step 5 (waiting for other runs); throws at stage vm_create when it
  // cannot be taken, and on a pending signal.
  HostLock takeHostLock();
  // Step 2's name and MAC checks again, under the lock; throws at stage vm_create.
  void recheckClashes();
  // Rollback of the dir pools virt-install defined for the output folder during this
  // run; true when one was removed.
  bool rollBackPools();
  void refreshPool();
  // Run log and application-log record.
  void openRunLog();
  void nameRunLog();
  void logBanner();
  void writeApplicationSummary(int exitCode);
  // The --report document from the record's values and the feature state; a failure to
  // write it is a warning.
  void writeRunReport(const RunRecord& record);
  // Reports.
  void summarize();
  int dryRunSummary();
  void confirmOrAbort();

  Options options_;
  Logger log_;
  std::unique_ptr<LibvirtBackend> libvirt_;
  std::unique_ptr<DomainXmlBuilder> xmlBuilder_;
  std::unique_ptr<BootFixer> bootFixer_;
  std::unique_ptr<GuestAccess> guestAccess_;
  std::unique_ptr<DiskConverter> diskConverter_;
  HostFacts host_;
  std::string hostLockPath_;  // the lock file every run on the host shares
  // Declared in this order so that the mirror stops before the connection closes and both
  // before their scratch folder goes.
  std::optional<ScratchDir> sourceScratch_;
  std::unique_ptr<SourceHost> sourceHost_;
  std::unique_ptr<SourceMirror> sourceMirror_;

  std::string sourceType_;
  std::string vmxPath_;
  std::string vmName_;
  std::string rawVmName_;
  std::string outputDir_;
  bool usedDefaultPool_ = false;
  std::string firmware_;
  std::string osFamily_;
  bool legacyWindows_ = false;
  bool hasVtpm_ = false;
  bool hasPassthrough_ = false;
  bool hasSerial_ = false;
  std::vector<std::string> leftBehind_;
  int numCpus_ = 0;
  std::int64_t memSizeMb_ = 0;
  std::string guestOs_;
  std::vector<std::string> vmdkFiles_;
  std::vector<std::string> snapDisks_;
  std::string diskBus_;
  std::string nicModel_;
  std::string devPrefix_;
  std::string osinfo_;
  std::string osVariantDesc_;
  std::string clockOffset_;
  std::vector<std::string> targetQcows_;
  std::vector<std::string> targetDevs_;
  std::vector<std::string> createdQcows_;
  std::vector<std::string> dryIssues_;
  bool vmDefined_ = false;
  std::string efiFixNote_;
  bool stepValidateOk_ = false;
  bool stepIngestOk_ = false;
  bool stepConvertOk_ = false;
  bool stepBootfixOk_ = false;
  bool stepCreateOk_ = false;
  int totalSteps_ = 7;
  std::string runTs_;
  std::string runLogPending_;
  std::string runLogActive_;
  std::chrono::steady_clock::time_point startTime_;

  // Feature state: one value per feature (structs in conversion_state.hpp), written only
  // by the step that owns it and read, never written, by the steps after it. A new
  // feature adds its struct there, one member here and a line to this list.
  //   place_      step 1, validate      what -p names: a folder, an SSH folder, an OVA
  //   view_       step 2, ingest        the local folder the steps read (maybe a mirror)
  //   nicPlan_    step 2, ingest        NICs, MACs, where each connects, the CPU layout
  //   diskFiles_  step 2, ingest        each source disk's head: extents, virtual size
  //   origin_     step 2, ingest        the source's origin; already migrated or not
  //   writes_     step 3, convertDisks  bytes written; the partial image of a failure
  //   guest_      step 2, ingest        the guest check: facts, findings, NIC model, fix plan
  //   guestFix_   step 4, bootFix       what step 4 wrote into the converted guest: the
  //                                     --fix-guest changes and the .link files
  //   lockWait_   step 5, defineVm      the host lock (finish releases it) and the pools
  //                                     before virt-install
  //   rollback_   finish                whether the domain was undefined
  // Of the members above, nicModel_ is decided once, in step 2 after the guest check: the
  // model the hardware rules prefer, or the one the check fell back to.
  // The run report (writeRunReport) is built from these, the members above and the
  // record's values (RunRecord), without reading any file again.
  SourcePlace place_;
  SourceView view_;
  NicPlan nicPlan_;
  DiskFilePlan diskFiles_;
  SourceOrigin origin_;
  DiskWrites writes_;
  GuestReadiness guest_;
  GuestFixDone guestFix_;
  LockWait lockWait_;
  RollbackResult rollback_;
};

}  // namespace tarvolin
