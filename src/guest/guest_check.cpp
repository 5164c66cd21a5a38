// The findings of the guest check and what --fix-guest changes.
#include "guest/guest_check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace tarvolin {
namespace {

// Guest values go into guestfish scripts and the guest's own commands: only plain names.
bool isPlainValue(const std::string& s) {
  // An empty string is refused too, so a kernel entry without an initrd path fails this test and
  // no rebuild is planned for it.
  if (s.empty() || s.size() > 200) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '+' || c == '~' || c == '/';
    if (!ok) return false;
  }
  // Dots and slashes are allowed one by one, so parent steps need their own test:
  // "/boot/initrd.img-6.1" passes, "/boot/../etc/x" does not.
  return s.find("..") == std::string::npos;
}

// Looser than the 8-4-4-4-12 form on purpose of use: hex digits and dashes in any layout pass, so
// a short FAT id such as "1A2B-3C4D" is accepted. What matters to planFileChanges is that the
// value holds no quote, space or newline that would break the line it is written into.
bool isUuid(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// False both when the module is absent and when the set itself is unknown. A caller that must tell
// the two apart has to test the optional first, as chooseNicModel and checkGuest do.
bool has(const std::optional<std::set<std::string>>& modules, const std::string& name) {
  return modules && modules->count(name) != 0;
}

// The default advice for a bound name. checkBoundNames replaces it when --fix-guest is given but
// no usable UUID is known, since repeating the option would not help then.
const char kFixNames[] =
    "Re-run with --fix-guest to change it to UUID=, or use UUID= in the guest before migrating.";

// Compares the drivers the new disk bus needs with what the initramfs and the kernel hold. When
// there is nothing to compare (no kernel, no initramfs, or one that was not listed) it adds a
// warning and returns with missingDrivers empty, so an unknown state neither becomes a blocker nor
// plans added drivers. check.busDrivers must be filled before the call.
void checkInitramfs(const GuestFacts& facts, const GuestCheckInput& input, GuestCheck& check) {
  const std::string drivers = joinSpace(check.busDrivers);
  const std::string notChecked = "whether the migrated VM finds its root disk was not checked";
  const std::string checkByHand =
      "check that the guest's initramfs holds " + drivers + " before migrating";
  if (!facts.kernel) {
    check.findings.push_back(guestFinding(FindingLevel::kWarning,
                                     "No default kernel found in the guest's /boot", notChecked,
                                     checkByHand));
    return;
  }
  const BootEntry& kernel = *facts.kernel;
  if (!facts.initramfs) {
    check.findings.push_back(guestFinding(FindingLevel::kWarning,
                                     "No initramfs found for kernel " + kernel.version,
                                     notChecked, checkByHand));
    return;
  }
  if (facts.initramfs->status == InitramfsStatus::kTooLarge) {
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning,
        "The guest's initramfs " + kernel.initrd + " is larger than this tool lists", notChecked,
        checkByHand));
    return;
  }
  // After this test the module list can be relied on as the result of a completed read; without
  // it, an empty list from a failed read would report every driver that is not built in as
  // missing.
  if (facts.initramfs->status != InitramfsStatus::kRead) {
    check.findings.push_back(guestFinding(FindingLevel::kWarning,
                                     "The guest's initramfs " + kernel.initrd +
                                         " could not be listed (not a cpio archive this tool reads)",
                                     notChecked, checkByHand));
    return;
  }
  // A driver built into the kernel needs no module in the initramfs, so either place will do. For
  // "sata" the list is ahci and sd_mod: with sd_mod built in and ahci in neither place, only ahci
  // is recorded as missing.
  for (const std::string& driver : check.busDrivers) {
    if (facts.initramfs->modules.count(driver) == 0 && facts.builtin.count(driver) == 0) {
      check.missingDrivers.push_back(driver);
    }
  }
  if (check.missingDrivers.empty()) return;
  GuestFinding f = guestFinding(FindingLevel::kBlocker,
                           "The guest's initramfs " + kernel.initrd + " has no driver for the " +
                               input.diskBus + " disk bus (" + joinSpace(check.missingDrivers) + ")",
                           "the migrated VM will not find its root disk",
                           "Re-run with --fix-guest to add the driver(s) to the converted disk's "
                           "initramfs.");
  // The plan is made either way: a dry run without --fix-guest says what it would change.
  if (!facts.initramfsTool.empty() && isPlainValue(kernel.version) && isPlainValue(kernel.initrd)) {
    // The finding counts as fixed only when the option is given, while the plan below is filled in
    // both cases. So a filled plan does not by itself mean that the finding is settled.
    f.fixed = input.fixGuest;
    check.fix.addDrivers = check.missingDrivers;
    check.fix.rebuildInitramfs = true;
  } else if (input.fixGuest) {
    check.findings.push_back(guestFinding(
        FindingLevel::kBlocker,
        "--fix-guest cannot rebuild the guest's initramfs: the guest has neither dracut nor "
        "update-initramfs",
        "the driver(s) cannot be added",
        "Add the driver(s) " + joinSpace(check.missingDrivers) +
            " to the guest's initramfs before migrating."));
  }
  // The vector stores a copy, so `fixed` has to be set before this point.
  check.findings.push_back(f);
}

