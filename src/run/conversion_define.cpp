// Step 5: generate the domain XML and define the VM under the host-wide lock, after checking
// the name and MACs once more; and the rollback of the pool virt-install defined.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "report/progress.hpp"
#include "run/conversion.hpp"
#include "run/domain_macs.hpp"
#include "run/pipeline_helpers.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

std::string normalDir(const fs::path& p) {
  return stripTrailingSlash(p.lexically_normal().string());
}

// virt-install names a pool's target by the absolute path of the folder; a link to the
// folder is the same folder.
bool sameDir(const std::string& poolTarget, const std::string& outputDir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(outputDir, ec);
  if (!ec && normalDir(absolute) == normalDir(poolTarget)) return true;
  std::error_code ec1, ec2;
  const fs::path a = fs::weakly_canonical(outputDir, ec1);
  const fs::path b = fs::weakly_canonical(poolTarget, ec2);
  return !ec1 && !ec2 && normalDir(a) == normalDir(b);
}

// "process N has held it for S s", from what the holder wrote into the lock file.
std::string holderText(const HostLock::Holder& holder) {
  if (holder.pid <= 0) return "its holder is unknown (the lock file names no process)";
  const long long held = std::max<long long>(0, std::time(nullptr) - holder.sinceEpoch);
  return "process " + std::to_string(holder.pid) + " has held it for " + std::to_string(held) +
         " s";
}

}  // namespace

void Conversion::defineVm() {
  log_.info("Step 5/" + std::to_string(totalSteps_) +
            ": Defining the VM in Tarvolin (it will not be started)...");
  DomainSpec spec;
  spec.vmName = vmName_;
  spec.vcpus = numCpus_;
  spec.sockets = nicPlan_.cpu.sockets;
  spec.cores = nicPlan_.cpu.cores;
  spec.memoryMb = memSizeMb_;
  spec.osinfo = osinfo_;
  spec.clockOffset = clockOffset_;
  spec.uefi = firmware_ == "efi";
  for (const std::string& qcow : createdQcows_) spec.disks.push_back({qcow, diskBus_});
  spec.nics = nicPlan_.nics;
  if (options_.verbose) log_.trace(joinSpace(buildVirtInstallArgv(spec)));

  // Step 2's checks are a time of check that a concurrent run defeats, and libvirt
  // accepts a duplicate MAC on an inactive domain: the decisive check, virt-install
  // (which defines a pool for a new folder) and the definition form one section.
  lockWait_.lock = takeHostLock();
  recheckClashes();
  lockWait_.poolsBefore = libvirt_->listPools();

  std::string xml;
  try {
    Spinner spinner("  generating domain XML", 1);
    xml = xmlBuilder_->buildDomainXml(spec, &spinner);
  } catch (const V2vError& e) {
    log_.error("virt-install (XML generation) failed:");
    errorLines(log_, e.what());
    throw V2vError("virt-install failed", "vm_create", true);
  }
  if (origin_.origin) {
    if (std::optional<std::string> recorded = withOrigin(xml, *origin_.origin)) {
      xml = std::move(*recorded);
    } else {
      log_.warn("The domain XML has no place for this tool's record of the source; a later run "
                "of this folder will find the name in use.");
    }
  }
  try {
    Spinner spinner("  defining the VM", 1);
    libvirt_->defineDomain(xml, &spinner);
  } catch (const V2vError& e) {
    // Someone outside the tool took the name after the re-check: end as the re-check
    // would have, and never undefine that domain.
    if (libvirt_->domainExists(vmName_).value_or(false)) {
      log_.trace("virsh define failed:");
      for (const std::string& line : splitLinesNoTrailingEmpty(e.what())) log_.trace(line);
      errorLines(log_, nameInUseText(vmName_));
      throw V2vError("vm name in use", "vm_create", true);
    }
    log_.error("virsh define failed:");
    errorLines(log_, e.what());
    throw V2vError("virsh define failed", "vm_create", true);
  }
  vmDefined_ = true;
  stepCreateOk_ = true;
  log_.trace("Host lock released after " + std::to_string(lockWait_.lock->heldMs()) + " ms.");
  lockWait_.lock.reset();
  log_.info("VM '" + vmName_ + "' defined (powered off; start it when you're ready).");
}

std::optional<HostLock> Conversion::waitForHostLock(bool duringRollback) {
  const std::string& path = hostLockPath_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options_.lockWaitSecs);
  bool told = duringRollback;  // the rollback waits without the trace lines
  return HostLock::acquire(path, [&] {
    if (!told && options_.verbose) {
      log_.trace("Host lock " + path + ": " + holderText(HostLock::holderOf(path)) +
                 "; waiting at most " + std::to_string(options_.lockWaitSecs) + " s.");
      log_.trace("Waiting for the host lock " + path + " (another run holds it)...");
    }
    told = true;
    const bool stopped = signalPending() && !(duringRollback && terminated());
    return !stopped && std::chrono::steady_clock::now() < deadline;
  });
}

