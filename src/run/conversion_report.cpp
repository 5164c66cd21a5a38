// Operator reports: the dry-run summary, the confirmation prompt and the final summary.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "run/nic_plan.hpp"
#include "run/pipeline_helpers.hpp"
#include "run/conversion.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {

// Prints the plan the earlier steps left in the members, then turns dryIssues_ into the exit code:
// kExitSuccess when it is empty, kExitFailure when it holds even one entry. The members are only
// read here, so every step that fills them must have run before.
int Conversion::dryRunSummary() {
  const std::string total = std::to_string(totalSteps_);
  log_.info("Step " + total + "/" + total + ": Preparing the dry-run summary...");
  // The links a real run would write; read here, as the dry run has no step 4.
  // The check of step 2 read them already when it ran.
  std::optional<std::vector<NicLink>> nicLinks;
  // nicLinks ends up in one of three states: no value when the guest was not read, an empty list
  // when no link is needed, or the links themselves. A network configuration already in guest_ is
  // reused, which spares a second launch.
  if (guest_.network) {
    nicLinks = nicLinksFor(*guest_.network);
  } else if (options_.keepNicNames && commandExists("guestfish")) {
    log_.info("  Reading the source guest read-only (--keep-nic-names, libguestfs)...");
    // The format is given as vmdk because a dry run has no converted images: the source disks are
    // what gets opened.
    nicLinks = planGuestNicLinks(vmdkFiles_, "vmdk");
  }
  log_.emit("");
  log_.emit("=== DRY RUN SUMMARY ===");
  log_.emit("VM name:        " + vmName_);
  log_.emit("Source:         " + sourceType_ + " (" + place_.display + ")");
  log_.emit("CPUs / Memory:  " + std::to_string(numCpus_) + " / " + std::to_string(memSizeMb_) +
            " MB");
  const CpuTopology& cpu = nicPlan_.cpu;
  // Sockets 0 means no layout was chosen, and the line is left out. With sockets 2 and cores 4 it
  // reads "2 socket(s) x 4 core(s) x 1 thread", 8 vCPUs in all.
  if (cpu.sockets > 0) {
    log_.emit("CPU layout:     " + std::to_string(cpu.sockets) + " socket(s) x " +
              std::to_string(cpu.cores) + " core(s) x 1 thread");
  }
  log_.emit("Firmware:       " + firmware_ + (firmware_ == "efi" ? " (OVMF, Secure Boot off)" : ""));
  log_.emit("Storage / Net:  " + diskBus_ + " / " + nicModel_);
  // The 16 spaces match the width of the label "Storage / Net:  ", so the note stands under the
  // values.
  if (legacyWindows_) log_.emit(std::string(16, ' ') + "(IDE: pre-Windows-8 guest)");
  log_.emit("Clock:          " + clockOffset_);
  log_.emit("Output dir:     " + outputDir_);
  log_.emit("");
  log_.emit("Disks that would be converted:");
  // targetQcows_ and targetDevs_ are indexed by the position in vmdkFiles_ with no bounds check,
  // so both must hold at least one entry per source disk, in the same order.
  for (std::size_t i = 0; i < vmdkFiles_.size(); ++i) {
    log_.emit("  " + vmdkFiles_[i]);
    log_.emit("        -> " + targetQcows_[i] + "  (" + targetDevs_[i] + ")");
  }
  log_.emit("");
  log_.emit("NICs that would be defined:");
  const NicPlan& plan = nicPlan_;
  for (std::size_t i = 0; i < plan.nics.size(); ++i) {
    // The plan can hold more NICs than the VMX described. With an empty source list and one
    // planned NIC, index 0 is already past the end and prints as "new NIC".
    const std::string source = i < plan.source.size() ? plan.source[i].key : "new NIC";
    const std::string mac = plan.nics[i].mac.empty() ? "from libvirt" : plan.nics[i].mac;
    log_.emit("  " + source + ": MAC " + mac + " -> " + nicPlace(plan.nics[i]));
  }
  if (firmware_ == "efi") {
    log_.emit("");
    log_.emit("UEFI boot fix would run (libguestfs): ensure \\EFI\\BOOT\\BOOTX64.EFI exists.");
  }
  printGuestReadiness();
  if (options_.keepNicNames) {
    log_.emit("");
    // The first test guards the dereference in the second; a missing value and an empty list both
    // end in the "nothing would be written" line.
    if (nicLinks && !nicLinks->empty()) {
      log_.emit("NIC names would be kept (--keep-nic-names); files written into the guest:");
      for (const NicLink& link : *nicLinks) {
        log_.emit("  " + link.path + "  (" + link.name + " for " + link.mac + ")");
      }
    } else {
      log_.emit("NIC names (--keep-nic-names): nothing would be written into the guest.");
    }
  }
  if (dryIssues_.empty()) {
    log_.emit("");
    log_.emit("(Dry run. No changes made. A real run would proceed.)");
    return kExitSuccess;
  }
  log_.emit("");
  log_.emit("Issues -- a real run would FAIL:");
  for (const std::string& issue : dryIssues_) {
    bool first = true;
    // An issue may span lines, and only its first gets the bullet. "A\nB" prints as "  - A" and
    // then "    B", so the two still read as one issue.
    for (const std::string& line : splitLinesKeepEmpty(issue)) {
      log_.emit((first ? "  - " : "    ") + line);
      first = false;
    }
  }
  log_.emit("");
  log_.emit("(Dry run. A real run would FAIL for the reason(s) above.)");
  return kExitFailure;
}

