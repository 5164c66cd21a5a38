// The guest check (step 2, read-only) and --fix-guest (step 4, on the converted image).
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "run/pipeline_helpers.hpp"
#include "run/conversion.hpp"
#include "report/progress.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// The fixed flag outranks the level, so a blocker that --fix-guest handles is not labelled a
// blocker. reportGuestFindings draws the same line when it decides what stops the run.
std::string levelLabel(const GuestFinding& f) {
  if (f.fixed) return "[fixed by --fix-guest] ";
  return f.level == FindingLevel::kBlocker ? "[blocker] " : "[warning] ";
}

// What the plan changes, one operator line each.
std::vector<std::string> planLines(const GuestFixPlan& plan) {
  std::vector<std::string> lines;
  // Adding drivers already includes a rebuild, so the plain rebuild line appears only when no
  // driver is added.
  if (!plan.addDrivers.empty()) {
    lines.push_back("add " + joinSpace(plan.addDrivers) + " to the initramfs of kernel " +
                    plan.kernelVersion + " (" + plan.initramfsTool + ")");
  } else if (plan.rebuildInitramfs) {
    lines.push_back("rebuild the initramfs of kernel " + plan.kernelVersion + " (" +
                    plan.initramfsTool + ")");
  }
  // One line per change, not per file: a file with three changes gives three lines, each starting
  // with its path.
  for (const GuestFileChange& file : plan.files) {
    for (const std::string& change : file.changes) lines.push_back(file.path + ": " + change);
  }
  if (plan.moveLvmDevices) {
    lines.push_back("move the LVM devices file /etc/lvm/devices/system.devices aside");
  }
  for (const RegistryEdit& edit : plan.windows.edits) lines.push_back(edit.what);
  return lines;
}

