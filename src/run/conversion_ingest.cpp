// Step 2: read the source, name the VM and settle the target hardware; its checks are in
// conversion_checks.cpp.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/conversion.hpp"
#include "run/nic_plan.hpp"
#include "run/pipeline_helpers.hpp"
#include "util/v2v_error.hpp"
#include "util/std_regex.hpp"
#include "util/text.hpp"
#include "vmware/guest_profile.hpp"
#include "vmware/vmdk.hpp"
#include "vmware/vmx.hpp"

namespace tarvolin {
namespace {


// Turns the source's description of a VM into the settled state the conversion works from: name,
// CPU and memory, disk bus, NIC model and NIC plan. ingest() drives the order: read the source,
// name the VM, compare its origin with a domain of that name, choose hardware, check the guest,
// plan the NICs, then print the summary and warnings. Results pass mostly through members of
// Conversion, so a step relies on the ones before it. Trouble takes two routes: failIngest()
// throws and ends the step, while noteBlocker() records a problem and the code after it is written
// to carry on.
bool isPositiveInt(const std::string& s) {
  static const std::regex kPositive("^[1-9][0-9]*$");
  return std::regex_match(s, kPositive);
}

// The hardware the rules choose before the guest check (which may change the NIC model).
struct TargetHardware {
  // All three point at string literals, so the struct can be returned by value with nothing to
  // free.
  const char* diskBus;
  const char* nicModel;
  const char* devPrefix;
};

// --virtio is tested first and so wins over the guest's age: virtio and legacyWindows both true
// give virtio/virtio/vd, not ide/e1000/hd. Bus and device prefix are chosen together because they
// must agree.
TargetHardware targetHardware(bool virtio, bool legacyWindows) {
  if (virtio) return {"virtio", "virtio", "vd"};
  if (legacyWindows) return {"ide", "e1000", "hd"};
  return {"sata", "e1000", "sd"};
}

}  // namespace

// Does not return. Callers use the value they have just checked straight after the call, so a
// version that came back would let bad input through.
void Conversion::failIngest(const std::string& message) {
  log_.error(message);
  throw V2vError(message, "ingest", true);
}

// Leaves early, with no hardware or NIC plan settled, when the domain already holds this VM.
void Conversion::ingest() {
  // The NICs and CPU layout stay in this local until the NIC plan can take them; the rest of the
  // source is already in members.
  SourceRead source = readSource();
  nameVm();

  // A name virsh cannot look up is checked again under the host lock, which refuses then.
  const bool nameTaken = libvirt_->domainExists(vmName_).value_or(false);
  // Asked before the name-in-use blocker is noted, because readSourceOrigin() does not report a
  // finished migration once dryIssues_ holds an entry. A name taken by a domain made from this
  // same source is no conflict.
  origin_ = readSourceOrigin(nameTaken);
  if (nameTaken && !origin_.alreadyMigrated) {
    noteBlocker(nameInUseText(vmName_), kExitFailure);
  }
  nameRunLog();
  // The rest of step 2 is about a migration that is not going to happen.
  if (origin_.alreadyMigrated) return;

  const std::string preferredNic = chooseHardware();
  // The one read-only launch on the source: whether the guest boots and drives its NIC on
  // this hardware (and, for --keep-nic-names, the names its configuration uses). Its
  // answer settles the NIC model, here and only here.
  guest_ = checkGuestReadiness(preferredNic);
  // Without an inspection there is no answer to follow, so the model chosen by rule stands, such
  // as e1000 for a guest without --virtio.
  nicModel_ = guest_.inspected ? guest_.check.nicModel : preferredNic;

  // Step 1 refused a value that does not parse.
  std::vector<NetworkMap> maps;
  for (const std::string& value : options_.networkMaps) {
    if (const std::optional<NetworkMap> map = parseNetworkMap(value)) maps.push_back(*map);
  }
  // Needs the final nicModel_, so it cannot move above the guest check. source.nics is moved out
  // here; only source.cpu is still used afterwards.
  NicPlan nicPlan = planNics(std::move(source.nics), nicModel_, maps, options_);
  nicPlan.cpu = source.cpu;
  nicPlan_ = std::move(nicPlan);

  // Exactly 4 disks pass and a fifth is refused. The bus is "ide" only for a legacy Windows guest
  // without --virtio.
  if (diskBus_ == "ide" && vmdkFiles_.size() > 4) {
    noteBlocker(
        "This pre-Windows-8 guest must use the IDE bus, but IDE supports at most 4 disks and "
        "this VM has " +
            std::to_string(vmdkFiles_.size()) + ". Not supported.",
        kExitFailure);
  }
  // Set once the source is settled, before checkTargets() runs. A throw or the early return above
  // leaves it untouched.
  stepIngestOk_ = true;

  printSourceSummary();
  printHeadsUp();
  reportGuestFindings();
  checkTargets();
}

// Copies the descriptor into members and checks it as it goes. What has no member of its own yet,
// the NICs and the CPU layout, is returned.
Conversion::SourceRead Conversion::readSource() {
  log_.info("Step 2/" + std::to_string(totalSteps_) + ": Reading source VM configuration (" +
            sourceType_ + ")...");
  log_.trace("VMX file: " + vmxPath_);
  VmxData vmx = readDescriptor();
  rawVmName_ = vmx.displayName;
  guestOs_ = vmx.guestOs;
  firmware_ = vmx.firmware;
  vmdkFiles_ = std::move(vmx.vmdkFiles);
  snapDisks_ = std::move(vmx.snapDisks);
  leftBehind_ = std::move(vmx.leftBehind);
  hasVtpm_ = vmx.hasVtpm;
  hasPassthrough_ = vmx.hasPassthrough;
  hasSerial_ = vmx.hasSerial;
  DiskFilePlan diskFiles;
  // Keeps the order of vmdkFiles_. diskFiles_ is replaced only after the loop, so a throw while
  // reading a disk does not leave it half filled.
  for (const std::string& disk : vmdkFiles_) diskFiles.disks.push_back(readVmdkFile(disk));
  diskFiles_ = std::move(diskFiles);

  if (vmdkFiles_.empty()) {
    log_.error("No VMDK disks found in " + place_.display + ".");
    failIngest("no vmdk");
  }

  if (!snapDisks_.empty()) {
    noteBlocker(
        "This VM is running on a snapshot (or is a linked clone). These disk(s) are deltas on a "
        "parent chain: " +
            joinSpace(snapDisks_) +
            "\ntarvolin-v2v converts only consolidated disks. In vSphere, delete or consolidate "
            "all snapshots for this VM, then re-run.",
        kExitFailure);
  }
  checkDiskFiles();

  // The pattern takes digits with no leading zero, so "", "0", "04" and "-2" all stop here and
  // std::stoi never sees text without a number.
  if (!isPositiveInt(vmx.numVcpus)) {
    log_.error("Could not read a valid CPU count from the source (got: '" + vmx.numVcpus + "').");
    failIngest("bad cpu");
  }
  numCpus_ = std::stoi(vmx.numVcpus);
  // A layout that does not fit the vCPU count costs only the layout: the count is kept, and a
  // default CpuTopology is returned in its place.
  const std::optional<CpuTopology> topology = cpuTopology(numCpus_, vmx.coresPerSocket);
  if (!topology) {
    log_.warn("cpuid.coresPerSocket = '" + vmx.coresPerSocket + "' does not fit " +
              std::to_string(numCpus_) + " vCPU(s); defining them without a socket layout.");
  }

  if (!isPositiveInt(vmx.memSize)) {
    log_.error("Could not read a valid memory size (MB) from the source (got: '" + vmx.memSize +
               "').");
    failIngest("bad mem");
  }
  memSizeMb_ = std::stoll(vmx.memSize);

  // The comparison is exact, so an empty value also ends up as BIOS. Later code can rely on one of
  // the two words.
  if (firmware_ != "efi" && firmware_ != "bios") {
    log_.warn("Unrecognized firmware value '" + firmware_ + "'; treating as BIOS.");
    firmware_ = "bios";
  }
  return SourceRead{std::move(vmx.nics), topology.value_or(CpuTopology{})};
}

// --vm-name wins outright, and the source's own name is then not even checked. An unfit name is
// refused, never rewritten, so the user decides what the VM is called.
void Conversion::nameVm() {
  if (!options_.vmName.empty()) {
    if (!isValidDomainName(options_.vmName)) {
      log_.error("The name given with --vm-name is not a valid VM name: '" + options_.vmName + "'");
      log_.error("Use only letters, digits, and _ . + -  (no spaces or special characters).");
      failIngest("bad vm-name");
    }
    vmName_ = options_.vmName;
    return;
  }
  if (rawVmName_.empty()) {
    log_.error("No VM name found in the source config, and no --vm-name was given.");
    log_.error("Re-run with --vm-name to set the VM name.");
    failIngest("no vm-name");
  }
  if (!isValidDomainName(rawVmName_)) {
    log_.error("The VM name in the source config is '" + rawVmName_ + "', which is not a");
    log_.error("compatible VM name (it contains spaces or special characters).");
    log_.error("Re-run with --vm-name to set a valid name.");
    failIngest("bad source vm-name");
  }
  vmName_ = rawVmName_;
}

// Sets the OS, clock and disk members from guestOs_, but hands the NIC model back instead of
// storing it, since the guest check may still change it.
std::string Conversion::chooseHardware() {
  osFamily_ = osFamily(guestOs_);
  const bool windows = osFamily_ == "windows";
  legacyWindows_ = windows && isLegacyWindows(guestOs_);
  if (windows) {
    const std::string id = mapWindowsOsinfo(guestOs_);
    // An id of "win10", for example, gives "name=win10,require=off".
    osinfo_ = "name=" + id + ",require=off";
    osVariantDesc_ = id;
  } else {
    osinfo_ = "detect=on,require=off";
    osVariantDesc_ = "auto-detect";
  }
  // Windows keeps the hardware clock in local time by default, other systems usually in UTC; the
  // wrong choice would shift the guest's time by its zone offset.
  clockOffset_ = windows ? "localtime" : "utc";

  const TargetHardware hardware = targetHardware(options_.virtio, legacyWindows_);
  diskBus_ = hardware.diskBus;
  devPrefix_ = hardware.devPrefix;
  if (options_.virtio) {
    log_.warn("--virtio set: using virtio storage and network. This requires the");
    log_.warn(windows ? "guest to ALREADY have the virtio-win drivers installed, or the VM"
                      : "guest to ALREADY have virtio modules in its initramfs, or the VM");
    log_.warn("will not boot. Omit --virtio for a guaranteed boot on default hardware.");
  }
  return hardware.nicModel;
}

void Conversion::printSourceSummary() {
  log_.info("");
  log_.info("Source VM summary:");
  log_.info("  Name (final) : " + vmName_);
  log_.info("  CPUs         : " + std::to_string(numCpus_));
  if (nicPlan_.cpu.sockets > 0) {
    log_.info("  CPU layout   : " + std::to_string(nicPlan_.cpu.sockets) + " socket(s) x " +
              std::to_string(nicPlan_.cpu.cores) + " core(s) x 1 thread");
  }
  log_.info("  Memory       : " + std::to_string(memSizeMb_) + " MB");
  log_.info("  Guest OS     : " + (guestOs_.empty() ? std::string("unknown") : guestOs_) +
            " (family: " + osFamily_ + ")");
  log_.info("  Firmware     : " + firmware_);
  log_.info("  Disks        : " + std::to_string(vmdkFiles_.size()));
  log_.info("  NICs         : " + std::to_string(nicPlan_.nics.size()));
  log_.info("  Storage/Net  : " + diskBus_ + " / " + nicModel_);
  // The 17 spaces match the width of "  Storage/Net  : ", which puts the note under the value
  // above it.
  if (legacyWindows_) log_.info(std::string(17, ' ') + "(IDE: pre-Windows-8 guest, most reliable boot)");
  log_.info("  os-variant   : " + osVariantDesc_);
  log_.info("  Clock        : " + clockOffset_);
  log_.info("  Output dir   : " + outputDir_);
}

void Conversion::printHeadsUp() {
  // Without this, a source with nothing to report would print a bare heading.
  if (!hasVtpm_ && !hasPassthrough_ && !hasSerial_ && leftBehind_.empty()) return;
  log_.info("");
  log_.info("Heads-up:");
  if (hasVtpm_) {
    log_.warn("Source has a virtual TPM. We do NOT add one. If BitLocker is enabled,");
    log_.warn("  SUSPEND OR DECRYPT IT ON THE SOURCE BEFORE MIGRATING -- otherwise the");
    log_.warn("  converted VM will stop at the BitLocker recovery-key prompt on first");
    log_.warn("  boot (a lockout if you don't have the key).");
  }
  if (hasPassthrough_) {
    log_.warn("Source uses PCI passthrough (VMDirectPath). Physical host hardware");
    log_.warn("  cannot migrate; the guest may carry drivers expecting a device that");
    log_.warn("  won't be present.");
  }
  if (hasSerial_) {
    log_.warn("Source has a serial port; it is not recreated. If an application or");
    log_.warn("  license depends on it, add a serial device after conversion.");
  }
  if (!leftBehind_.empty()) {
    std::string list;
    for (const std::string& device : leftBehind_) list += (list.empty() ? "" : ", ") + device;
    log_.warn("Not carried over to the new VM: " + list + ".");
  }
  log_.info("");
}

}  // namespace tarvolin