// Returns only when --yes style consent (assumeYes) is set or the answer is exactly "yes"; in
// every other case it leaves by an exception. The caller can therefore start converting as soon as
// this returns.
void Conversion::confirmOrAbort() {
  if (options_.assumeYes) return;
  log_.emit("");
  log_.emit("About to convert '" + place_.display + "' into Tarvolin VM '" + vmName_ + "':");
  log_.emit("  - Convert " + std::to_string(vmdkFiles_.size()) + " disk(s) to qcow2 in " +
            outputDir_);
  log_.emit("  - Hardware: " + diskBus_ + " storage, " + nicModel_ + " network");
  if (firmware_ == "efi") {
    log_.emit("  - Apply the UEFI fallback-bootloader fix as needed (libguestfs)");
  }
  if (options_.keepNicNames) {
    log_.emit("  - Keep the NIC names the guest's network configuration uses (libguestfs)");
  }
  // The option alone is not enough: with an empty fix plan there is nothing to announce.
  if (options_.fixGuest && !guest_.check.fix.empty()) {
    log_.emit("  - Mend the converted guest for the new hardware (--fix-guest, libguestfs)");
  }
  log_.emit("  - Define the VM in Tarvolin (you can then start it)");
  log_.emit("");
  // Written straight to std::cout so that the answer can be typed on the same line; the flush
  // makes the prompt visible before getline blocks.
  std::cout << "Proceed? (yes/no): " << std::flush;
  std::string answer;
  // At end of input, as with a closed stdin, answer stays empty and counts as a refusal. So do "y"
  // and "YES", since the comparison below is exact.
  std::getline(std::cin, answer);
  // Logged before the signal check, so the answer is on record even when the run stops there.
  log_.info("User confirmation response: " + answer);
  // The wait is not cut short by a signal, but one that came before or during it stops
  // the run now, before anything is converted.
  checkSignal();
  if (answer == "yes") return;
  log_.info("Aborted by user.");
  // The run record names the step that did not complete: the conversion.
  throw V2vError("aborted by user", "disk_convert", true);
}

