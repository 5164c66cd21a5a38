// The conversion driver: runs the steps of one migration, rolls back, records the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvolin/boot_fixer.hpp"
#include "tarvolin/cli.hpp"
#include "tarvolin/config.hpp"
#include "tarvolin/disk_converter.hpp"
#include "tarvolin/domain_xml_builder.hpp"
#include "tarvolin/host_lock.hpp"
#include "tarvolin/libvirt_backend.hpp"
#include "tarvolin/logging.hpp"
#include "tarvolin/vmx.hpp"
#include "tarvolin/run_report.hpp"

namespace tarvolin {

class RunRecorder;

class Conversion {
 public:
  // Uses the real adapters (virsh, virt-install, guestfish, qemu-img). `hostLockPath` is
  // the lock file every run on the host shares.
  explicit Conversion(Options options, std::string hostLockPath = config::kHostLockPath);
  // Takes ownership of the four adapters; performs no I/O.
  Conversion(Options options, std::unique_ptr<LibvirtBackend> libvirt,
             std::unique_ptr<DomainXmlBuilder> xmlBuilder, std::unique_ptr<BootFixer> bootFixer,
             std::unique_ptr<DiskConverter> diskConverter,
             std::string hostLockPath = config::kHostLockPath);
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
  // Step 2 and its parts.
  void ingest();
  void printHeadsUp();
  // Blockers for a selected disk or an extent file of its descriptor that is missing,
  // unreadable or (flat) too short.
  void checkDiskFiles();
  // Blockers for NIC MACs libvirt cannot use or another domain has, and, when
  // --map-network is given, for the targets the NICs use.
  void checkNics();
  // Blocker when the NIC's network is missing or inactive, or its bridge is missing.
  void checkNicTarget(const DomainSpec::Nic& nic);
  // Where a NIC goes that no --map-network names.
  DomainSpec::Nic fallbackNic() const;
  // Name of a defined domain that uses `wantMac`, or "".
  std::string macInUseBy(const std::string& wantMac);
  void planDiskTargets();
  void checkFreeSpace();
  // Steps 3 to 6.
  void convertDisks();
  void bootFix();
  // --keep-nic-names on the converted images, the end of step 4; throws when the write fails.
  void keepNicNames();
  // The .link files for the guest on `images`; no value (after a warning) when the guest
  // could not be read or is not a systemd Linux.
  std::optional<std::vector<NicLink>> planGuestNicLinks(const std::vector<std::string>& images,
                                                         const std::string& format);
  void defineVm();
  // Takes hostLock_ (waiting for other runs); throws on failure or a pending signal.
  void takeHostLock();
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
  // The --report document; a failure to write it is a warning.
  void writeRunReport(int exitCode, const std::string& vm, const std::string& result,
                      const std::string& stage, const std::string& reason, long long seconds);
  // The NICs the definition has (or would have): model, MAC and where each connects.
  std::vector<ReportNic> reportNics() const;
  // Reports.
  void summarize();
  int dryRunSummary();
  void confirmOrAbort();

  Options options_;
  Logger log_;
  std::unique_ptr<LibvirtBackend> libvirt_;
  std::unique_ptr<DomainXmlBuilder> xmlBuilder_;
  std::unique_ptr<BootFixer> bootFixer_;
  std::unique_ptr<DiskConverter> diskConverter_;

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
  int numCpus_ = 0;
  int cpuSockets_ = 0;  // 0: no socket layout
  int cpuCores_ = 0;
  std::vector<std::string> leftBehind_;
  std::int64_t memSizeMb_ = 0;
  std::string guestOs_;
  // The NICs the VMX describes, and the NICs that will be defined (model, MAC, and
  // where each connects); both settled in step 2.
  std::vector<VmxNic> sourceNics_;
  std::vector<DomainSpec::Nic> nics_;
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
  // Bytes each converted image holds once qemu-img is done, parallel to createdQcows_.
  std::vector<std::uintmax_t> writtenBytes_;
  // Target of the conversion that failed, when this run's qemu-img may have
  // left a partial file there (the path did not exist before the call).
  std::string failedQcow_;
  std::uintmax_t failedBytes_ = 0;
  std::vector<std::string> dryIssues_;
  bool vmDefined_ = false;
  std::string hostLockPath_;
  // The rollback undefined the domain this run defined.
  bool vmUndefined_ = false;
  // Held from before virt-install until the domain is defined or, when the definition
  // fails, until the rollback is done, so that no other run sees the pool in between.
  HostLock hostLock_;
  // The pools that existed before virt-install ran; no value when the listing failed or
  // virt-install was never reached.
  std::optional<std::vector<std::string>> poolsBefore_;
  std::string efiFixNote_;
  // The .link files written (real run) or that would be written (dry run, in dryNicLinks_).
  std::vector<NicLink> nicLinks_;
  std::optional<std::vector<NicLink>> dryNicLinks_;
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
};

}  // namespace tarvolin