// A source disk or extent that is there but neither a regular file nor a block device (a
// FIFO, a socket): qemu would wait on it for ever, so only the conversion may read such a
// source. Missing and unreadable files are step 2's blockers already.
std::optional<std::string> unopenableSource(const DiskFilePlan& plan) {
  namespace fs = std::filesystem;
  // status() follows links, so the target's type is what counts. A path that is missing or cannot
  // be queried is not odd here.
  const auto odd = [](const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::exists(st) && !fs::is_regular_file(st) && !fs::is_block_file(st);
  };
  // Stops at the first odd path, looking at each disk file before its extents; extents that name
  // no file are skipped.
  for (const VmdkFile& file : plan.disks) {
    if (odd(file.path)) return file.path;
    for (const VmdkExtent& extent : file.extents) {
      if (!extent.fileName.empty() && odd(vmdkExtentPath(file.path, extent))) {
        return vmdkExtentPath(file.path, extent);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Gathers what is known of the guest without changing it. An early return leaves the remaining
// fields as constructed. The reporting methods below go by the inspected field and do nothing
// unless it is set, so a check that could not run does not by itself stop a conversion.
GuestReadiness Conversion::checkGuestReadiness(const std::string& nicModel) {
  GuestReadiness readiness;
  if (options_.noGuestCheck) return readiness;
  if (!commandExists("guestfish")) {
    // Only a dry run mentions the missing tool here; checkTargets notes a blocker in the cases
    // where a later step cannot do without it.
    if (options_.dryRun) {
      log_.warn("Guest not checked: guestfish is not installed. Install libguestfs-tools to check "
                "whether the guest will boot on the new hardware.");
    }
    return readiness;
  }
  // This has to come before inspectGuest, which hands these same disks to the appliance.
  if (const std::optional<std::string> odd = unopenableSource(diskFiles_)) {
    log_.warn("Guest not checked: " + *odd + " is neither a regular file nor a block device.");
    return readiness;
  }
  GuestInspection inspection;
  {
    // The enclosing block destroys the spinner before any of the log lines below are written.
    Spinner spinner("  checking the guest (read-only, libguestfs)", 1);
    inspection = guestAccess_->inspectGuest(vmdkFiles_, "vmdk", options_.keepNicNames, &spinner);
  }
  if (inspection.timedOut) {
    readiness.timedOut = true;
    // Not read, and not to be tried again for --keep-nic-names: it would hang as long.
    readiness.network = inspection.network;
    const std::string limit = std::to_string(options_.guestCheckTimeoutSecs) + " s";
    log_.warn("Guest not checked: the libguestfs appliance did not start within " + limit +
              " (--guest-check-timeout) and was stopped. A host whose KVM accepts the appliance "
              "but never runs it (nested virtualization) does this; "
              "LIBGUESTFS_BACKEND_SETTINGS=force_tcg runs it without KVM.");
    // A timeout alone is only a warning. With --fix-guest it blocks, because mendGuest takes its
    // plan from this check and would have nothing to apply.
    if (options_.fixGuest) {
      noteBlocker("--fix-guest needs the guest check, whose appliance did not start within " +
                      limit + ". Re-run with a longer --guest-check-timeout, or without "
                      "--fix-guest.",
                  kExitFailure);
    }
    return readiness;
  }
  // ran and inspected differ: a launch that worked but found no guest sets the first and leaves
  // the second false.
  readiness.ran = true;
  readiness.inspected = inspection.inspected;
  // Copied before the return below, because mendGuest uses the network facts for the .link files
  // without asking whether a guest was inspected.
  readiness.network = inspection.network;
  if (!inspection.inspected) {
    log_.trace("Guest check: libguestfs found no Linux guest on the source disk(s).");
    return readiness;
  }
  if (inspection.windows) {
    checkWindowsGuest(*inspection.windows, nicModel, readiness);
    // The mounts are filled in after checkWindowsGuest has had the readiness object. mendGuest
    // mounts by fix.mounts, even when it has only .link files to write.
    readiness.check.facts.mounts = inspection.facts.mounts;
    readiness.check.fix.mounts = inspection.facts.mounts;
    return readiness;
  }
  readiness.check = checkGuest(
      inspection.facts, {diskBus_, nicModel, options_.virtio, options_.fixGuest});
  const GuestFacts& f = readiness.check.facts;
  const std::string initrd = f.kernel ? f.kernel->initrd : "";
  // Kernel and initramfs are both optional, so each value has a fallback text and the trace line
  // also works for a guest whose boot files were not found.
  log_.trace("Guest check: " + osDisplayName(f.os) + ", kernel " +
             (f.kernel ? f.kernel->version : std::string("not found")) + ", initramfs " +
             (initrd.empty() ? std::string("not found") : initrd) + ": " +
             std::to_string(f.initramfs ? f.initramfs->modules.size() : 0) + " modules; read " +
             joinSpace(f.filesRead) + ".");
  return readiness;
}

// Goes through the findings twice: first the warnings and the findings marked fixed, then the
// blockers that remain. A blocker is thus reported once, through noteBlocker, and not as a warning
// too.
void Conversion::reportGuestFindings() {
  if (!guest_.inspected) return;
  const GuestCheck& c = guest_.check;
  // For Windows the reason is a text that can be printed as it is; for Linux the sentence is built
  // around the missing driver.
  if (!c.nicReason.empty() && guest_.windows) {
    log_.info("  Guest: " + c.nicReason + ": the NIC model is " + nicModel_ + ".");
  } else if (!c.nicReason.empty()) {
    // The driver named is that of the model first wanted, virtio or e1000, while nicModel_ is the
    // model the VM gets.
    log_.info("  Guest kernel has no " + nicDriver(options_.virtio ? "virtio" : "e1000") +
              " driver: the NIC model is " + nicModel_ + ".");
  }
  for (const GuestFinding& f : c.findings) {
    if (f.level == FindingLevel::kBlocker && !f.fixed) continue;
    log_.warn("Guest: " + f.what + ": " + f.consequence + ".");
    log_.warn("  " + (f.fixed ? std::string("--fix-guest changes it.") : "Fix: " + f.fix));
  }
  for (const GuestFinding& f : c.findings) {
    if (f.level == FindingLevel::kBlocker && !f.fixed) {
      // These blockers carry their own exit code, apart from the kExitFailure used for missing
      // files or tools, so a caller can tell a doubtful boot from a failed check.
      noteBlocker(blockerText(f), kExitBootNotGuaranteed);
    }
  }
}

// Prints the facts, then the findings, then the plan. The plan is printed whether or not
// --fix-guest was given; only the heading changes from "will" to "would".
void Conversion::printGuestReadiness() {
  if (!guest_.inspected) return;
  const GuestCheck& c = guest_.check;
  log_.emit("");
  log_.emit("Guest readiness (read-only check of the source):");
  if (guest_.windows) {
    printWindowsReadiness();
  } else {
    printLinuxReadiness();
  }
  if (c.findings.empty()) {
    log_.emit("  Findings:     none");
  } else {
    log_.emit("  Findings:");
    for (const GuestFinding& finding : c.findings) {
      log_.emit("    - " + levelLabel(finding) + finding.what);
      log_.emit("      " + finding.consequence + "; " +
                (finding.fixed ? std::string("--fix-guest changes it") : "fix: " + finding.fix));
    }
  }
  // The plan is asked for its lines separately from the findings, so an empty plan simply leaves
  // the last section out.
  const std::vector<std::string> lines = planLines(c.fix);
  if (lines.empty()) return;
  log_.emit(options_.fixGuest ? "  --fix-guest will change:" : "  --fix-guest would change:");
  for (const std::string& line : lines) log_.emit("    - " + line);
}

void Conversion::printLinuxReadiness() {
  const GuestCheck& c = guest_.check;
  const GuestFacts& f = c.facts;
  log_.emit("  OS:           " + osDisplayName(f.os));
  log_.emit("  Kernel:       " + (f.kernel ? f.kernel->version : std::string("not found")));
  // The path comes from the kernel entry, so both parts must be present before the branches below
  // dereference them.
  if (!f.kernel || !f.initramfs) {
    log_.emit("  Initramfs:    not found");
  } else if (f.initramfs->status != InitramfsStatus::kRead) {
    log_.emit("  Initramfs:    " + f.kernel->initrd + " (not readable)");
  } else {
    log_.emit("  Initramfs:    " + f.kernel->initrd + " (" +
              std::to_string(f.initramfs->modules.size()) + " modules)");
  }
  // The verdict on the disk driver rests on the module list. Without a list that was read, an
  // empty missingDrivers proves nothing, so the line must say "not checked" and not "ready".
  const bool listed = f.initramfs && f.initramfs->status == InitramfsStatus::kRead;
  if (!listed) {
    log_.emit("  Disk driver:  " + diskBus_ + ": not checked");
  } else if (c.missingDrivers.empty()) {
    log_.emit("  Disk driver:  " + diskBus_ + ": ready (" + joinSpace(c.busDrivers) + ")");
  } else {
    log_.emit("  Disk driver:  " + diskBus_ + ": missing " + joinSpace(c.missingDrivers));
  }
  // Without the kernel's module list nothing is claimed. Otherwise the chosen model is ready, and
  // a non-empty nicReason is added to explain the choice.
  log_.emit("  NIC driver:   " + nicModel_ + ": " +
            (!f.kernelModules ? std::string("not checked")
                              : c.nicReason.empty() ? std::string("ready")
                                                    : "ready (" + c.nicReason + ")"));
}

std::optional<ReportGuest> Conversion::reportGuest() const {
  if (!guest_.inspected) return std::nullopt;
  // A real run reports what it changed, a dry run what it would change.
  std::vector<std::string> changes =
      options_.dryRun ? planLines(guest_.check.fix) : std::vector<std::string>{};
  // guestFix_.changes holds pairs, the change at an even index and its undo text right after it.
  // With two pairs, entries 0 and 2 are reported and 1 and 3 skipped.
  for (std::size_t i = 0; i < guestFix_.changes.size(); i += 2) {
    changes.push_back(guestFix_.changes[i]);
  }
  return tarvolin::reportGuest(guest_.check, diskBus_, nicModel_, std::move(changes));
}

// Changes the converted images in createdQcows_, never the source disks. It settles the plan and
// links, writes them in one fixGuest call, verifies a rebuilt initramfs, and only then records
// changes and links in the result, so a failure throws before anything is reported as done.
GuestFixDone Conversion::mendGuest() {
  GuestFixDone done;
  // Without --fix-guest the launch writes the .link files only, mounted as the check was.
  GuestFixPlan plan;
  plan.mounts = guest_.check.fix.mounts;
  if (options_.fixGuest) plan = guest_.check.fix;
  std::vector<NicLink> links;
  if (options_.keepNicNames) {
    log_.info("  Keeping the guest's NIC names (--keep-nic-names, libguestfs)...");
  }
  // Unknown network facts, or none that yield links, mean that no .link file is written; neither
  // is an error.
  if (guest_.network) links = nicLinksFor(*guest_.network).value_or(std::vector<NicLink>{});
  if (plan.empty() && links.empty()) {
    if (options_.fixGuest) log_.info("  The guest needs no change (--fix-guest).");
    return done;
  }
  if (!plan.empty()) log_.info("  Mending the guest (--fix-guest, libguestfs)...");
  GuestFixWrite written;
  try {
    Spinner spinner("  writing into the converted guest", 1);
    written = guestAccess_->fixGuest(createdQcows_, plan, links, &spinner);
  } catch (const V2vError& e) {
    log_.error("libguestfs failed to change the converted guest:");
    errorLines(log_, e.what());
    throw V2vError("guest fix failed", "boot_fix", true);
  }
  // A rebuild that ended without an error is not taken as proof: the new module list must show the
  // added drivers.
  if (written.rebuilt) {
    std::vector<std::string> still;
    for (const std::string& driver : plan.addDrivers) {
      // A driver built into the kernel never appears as a module, so it is not counted as lacking.
      // If virtio_pci is built in and virtio_blk is not, only virtio_blk has to be in the list.
      if (written.rebuilt->modules.count(driver) == 0 &&
          guest_.check.facts.builtin.count(driver) == 0) {
        still.push_back(driver);
      }
    }
    // A listing that could not be read fails as well, since it cannot show that the drivers are
    // there.
    if (written.rebuilt->status != InitramfsStatus::kRead || !still.empty()) {
      log_.error("The rebuilt initramfs " + plan.initrd + " still lacks " +
                 (still.empty() ? std::string("a readable listing") : joinSpace(still)) + ".");
      throw V2vError("guest fix failed", "boot_fix", true);
    }
  }
  for (const NicLink& link : links) {
    log_.info("  NIC names: wrote " + link.path + " (" + link.name + " for " + link.mac + ").");
  }
  done.links = links;
  if (plan.rebuildInitramfs) {
    const std::string what =
        plan.addDrivers.empty() ? "rebuilt" : "added " + joinSpace(plan.addDrivers);
    // From here on each change is pushed together with exactly one undo text. The loop at the end
    // and reportGuest step by two, so an entry without its partner would shift all that follow.
    done.changes.push_back("Initramfs of kernel " + plan.kernelVersion + ": " + what + " (" +
                           plan.initramfsTool + ").");
    done.changes.push_back(
        plan.initramfsTool == "dracut"
            ? std::string("Undo: delete ") + kDracutDropIn + ", then rebuild the initramfs."
            : std::string("Undo: remove the tarvolin-v2v comment and the drivers below it from ") +
                  "/etc/initramfs-tools/modules, then rebuild the initramfs.");
  }
  const std::string orig = plan.systemHive + kOrigSuffix;
  // Each edit gets its own pair, yet all name the same saved hive: moving that back reverts the
  // other registry edits too, while edit.undo reverts just the one.
  for (const RegistryEdit& edit : plan.windows.edits) {
    done.changes.push_back(edit.what + " (the old hive is kept as " + orig + ").");
    done.changes.push_back("Undo: " + edit.undo + ", or move " + orig + " back over " +
                           plan.systemHive + ".");
  }
  // Here a file gives one pair with its changes joined, unlike planLines, because one saved copy
  // undoes them all.
  for (const GuestFileChange& file : plan.files) {
    done.changes.push_back(file.path + ": " + joinComma(file.changes) + " (the old file is kept as " +
                           file.path + kOrigSuffix + ").");
    done.changes.push_back("Undo: move " + file.path + kOrigSuffix + " back over " + file.path + ".");
  }
  if (plan.moveLvmDevices) {
    done.changes.push_back(
        std::string("LVM devices file /etc/lvm/devices/system.devices moved to ") +
        "/etc/lvm/devices/system.devices" + kOrigSuffix + ".");
    done.changes.push_back(
        "Undo: move it back (then the volume group needs the new disk: vgimportdevices).");
  }
  // Logs only the changes; the undo texts stay in the returned list for the caller.
  for (std::size_t i = 0; i < done.changes.size(); i += 2) {
    log_.info("  Guest: " + done.changes[i]);
  }
  return done;
}

}  // namespace tarvolin