// Changes nothing: it words the final report from what the run decided and did. The advice depends
// on the options, the guest family and the links written, so a new hardware choice needs its line
// in both the changes and the next steps.
void Conversion::summarize() {
  const std::string rule(57, '=');
  const bool windows = osFamily_ == "windows";
  const bool efi = firmware_ == "efi";
  log_.info("Step 7/" + std::to_string(totalSteps_) + ": Preparing the conversion summary...");
  log_.info("");
  log_.info(rule);
  log_.info(" Conversion complete: " + vmName_);
  log_.info(rule);
  log_.info("");
  log_.info("What we changed (for boot compatibility):");
  // The order of the branches matters: --virtio wins over the old-Windows case, and only the
  // default SATA case words the NIC reason itself.
  if (options_.virtio) {
    log_.info("  - Storage and network set to virtio (--virtio).");
  } else if (legacyWindows_) {
    log_.info("  - Storage set to IDE and network to e1000. This guest is from the");
    log_.info("    pre-Windows-8 era, which boots most reliably on IDE under KVM");
    log_.info("    (older Windows has no AHCI driver; Vista/7/2008 risk a stop error");
    log_.info("    on AHCI without a registry change we deliberately don't make).");
  } else if (!guest_.check.nicReason.empty()) {
    log_.info("  - Storage set to SATA and network to " + nicModel_ + " (" +
              guest_.check.nicReason + ").");
  } else {
    log_.info("  - Storage set to SATA and network to e1000 (default, for guaranteed boot).");
  }
  // The first two branches above leave out the NIC reason, so it is added here with the model in
  // use. The SATA branch has printed it already, and this condition keeps it from appearing twice.
  if ((options_.virtio || legacyWindows_) && !guest_.check.nicReason.empty()) {
    log_.info("  - Network set to " + nicModel_ + " (" + guest_.check.nicReason + ").");
  }
  log_.info("  - Hardware clock set to '" + clockOffset_ + "' (correct for " + osFamily_ +
            " guests).");
  if (efi) {
    log_.info("  - Firmware: UEFI (OVMF), Secure Boot disabled.");
    if (!efiFixNote_.empty()) log_.info("  - UEFI boot: " + efiFixNote_ + ".");
  } else {
    log_.info("  - Firmware: BIOS.");
  }
  for (const NicLink& link : guestFix_.links) {
    log_.info("  - NIC name " + link.name + " kept for " + link.mac + ": " + link.path + ".");
  }
  // Each change, then how to undo it.
  for (std::size_t i = 0; i < guestFix_.changes.size(); ++i) {
    // Even entries are changes and odd ones their undo lines: index 0 gets a bullet, 1 an indent,
    // 2 the next bullet. Each change must therefore add exactly two entries, or every later line
    // gets the wrong prefix.
    log_.info((i % 2 == 0 ? "  - " : "    ") + guestFix_.changes[i]);
  }
  log_.info("  - Display: standard VGA with a VNC console (compatible default).");
  log_.info("");
  log_.info("Recommended next steps:");
  log_.info("  - Review the VM, then start it:  virsh start " + vmName_);
  if (windows) {
    log_.info("  - Network: the new NIC is a different model than VMware's, so Windows");
    log_.info("    keeps a hidden 'ghost' adapter holding the old IP. Expect to reassign");
    log_.info("    networking once after first boot.");
    log_.info("  - Activation: the hardware change can prompt Windows/Office to");
    log_.info("    reactivate.");
  } else if (!guestFix_.links.empty()) {
    // Chosen by the links really written, not by the option: a Linux guest for which no link was
    // written gets the renaming advice below.
    log_.info("  - Network: the NIC(s) above keep their VMware names, so the guest's network");
    log_.info("    configuration applies unchanged. Deleting those .link files in the guest");
    log_.info("    lets udev name the NICs again.");
  } else {
    log_.info("  - Network: the new NIC is a different model than VMware's, so the kernel");
    log_.info("    sees a new interface and may rename it (the old connection profile");
    log_.info("    won't apply). Expect to set networking once after first boot.");
  }
  // A guest already on virtio has nothing to move to, so it gets no performance advice.
  if (!options_.virtio) {
    if (legacyWindows_) {
      log_.info("  - This is a pre-Windows-8 guest on IDE; virtio and SATA aren't");
      log_.info("    practical for it without driver work, so IDE is the right long-term");
      log_.info("    choice -- no performance migration is recommended.");
    } else {
      log_.info("  - Performance: this VM uses SATA + e1000 for a guaranteed boot. For");
      log_.info("    better I/O, move it to virtio once the guest supports it:");
      if (windows) {
        log_.info("      Windows: install the virtio-win drivers, then change the disk");
        log_.info("               bus to virtio and the NIC to virtio.");
      } else {
        log_.info("      Linux:   ensure virtio modules are in the initramfs");
        log_.info("               (e.g. 'dracut --regenerate-all --force'), then change");
        log_.info("               the disk bus to virtio and the NIC to virtio.");
      }
    }
  }
  log_.info("");
  // runLogActive_ is empty when openRunLog could not create the folder or the file; the
  // placeholder then takes the path's place.
  log_.info("Full log: " + (runLogActive_.empty() ? std::string("<run log unavailable>")
                                                  : runLogActive_));
}

}  // namespace tarvolin
