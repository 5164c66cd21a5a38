// Steps 3, 4 and 6 of a real run: convert the disks, fix UEFI boot, refresh the pool.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "run/pipeline_helpers.hpp"
#include "run/conversion.hpp"
#include "report/progress.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// True only when the path, or a link by that name, is known not to exist; a
// query that fails for another reason answers false.
bool knownAbsent(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

// A regular file (not a link) of size 0.
bool isEmptyFile(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() != std::filesystem::file_type::regular) return false;
  return std::filesystem::file_size(path, ec) == 0 && !ec;
}

enum class Claim {
  kTaken,    // something is there already
  kCreated,  // this call created the empty file
  kUnknown,  // not created, for another reason; left to qemu-img to report
  kAbsent,   // not created, and the path is known to be free
};

// Creates `path` exclusively (a link there counts as taken), so that of two runs that
// planned one image only one converts it.
Claim claimTarget(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return Claim::kCreated;
  }
  if (errno == EEXIST) return Claim::kTaken;
  return knownAbsent(path) ? Claim::kAbsent : Claim::kUnknown;
}

std::uintmax_t fileBytes(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

void Conversion::convertDisks() {
  log_.info("Step 3/" + std::to_string(totalSteps_) + ": Converting " +
            std::to_string(vmdkFiles_.size()) + " disk(s) to qcow2...");
  for (std::size_t i = 0; i < vmdkFiles_.size(); ++i) {
    log_.info("  " + targetDevs_[i] + ": " + sourcePath(vmdkFiles_[i]));
    log_.info("         -> " + targetQcows_[i]);
    const Claim claim = claimTarget(targetQcows_[i]);
    // Whatever qemu-img leaves there is ours only when the path was free before.
    const bool wasAbsent = claim == Claim::kCreated || claim == Claim::kAbsent;
    if (claim == Claim::kTaken) {
      // Another run planned the same image and got there first: its file is not ours
      // to convert over, nor to delete.
      errorLines(log_, imageExistsText(targetQcows_[i]));
      throw V2vError("target image exists", "disk_convert", true);
    }
    CommandResult result;
    {
      QemuImgProgress progress("  " + targetDevs_[i], 1);
      result = diskConverter_->convert(vmdkFiles_[i], targetQcows_[i], &progress);
    }
    if (!result.ok()) {
      // qemu-img can leave a partial image behind; it is ours only if the
      // path did not exist before the call. The empty file of the claim alone
      // goes without a word: nothing was converted into it.
      if (wasAbsent && isEmptyFile(targetQcows_[i])) {
        std::error_code ec;
        std::filesystem::remove(targetQcows_[i], ec);
      } else if (wasAbsent) {
        writes_.failedImage = targetQcows_[i];
        writes_.failedBytes = fileBytes(targetQcows_[i]);
      }
      const std::string detail =
          withoutLineEnds(result.stderrText.empty() ? result.stdoutText : result.stderrText);
      log_.error("qemu-img conversion failed for " + sourcePath(vmdkFiles_[i]) + ": " + detail);
      if (sourceMirror_->linkLost()) {
        log_.error("The link to " + place_.display + " stopped answering while its disks were read.");
      }
      throw V2vError("qemu-img conversion failed", "disk_convert", true);
    }
    createdQcows_.push_back(targetQcows_[i]);
    writes_.bytes.push_back(fileBytes(targetQcows_[i]));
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

GuestFixDone Conversion::changeGuest() {
  // After the check, one writing launch does both the fix and the .link files.
  if (guest_.inspected && (options_.fixGuest || guest_.network)) return mendGuest();
  if (options_.fixGuest) {
    log_.warn("--fix-guest: the check found no Linux guest on the source; nothing was changed.");
  }
  GuestFixDone done;
  if (!options_.keepNicNames) return done;
  if (!guest_.network) {
    done.links = keepNicNames();
    return done;
  }
  // The check could not read the guest: say why nothing is written, without a second try.
  log_.info("  Keeping the guest's NIC names (--keep-nic-names, libguestfs)...");
  nicLinksFor(*guest_.network);
  return done;
}

void Conversion::bootFix() {
  const std::string total = std::to_string(totalSteps_);
  if (firmware_ != "efi") {
    log_.info("Step 4/" + total + ": BIOS guest -- no UEFI boot fix needed.");
  } else {
    log_.info("Step 4/" + total + ": Applying UEFI boot fix (libguestfs)...");
    efiFixNote_ = fixUefiBoot();
    if (!efiFixNote_.empty()) log_.info("  UEFI: " + efiFixNote_ + ".");
  }
  guestFix_ = changeGuest();
  stepBootfixOk_ = true;
}

std::string Conversion::fixUefiBoot() {
  BootFixResult result;
  {
    Spinner spinner("  applying boot fix", 1);
    result = bootFixer_->ensureEfiFallback(createdQcows_, &spinner);
  }
  switch (result.outcome) {
    case BootFixOutcome::kApplied:
      return result.note;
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