// Adds one finding for each bound name, so a device named in both fstab and crypttab is reported
// twice. The level follows neededAtBoot alone; whether a UUID is known changes only `fixed` and
// the advice.
void checkBoundNames(const GuestFacts& facts, const GuestCheckInput& input, GuestCheck& check) {
  for (const BoundName& n : facts.boundNames) {
    // Root is tested first because root entries also have neededAtBoot set; in the other order
    // they would get the emergency mode text.
    const std::string consequence =
        n.root ? "the migrated VM will not find its root disk"
               : n.neededAtBoot ? "the migrated VM will not boot (it stops in emergency mode)"
                                : "it will not be found (the boot waits for it, then goes on)";
    GuestFinding f = guestFinding(n.neededAtBoot ? FindingLevel::kBlocker : FindingLevel::kWarning,
                             n.file + " names " + n.device + " for " + n.use +
                                 ", a name bound to the VMware hardware that will not exist on "
                                 "the new one",
                             consequence, kFixNames);
    const auto uuid = facts.uuids.find(n.device);
    // The same two conditions decide in planFileChanges whether a name is replaced. Keep them
    // alike, or a finding could be marked as fixed with no change planned for it.
    const bool known = uuid != facts.uuids.end() && isUuid(uuid->second);
    if (known) {
      f.fixed = input.fixGuest;
    } else if (input.fixGuest) {
      f.fix = "--fix-guest cannot tell which file system it is (it only can on a VM with one "
              "disk): use UUID= in the guest before migrating.";
    }
    check.findings.push_back(f);
  }
}

// A devices file with hardware ids is a blocker, one without them a warning. Both lead to the same
// plan, which is to move the file aside.
void checkLvm(const GuestFacts& facts, const GuestCheckInput& input, GuestCheck& check) {
  if (!facts.lvm.listsDevices) return;
  const bool inInitramfs = facts.initramfs && facts.initramfs->holdsLvmDevicesFile;
  GuestFinding f = guestFinding(
      facts.lvm.hardwareIds ? FindingLevel::kBlocker : FindingLevel::kWarning,
      std::string("LVM's devices file /etc/lvm/devices/system.devices lists the guest's disks") +
          (facts.lvm.hardwareIds ? " by their VMware hardware ids" : ""),
      facts.lvm.hardwareIds ? "LVM will not use the new disk, so its volume groups do not activate"
                            : "LVM uses only the devices it lists",
      "Re-run with --fix-guest to move it aside (LVM then scans every device), or remove it "
      "in the guest before migrating.");
  // facts.kernel has to be tested before its fields are read, and checkGuest later relies on it
  // having a value whenever a rebuild is planned.
  const bool canRebuild = !facts.initramfsTool.empty() && facts.kernel &&
                          isPlainValue(facts.kernel->version) && isPlainValue(facts.kernel->initrd);
  // If the initramfs holds a copy of the devices file, moving the one on the disk leaves that copy
  // in place. The move is therefore planned only when there is no such copy or the initramfs can
  // be rebuilt along with it.
  if (!inInitramfs || canRebuild) {
    f.fixed = input.fixGuest;
    check.fix.moveLvmDevices = true;
    // This can ask for a rebuild with no driver to add, so addDrivers may be empty while
    // rebuildInitramfs is true.
    if (inInitramfs) check.fix.rebuildInitramfs = true;
  }
  check.findings.push_back(f);
}

