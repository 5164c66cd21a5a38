// Steps 3, 4 and 6 of a real run: convert the disks, fix UEFI boot, refresh the pool.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "pipeline_helpers.hpp"
#include "tarvolin/conversion.hpp"
#include "tarvolin/progress.hpp"
#include "tarvolin/v2v_error.hpp"

namespace tarvolin {
namespace {

// True only when the path, or a link by that name, is known not to exist; a
// query that fails for another reason answers false.
bool knownAbsent(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

std::string stripLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

void Conversion::convertDisks() {
  log_.info("Step 3/" + std::to_string(totalSteps_) + ": Converting " +
            std::to_string(vmdkFiles_.size()) + " disk(s) to qcow2...");
  for (std::size_t i = 0; i < vmdkFiles_.size(); ++i) {
    log_.info("  " + targetDevs_[i] + ": " + vmdkFiles_[i]);
    log_.info("         -> " + targetQcows_[i]);
    const bool wasAbsent = knownAbsent(targetQcows_[i]);
    CommandResult result;
    {
      QemuImgProgress progress("  " + targetDevs_[i], 1);
      result = diskConverter_->convert(vmdkFiles_[i], targetQcows_[i], &progress);
    }
    if (!result.ok()) {
      // qemu-img can leave a partial image behind; it is ours only if the
      // path did not exist before the call.
      if (wasAbsent) failedQcow_ = targetQcows_[i];
      const std::string detail =
          stripLineEnds(result.stderrText.empty() ? result.stdoutText : result.stderrText);
      log_.error("qemu-img conversion failed for " + vmdkFiles_[i] + ": " + detail);
      throw V2vError("qemu-img conversion failed", "disk_convert", true);
    }
    createdQcows_.push_back(targetQcows_[i]);
  }
  stepConvertOk_ = true;
  log_.info("All disks converted.");
}

void Conversion::refreshPool() {
  log_.info("Step 6/" + std::to_string(totalSteps_) +
            ": Registering images with the storage pool...");
  if (!usedDefaultPool_) {
    log_.info("  Explicit output directory; no pool refresh needed.");
    return;
  }
  bool refreshed = false;
  {
    Spinner spinner("  refreshing the storage pool", 1);
    refreshed = libvirt_->refreshPool("default", &spinner);
  }
  if (refreshed) {
    log_.info("  'default' pool refreshed.");
  } else {
    log_.warn("Could not refresh the 'default' pool (images are still in place).");
  }
}

void Conversion::bootFix() {
  const std::string total = std::to_string(totalSteps_);
  if (firmware_ != "efi") {
    log_.info("Step 4/" + total + ": BIOS guest -- no UEFI boot fix needed.");
    stepBootfixOk_ = true;
    return;
  }
  log_.info("Step 4/" + total + ": Applying UEFI boot fix (libguestfs)...");
  BootFixResult result;
  {
    Spinner spinner("  applying boot fix", 1);
    result = bootFixer_->ensureEfiFallback(createdQcows_, &spinner);
  }
  switch (result.outcome) {
    case BootFixOutcome::kApplied:
      efiFixNote_ = result.note;
      if (!efiFixNote_.empty()) log_.info("  UEFI: " + efiFixNote_ + ".");
      stepBootfixOk_ = true;
      return;
    case BootFixOutcome::kNoEsp:
      log_.error("Firmware is EFI but no EFI System Partition was found on the");
      log_.error("converted disk(s); cannot guarantee boot. Refusing.");
      throw BootNotGuaranteedError("no ESP", "boot_fix", true);
    case BootFixOutcome::kAmbiguous:
      log_.error("The ESP has no clear bootloader to make bootable (none found,");
      log_.error("or several candidates). Refusing rather than ship a VM that");
      log_.error("may not boot. Inspect the guest's ESP and convert manually.");
      throw BootNotGuaranteedError("ambiguous ESP", "boot_fix", true);
    case BootFixOutcome::kError:
    default:
      // An outcome outside the enumeration is treated as a failed fix.
      if (!result.note.empty()) log_.error(result.note);
      log_.error("The UEFI boot fix failed. Refusing to continue.");
      throw V2vError("uefi fix failed", "boot_fix", true);
  }
}

}  // namespace tarvolin
