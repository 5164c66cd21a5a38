// Step 5: generate the domain XML and define the VM under the host-wide lock, after checking
// the name and MACs once more; and the rollback of the pool virt-install defined.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pipeline_helpers.hpp"
#include "tarvolin/config.hpp"
#include "tarvolin/conversion.hpp"
#include "tarvolin/progress.hpp"
#include "tarvolin/v2v_error.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

std::string toLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

}  // namespace

void Conversion::defineVm() {
  log_.info("Step 5/" + std::to_string(totalSteps_) +
            ": Defining the VM in Tarvolin (it will not be started)...");
  DomainSpec spec;
  spec.vmName = vmName_;
  spec.vcpus = numCpus_;
  spec.sockets = cpuSockets_;
  spec.cores = cpuCores_;
  spec.memoryMb = memSizeMb_;
  spec.osinfo = osinfo_;
  spec.clockOffset = clockOffset_;
  spec.uefi = firmware_ == "efi";
  for (const std::string& qcow : createdQcows_) spec.disks.push_back({qcow, diskBus_});
  spec.nics = nics_;
  if (options_.verbose) log_.trace(joinSpace(buildVirtInstallArgv(spec)));

  // Step 2's checks are a time of check that a concurrent run defeats, and libvirt
  // accepts a duplicate MAC on an inactive domain: the decisive check, virt-install
  // (which defines a pool for a new folder) and the definition form one section.
  takeHostLock();
  recheckClashes();
  poolsBefore_ = libvirt_->listPools();

  std::string xml;
  try {
    Spinner spinner("  generating domain XML", 1);
    xml = xmlBuilder_->buildDomainXml(spec, &spinner);
  } catch (const V2vError& e) {
    log_.error("virt-install (XML generation) failed:");
    errorLines(log_, e.what());
    throw V2vError("virt-install failed", "vm_create", true);
  }
  try {
    Spinner spinner("  defining the VM", 1);
    libvirt_->defineDomain(xml, &spinner);
  } catch (const V2vError& e) {
    // Someone outside the tool took the name after the re-check: end as the re-check
    // would have, and never undefine that domain.
    if (libvirt_->domainExists(vmName_)) {
      log_.trace("virsh define failed:");
      const std::string text = e.what();
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        log_.trace(text.substr(at, nl - at));
        at = nl + 1;
      }
      errorLines(log_, nameInUseText(vmName_));
      throw V2vError("vm name in use", "vm_create", true);
    }
    log_.error("virsh define failed:");
    errorLines(log_, e.what());
    throw V2vError("virsh define failed", "vm_create", true);
  }
  vmDefined_ = true;
  stepCreateOk_ = true;
  log_.trace("Host lock released after " + std::to_string(hostLock_.heldMs()) + " ms.");
  hostLock_.release();
  log_.info("VM '" + vmName_ + "' defined (powered off; start it when you're ready).");
}

void Conversion::takeHostLock() {
  const std::string path = config::kHostLockPath;
  bool told = false;
  hostLock_ = HostLock::acquire(path, [&] {
    if (!told) log_.trace("Waiting for the host lock " + path + " (another run holds it)...");
    told = true;
    return !signalPending();
  });
  if (hostLock_.held()) {
    log_.trace("Host lock taken after " + std::to_string(hostLock_.waitedMs()) + " ms.");
    return;
  }
  // A signal ends the wait; nothing of step 5 has happened yet.
  if (hostLock_.gaveUp()) checkSignal();
  log_.error("Could not take the host lock that keeps concurrent runs from defining");
  log_.error("clashing VMs: " + hostLock_.error());
  throw V2vError("host lock failed", "vm_create", true);
}

void Conversion::recheckClashes() {
  if (libvirt_->domainExists(vmName_)) {
    errorLines(log_, nameInUseText(vmName_));
    throw V2vError("vm name in use", "vm_create", true);
  }
  bool anyMac = false;
  for (const DomainSpec::Nic& nic : nics_) anyMac = anyMac || !nic.mac.empty();
  if (!anyMac) return;
  // One dump per domain, however many NICs: this runs while other runs wait.
  std::vector<std::pair<std::string, std::vector<std::string>>> owners;
  for (const std::string& name : libvirt_->listDomains()) {
    if (!name.empty()) owners.emplace_back(name, domainMacs(libvirt_->dumpDomainXml(name)));
  }
  for (const DomainSpec::Nic& nic : nics_) {
    const std::string& mac = nic.mac;
    if (mac.empty()) continue;
    const std::string want = toLower(mac);
    for (const auto& [name, macs] : owners) {
      if (std::find(macs.begin(), macs.end(), want) == macs.end()) continue;
      errorLines(log_, macInUseText(mac, name));
      throw V2vError("mac in use", "vm_create", true);
    }
  }
}

bool Conversion::rollBackPools() {
  if (!poolsBefore_ || outputDir_.empty()) return false;
  // After a successful definition the lock was released; take it again so that the
  // pools are compared while no other run's virt-install is at work.
  HostLock again;
  if (!hostLock_.held()) {
    again = HostLock::acquire(config::kHostLockPath, [this] { return !signalPending(); });
    if (!again.held()) return false;
  }
  const std::optional<std::vector<std::string>> now = libvirt_->listPools();
  if (!now) return false;
  bool removed = false;
  for (const std::string& name : *now) {
    if (name == "default") continue;
    if (std::find(poolsBefore_->begin(), poolsBefore_->end(), name) != poolsBefore_->end()) {
      continue;
    }
    const std::optional<std::string> target = libvirt_->poolTargetPath(name);
    if (!target || !sameDir(*target, outputDir_)) continue;
    log_.warn("Rolling back: removing storage pool '" + name + "' (" + *target + ").");
    libvirt_->removePool(name);
    removed = true;
  }
  return removed;
}

}  // namespace tarvolin