HostLock Conversion::takeHostLock() {
  const std::string& path = hostLockPath_;
  std::optional<HostLock> taken;
  try {
    taken = waitForHostLock(false);
  } catch (const V2vError& e) {
    log_.error("Could not take the host lock that keeps concurrent runs from defining");
    log_.error("clashing VMs: " + std::string(e.what()));
    throw V2vError("host lock failed", "vm_create", true);
  }
  if (taken) {
    log_.trace("Host lock taken after " + std::to_string(taken->waitedMs()) + " ms.");
    return std::move(*taken);
  }
  // The wait was given up. A signal ends it; nothing of step 5 has happened yet.
  checkSignal();
  log_.error("Gave up waiting for the host lock " + path + " after " +
             std::to_string(options_.lockWaitSecs) + " s (--lock-wait):");
  log_.error(holderText(HostLock::holderOf(path)) + ".");
  throw V2vError("host lock wait timed out", "vm_create", true);
}

void Conversion::recheckClashes() {
  // This check is the one that counts: a name virsh cannot look up ends the run.
  const std::optional<bool> nameTaken = libvirt_->domainExists(vmName_);
  if (!nameTaken) {
    log_.error("Could not check once more whether a VM named '" + vmName_ +
               "' exists: virsh dominfo and virsh list failed.");
    log_.error("A name clash cannot be ruled out, so the VM is not defined. Re-run once "
               "virsh answers.");
    throw V2vError("name check failed", "vm_create", true);
  }
  if (*nameTaken) {
    errorLines(log_, nameInUseText(vmName_));
    throw V2vError("vm name in use", "vm_create", true);
  }
  bool anyMac = false;
  for (const DomainSpec::Nic& nic : nicPlan_.nics) anyMac = anyMac || !nic.mac.empty();
  if (!anyMac) return;
  // Step 2 took a failed query for "no clash"; this check is the one that counts, so a
  // question virsh does not answer ends the run.
  const auto refuse = [this](const std::string& what) {
    log_.error("Could not check the source MACs against this host's VMs once more: " + what +
               " failed.");
    log_.error("A duplicate MAC cannot be ruled out, so the VM is not defined. Re-run once "
               "virsh answers.");
    throw V2vError("mac check failed", "vm_create", true);
  };
  std::optional<DomainMacScan> scan = scanDomainMacs(*libvirt_);
  if (!scan) refuse("virsh list");
  // A domain undefined since the listing (by another run's rollback, say) is no clash;
  // one that is still listed but cannot be shown is unknown.
  for (const std::string& name : scan->unread) {
    const std::optional<std::vector<std::string>> now = libvirt_->listDomains();
    if (!now) refuse("virsh list");
    if (std::find(now->begin(), now->end(), name) == now->end()) continue;
    const std::optional<std::string> xml = libvirt_->dumpDomainXml(name);
    if (!xml) refuse("virsh dumpxml " + name);
    scan->read.push_back({name, domainMacs(*xml)});
  }
  for (const DomainSpec::Nic& nic : nicPlan_.nics) {
    if (nic.mac.empty()) continue;
    if (const std::optional<std::string> owner = macOwner(scan->read, nic.mac)) {
      errorLines(log_, macInUseText(nic.mac, *owner));
      throw V2vError("mac in use", "vm_create", true);
    }
  }
}

bool Conversion::rollBackPools() {
  const std::optional<std::vector<std::string>>& before = lockWait_.poolsBefore;
  if (!before || outputDir_.empty()) return false;
  // After a successful definition the lock was released; take it again so that the
  // pools are compared while no other run's virt-install is at work.
  std::optional<HostLock> again;
  if (!lockWait_.lock) {
    try {
      again = waitForHostLock(true);
    } catch (const V2vError&) {
      // Best effort, like the rest of the rollback: the pool stays, unnamed.
      return false;
    }
    if (!again) return false;
  }
  const std::optional<std::vector<std::string>> now = libvirt_->listPools();
  if (!now) return false;
  bool removed = false;
  for (const std::string& name : *now) {
    if (name == "default") continue;
    if (std::find(before->begin(), before->end(), name) != before->end()) {
      continue;
    }
    const std::optional<std::string> target = libvirt_->poolTargetPath(name);
    if (!target || !sameDir(*target, outputDir_)) continue;
    log_.warn("Rolling back: removing storage pool '" + name + "' (" + *target + ").");
    try {
      libvirt_->removePool(name);
      removed = true;
    } catch (const V2vError&) {
      // The rollback goes on; the warning says what stays.
      log_.warn("Could not remove storage pool '" + name + "'; it is still defined (virsh "
                "pool-undefine " + name + ").");
    }
  }
  return removed;
}

}  // namespace tarvolin