// Works out the new text of each file that was read, replacing every bound name with a known UUID.
// Nothing is written here; the result goes into the plan.
void planFileChanges(const GuestFacts& facts, GuestCheck& check) {
  for (const GuestTextFile& file : facts.texts) {
    // This file lists modules, not devices. It is among the texts only as the base for
    // initramfsModules, which checkGuest builds.
    if (file.path == "/etc/initramfs-tools/modules") continue;
    // Starts from the text as read and gathers the replacements of all names, so one file yields a
    // single change with its final content.
    GuestFileChange change{file.path, file.text, {}};
    for (const BoundName& n : facts.boundNames) {
      const auto uuid = facts.uuids.find(n.device);
      if (uuid == facts.uuids.end() || !isUuid(uuid->second)) continue;
      const std::string next = replaceDeviceName(change.text, n.device, "UUID=" + uuid->second);
      // boundNames can hold the same device twice, for example from fstab and from the command
      // line. The second pass finds nothing left to replace, so the change is listed once.
      if (next == change.text) continue;
      change.text = next;
      change.changes.push_back(n.device + " -> UUID=" + uuid->second);
    }
    if (!change.changes.empty()) check.fix.files.push_back(change);
  }
}

}  // namespace

GuestFinding guestFinding(FindingLevel level, std::string what, std::string consequence,
                          std::string fix) {
  GuestFinding f;
  f.level = level;
  f.what = std::move(what);
  f.consequence = std::move(consequence);
  f.fix = std::move(fix);
  return f;
}

std::string blockerText(const GuestFinding& f) {
  // The consequence gets its full stop here and should come without one, while the fix text is
  // used as it stands.
  return f.what + ": " + f.consequence + ".\n" + f.fix;
}

std::vector<std::string> busDrivers(const std::string& bus) {
  if (bus == "virtio") return {"virtio_blk", "virtio_pci"};
  if (bus == "ide") return {"ata_piix", "sd_mod"};
  // Any bus other than "virtio" and "ide" gets the SATA drivers.
  return {"ahci", "sd_mod"};
}

std::string nicDriver(const std::string& model) {
  // Only virtio has a module name that differs from the model; e1000 and e1000e are used
  // unchanged.
  return model == "virtio" ? "virtio_net" : model;
}

std::string chooseNicModel(const std::string& chosen, bool virtio,
                           const std::optional<std::set<std::string>>& kernelModules) {
  // With an unknown module set there is no ground for a change, so the chosen model stays.
  if (!kernelModules || has(kernelModules, nicDriver(chosen))) return chosen;
  // The order is the preference. If "e1000" was chosen and the kernel has only e1000e and
  // virtio_net, the answer is "e1000e"; with virtio_net alone it is "virtio", provided the caller
  // allows it.
  std::vector<std::string> order{"e1000e", "e1000"};
  if (virtio) order.push_back("virtio");
  for (const std::string& model : order) {
    if (has(kernelModules, nicDriver(model))) return model;
  }
  // Nothing fits, so the model comes back unchanged. checkGuest tells this case from a good choice
  // by looking for the driver again.
  return chosen;
}

// Runs the checks in turn, each adding to the findings and the plan, and then completes the plan.
// The rebuild details come last because both checkInitramfs and checkLvm can ask for a rebuild.
GuestCheck checkGuest(const GuestFacts& facts, const GuestCheckInput& input) {
  GuestCheck check;
  check.facts = facts;
  check.busDrivers = busDrivers(input.diskBus);
  check.nicModel = chooseNicModel(input.nicModel, input.virtio, facts.kernelModules);
  if (check.nicModel != input.nicModel) {
    check.nicReason = "the guest kernel has no " + nicDriver(input.nicModel) + " driver";
  } else if (facts.kernelModules && !has(facts.kernelModules, nicDriver(input.nicModel))) {
    // The kernel can be read here because readGuestFacts fills kernelModules only after it has
    // found one.
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning,
        "The guest kernel " + facts.kernel->version + " has no driver for " + input.nicModel +
            ", e1000e or e1000",
        "the migrated VM will have no network",
        "install a kernel with the e1000e driver in the guest before migrating"));
  }
  checkInitramfs(facts, input, check);
  checkBoundNames(facts, input, check);
  checkLvm(facts, input, check);
  if (facts.vmwareToolsTarball) {
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning, "VMware Tools are installed from VMware's tarball",
        "their services look for VMware hardware and may fail or slow the boot",
        "remove them with vmware-uninstall-tools.pl (open-vm-tools is harmless)"));
  }
  if (facts.cloudInit) {
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning, "cloud-init is installed and enabled",
        "it may treat the migrated VM as a new instance (new host keys, network, users)",
        "create /etc/cloud/cloud-init.disabled in the guest if that is not wanted"));
  }
  check.fix.mounts = facts.mounts;
  planFileChanges(facts, check);
  // Both places that set this flag have tested facts.kernel first, so it has a value below.
  if (check.fix.rebuildInitramfs) {
    check.fix.initramfsTool = facts.initramfsTool;
    check.fix.kernelVersion = facts.kernel->version;
    check.fix.initrd = facts.kernel->initrd;
    // Only initramfs-tools has its modules file rewritten, and only if there are drivers to add; a
    // rebuild for the LVM file alone leaves it as it is.
    if (facts.initramfsTool == "initramfs-tools" && !check.fix.addDrivers.empty()) {
      // Stays empty when the guest's file was not read, and the new text then begins with the
      // marker line.
      std::string current;
      for (const GuestTextFile& file : facts.texts) {
        if (file.path == "/etc/initramfs-tools/modules") current = file.text;
      }
      check.fix.initramfsModules = initramfsToolsModulesText(current, check.fix.addDrivers);
    }
  }
  return check;
}

// dracut appends this value to a string, so the spaces inside the quotes keep the names apart from
// those of other drop-ins. For ahci and sd_mod the line is add_drivers+=" ahci sd_mod ".
std::string dracutDropInText(const std::vector<std::string>& drivers) {
  return "# Written by tarvolin-v2v --fix-guest: the disk drivers of the new hardware.\n"
         "add_drivers+=\" " + joinSpace(drivers) + " \"\n";
}

std::string initramfsToolsModulesText(const std::string& current,
                                      const std::vector<std::string>& drivers) {
  std::string text = current;
  // Without this, a last line "loop" with no line end would run into the marker.
  if (!text.empty() && text.back() != '\n') text += '\n';
  // initramfs-tools takes only whole lines as comments: anything after a module name goes to
  // modprobe as an argument, so the marker is a line of its own above the drivers.
  text += std::string(kInitramfsToolsMarker) + "\n";
  // Names already in `current` are not looked for; the caller passes the drivers found missing
  // from the initramfs.
  for (const std::string& driver : drivers) text += driver + "\n";
  return text;
}

}  // namespace tarvolin
