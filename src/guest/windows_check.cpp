// The findings of the Windows check and the plan --fix-guest follows.
#include "guest/windows_check.hpp"

#include <algorithm>
#include <cctype>

namespace tarvolin {
namespace {

// Text from the guest goes into console and log lines: one line, no control characters,
// and not more than a line's worth.
std::string printable(const std::string& s) {
  // The limit of 200 counts bytes, not characters. The unsigned cast lets UTF-8 bytes through:
  // where char is signed they would compare below 0x20 and turn into "?". A line break in a name
  // becomes "?" as well.
  std::string out;
  for (char c : s.substr(0, 200)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return out;
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Takes the first 16 items and drops the rest without a mark, so together with printable a long
// guest list stays bounded in a message.
std::string joinPrintable(const std::vector<std::string>& items) {
  std::vector<std::string> clean;
  for (std::size_t i = 0; i < items.size() && i < 16; ++i) clean.push_back(printable(items[i]));
  return joinComma(clean);
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A StartOverride value other than 0 disables the driver whatever Start says.
bool overridden(const WindowsDriver& d) {
  return std::any_of(d.startOverride.begin(), d.startOverride.end(),
                     [](const auto& o) { return o.second != 0; });
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// INF files are ANSI or UTF-16LE with a byte-order mark; the IDs are ASCII either way.
std::string infAscii(const std::string& text) {
  if (text.size() < 2 || static_cast<unsigned char>(text[0]) != 0xFF ||
      static_cast<unsigned char>(text[1]) != 0xFE) {
    return text;
  }
  std::string out;
  // Starts behind the two mark bytes and leaves out an odd last byte. A character with a non-zero
  // high byte becomes "?", which is no hex digit and so cannot become part of an ID.
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    out += text[i + 1] == '\0' ? text[i] : '?';
  }
  return out;
}

// Looks at the bus drivers in all control sets, not just the current one, and sums up what it
// finds in one blocker. It also fills check.busDrivers and check.fix, which checkDriverFiles and
// checkVolumes read later.
void checkDisk(const WindowsFacts& facts, const WindowsCheckInput& input, WindowsFamily family,
               WindowsCheck& check) {
  check.busDrivers = windowsBusDrivers(input.diskBus);
  std::vector<std::string> missing;  // not installed at all: no registry edit mends that
  for (const WindowsControlSet& set : facts.controlSets) {
    for (const WindowsDriver& d : set.drivers) {
      if (std::find(check.busDrivers.begin(), check.busDrivers.end(), d.name) ==
              check.busDrivers.end() ||
          bootStart(d)) {
        continue;
      }
      // bootStart failed, so the driver is missing, has another Start or is overridden, and at
      // least one reason is added. A driver can show as "storahci in ControlSet001 (Start 3,
      // StartOverride)".
      std::vector<std::string> why;
      if (!d.present) {
        why.push_back("missing");
      } else if (d.start != 0u) {
        // An absent Start also gets here, as an optional without a value is unequal to 0.
        why.push_back("Start " + (d.start ? std::to_string(*d.start) : std::string("absent")));
      }
      if (overridden(d)) why.push_back("StartOverride");
      check.notBootStart.push_back(d.name + " in " + set.name + " (" + joinComma(why) + ")");
      if (!d.present) missing.push_back(d.name + " in " + set.name);
    }
  }
  const bool ideDatabase = family == WindowsFamily::kXp2003 && input.diskBus == "ide";
  if (ideDatabase) {
    for (const WindowsControlSet& set : facts.controlSets) {
      for (const CriticalDeviceSpec& spec : kQemuIdeCriticalDevices) {
        // The IDs are compared with no case folding, so the collected facts must spell them as
        // kQemuIdeCriticalDevices does.
        const bool present = std::any_of(set.criticalDevices.begin(), set.criticalDevices.end(),
                                         [&](const CriticalDevice& c) { return c.id == spec.id; });
        if (!present) check.missingCriticalDevices.push_back(set.name + ": " + spec.id);
      }
    }
  }
  // Returning here leaves check.fix as it was constructed, which tells checkVolumes whether there
  // is anything to change.
  if (check.notBootStart.empty() && check.missingCriticalDevices.empty()) return;
  // XP's merge file creates the IDE services; elsewhere a missing driver needs installing.
  const bool mendable = missing.empty() || ideDatabase;
  // Planned whether or not --fix-guest was given, because the advice below lists the edits it
  // would make.
  check.fix = windowsFixPlan(facts, check.busDrivers, ideDatabase);
  std::string what = "The guest's " + input.diskBus + " disk driver is not boot-start";
  if (!check.notBootStart.empty()) what += " (" + joinComma(check.notBootStart) + ")";
  if (!check.missingCriticalDevices.empty()) {
    what += std::string(check.notBootStart.empty() ? " and" : ",") +
            " the CriticalDeviceDatabase lacks QEMU's IDE controller (" +
            joinComma(check.missingCriticalDevices) + ")";
  }
  std::string fix;
  if (mendable) {
    std::vector<std::string> changes;
    for (const RegistryEdit& e : check.fix.edits) changes.push_back(e.what);
    fix = "Re-run with --fix-guest to change the converted disk's SYSTEM hive: " +
          joinComma(changes) + ".";
  } else {
    fix = "Install the driver in the guest before migrating (" + joinComma(missing) +
          "), or choose another disk bus.";
  }
  GuestFinding f = guestFinding(FindingLevel::kBlocker, what,
                           "Windows will stop with INACCESSIBLE_BOOT_DEVICE", fix);
  // Says that the fix goes ahead: it was asked for, and registry edits are enough. checkVolumes
  // can take this back.
  f.fixed = input.fixGuest && mendable;
  check.findings.push_back(f);
}

// A bus driver the current set names whose file is not in System32\drivers: no registry
// edit brings it back.
void checkDriverFiles(const WindowsFacts& facts, const WindowsCheckInput& input,
                      WindowsCheck& check) {
  const WindowsControlSet* set = currentControlSet(facts);
  // Without a listing of the drivers folder, absence cannot be told from not having looked.
  if (!input.driverFiles || set == nullptr) return;
  for (const WindowsDriver& d : set->drivers) {
    if (!d.present || !d.driverFile ||
        std::find(check.busDrivers.begin(), check.busDrivers.end(), d.name) ==
            check.busDrivers.end()) {
      continue;
    }
    const std::string& path = *d.driverFile;
    // Splits behind the last "/": "Windows/System32/drivers/storahci.sys" gives
    // "Windows/System32/drivers/" and "storahci.sys". Without a slash, npos + 1 wraps to 0, so
    // `dir` is empty and `base` is the whole path.
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string base = path.substr(dir.size());
    for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lowerDir = dir;
    for (char& c : lowerDir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a file named in the drivers folder is looked for there.
    const std::string folder = "/system32/drivers/";
    // The size is tested first because the subtraction would wrap for a shorter path. The folder's
    // leading slash asks for something before it, so a bare "system32/drivers/x.sys" is not looked
    // up.
    if (lowerDir.size() < folder.size() ||
        lowerDir.compare(lowerDir.size() - folder.size(), folder.size(), folder) != 0) {
      continue;
    }
    // `base` was lower-cased, so the listing must hold lower-case names.
    if (input.driverFiles->count(base) != 0) continue;
    check.findings.push_back(guestFinding(
        FindingLevel::kBlocker,
        "The " + input.diskBus + " disk driver " + d.name + " names " + printable(path) +
            ", which is not in the guest",
        "Windows will stop with INACCESSIBLE_BOOT_DEVICE",
        "Install the driver in the guest before migrating, or choose another disk bus."));
  }
}

// Volumes nothing can be changed on offline: --fix-guest refuses them when it has work.
void checkVolumes(const WindowsCheckInput& input, WindowsCheck& check) {
  for (const std::string& volume : input.bitLockerVolumes) {
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning, "The volume " + printable(volume) + " is encrypted with BitLocker",
        "Windows asks for its recovery key on the first boot on the new hardware, and nothing "
        "on it can be checked or changed offline",
        "Have the recovery key at hand, and suspend BitLocker protection before the move."));
  }
  if (input.hibernatedVolumes.empty()) return;
  // A hibernated volume blocks only when --fix-guest was given and checkDisk planned changes;
  // otherwise it is a warning.
  const bool refuse = input.fixGuest && !check.fix.empty();
  std::string what = "The NTFS volume(s) " + joinPrintable(input.hibernatedVolumes) +
                     " are hibernated or were left by Fast Startup";
  if (input.hiberfil) what += " (hiberfil.sys is on the system volume)";
  GuestFinding f = guestFinding(
      refuse ? FindingLevel::kBlocker : FindingLevel::kWarning, what,
      refuse ? "--fix-guest refuses to change such a volume: Windows would lose the change or "
               "corrupt the volume when it resumes"
             : "Windows resumes its saved state on hardware it no longer has, and a change "
               "made behind its back is lost or corrupts the volume",
      "Shut Windows down fully on the source (shutdown /s /t 0, with Fast Startup turned "
      "off), then re-run.");
  if (!refuse) {
    check.findings.push_back(f);
    return;
  }
  // The disk fix is not made then: its blocker stands, after the refusal that says why.
  for (GuestFinding& other : check.findings) other.fixed = false;
  // Placed first, so that the reader sees the refusal before the disk blocker that it leaves
  // unfixed.
  check.findings.insert(check.findings.begin(), f);
}

void checkNic(const WindowsFacts& facts, const WindowsCheckInput& input, WindowsFamily family,
              WindowsCheck& check) {
  check.nicModel = chooseWindowsNicModel(input.nicModel, family, input.infPciIds);
  // A changed model is reported through nicReason alone, without a finding. If there is no INF
  // data, the one change chooseWindowsNicModel makes is e1000 to rtl8139 on XP and 2003, which the
  // second text describes.
  if (check.nicModel != input.nicModel) {
    check.nicReason = input.infPciIds
                          ? "the guest's INF files name no " + nicPciId(input.nicModel) +
                                " (" + input.nicModel + ")"
                          : "Windows XP and 2003 have no in-box " + input.nicModel + " driver";
    return;
  }
  // Without INF data nothing is known about the drivers, so there is no warning.
  if (!input.infPciIds || input.infPciIds->count(nicPciId(check.nicModel)) != 0) return;
  check.findings.push_back(guestFinding(
      FindingLevel::kWarning,
      "No INF file in the guest names the " + check.nicModel + " NIC (" +
          nicPciId(check.nicModel) + "), nor e1000e, e1000 or rtl8139",
      "the migrated VM will have no network",
      "Install a driver for it in the guest before migrating."));
  (void)facts;
}

void checkOthers(const WindowsFacts& facts, const WindowsCheckInput& input, WindowsCheck& check) {
  for (const WindowsInterface& i : facts.interfaces) {
    // An adapter on DHCP, or one without addresses, has no setting that the move would lose.
    if (i.dhcp || i.addresses.empty()) continue;
    const std::string guid = printable(i.guid);
    // The GUID is always shown, as it identifies the adapter even when it has no name.
    std::string what = "The adapter " + (i.name.empty() ? guid : printable(i.name) + " " + guid) +
                       " has a static address: " + joinPrintable(i.addresses);
    if (!i.masks.empty()) what += " mask " + joinPrintable(i.masks);
    if (!i.gateways.empty()) what += ", gateway " + joinPrintable(i.gateways);
    if (!i.nameServers.empty()) what += ", DNS " + joinPrintable(i.nameServers);
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning, what,
        "the new NIC comes up on DHCP and the address stays with the old, hidden adapter",
        "Set the address again on the new adapter after the move (Windows says it is already "
        "assigned to another adapter until the hidden one is removed)."));
  }
  // Either trace is enough: services left behind without the SOFTWARE key, or the key without
  // services.
  if (!facts.vmwareServices.empty() || facts.vmwareToolsKey) {
    std::vector<std::string> seen = facts.vmwareServices;
    if (facts.vmwareToolsKey) seen.push_back("SOFTWARE\\VMware, Inc.\\VMware Tools");
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning, "VMware Tools are installed (" + joinComma(seen) + ")",
        "their services fail on KVM and their uninstaller refuses to run off VMware",
        "Uninstall VMware Tools on the source before the move."));
  }
  // This reports the policy setting, which does not show whether a volume is encrypted;
  // checkVolumes reports the volumes that are.
  if (!facts.bitLockerPolicy.empty()) {
    check.findings.push_back(guestFinding(
        FindingLevel::kWarning, "BitLocker is configured by group policy in the guest",
        "an encrypted volume asks for its recovery key on the first boot on the new hardware",
        "Have the recovery key at hand, and suspend BitLocker protection before the move."));
  }
  if (input.drivesComingOver) {
    for (char drive : facts.pagingDrives) {
      // "?" is not a drive letter and cannot be looked up, so it is passed over. Letters are
      // compared as they are, so both sides need the same case.
      if (drive == '?' || input.drivesComingOver->count(drive) != 0) continue;
      check.findings.push_back(guestFinding(
          FindingLevel::kWarning,
          std::string("The paging file is on drive ") + drive + ":, which does not come over",
          "Windows starts with a temporary paging file and says so",
          "Move the paging file to a drive that comes over before the move."));
    }
  }
}

}  // namespace

// An IDE disk needs two drivers, one for the controller and one for its channels. Any bus other
// than virtio and ide gets the AHCI driver.
std::vector<std::string> windowsBusDrivers(const std::string& bus) {
  if (bus == "virtio") return {"viostor"};
  if (bus == "ide") return {"intelide", "atapi"};
  return {"storahci"};
}

// Upper case, because infPciIds collects its IDs that way. An unknown model gives "", which is
// never among those IDs, as they are all 17 characters long.
std::string nicPciId(const std::string& model) {
  if (model == "e1000") return "VEN_8086&DEV_100E";
  if (model == "e1000e") return "VEN_8086&DEV_10D3";
  if (model == "rtl8139") return "VEN_10EC&DEV_8139";
  if (model == "virtio") return "VEN_1AF4&DEV_1000";
  return "";
}

std::set<std::string> infPciIds(const std::vector<std::string>& infTexts) {
  std::set<std::string> ids;
  for (const std::string& raw : infTexts) {
    // INF files may write IDs in either case, so the text is raised before searching.
    const std::string text = upper(infAscii(raw));
    // Offsets from `at`: four hex digits at 4, "&DEV_" at 8 and four hex digits at 13. From
    // "PCI\VEN_8086&DEV_100E&SUBSYS_" the ID is "VEN_8086&DEV_100E". The length test comes first,
    // so substr always yields all 17 characters. Searching on from at + 1 means a broken entry
    // does not hide the next.
    for (std::size_t at = text.find("VEN_"); at != std::string::npos;
         at = text.find("VEN_", at + 1)) {
      // VEN_xxxx&DEV_xxxx: 17 characters.
      if (at + 17 > text.size() || text.compare(at + 8, 5, "&DEV_") != 0) continue;
      const std::string id = text.substr(at, 17);
      if (std::all_of(id.begin() + 4, id.begin() + 8, isHex) &&
          std::all_of(id.begin() + 13, id.end(), isHex)) {
        ids.insert(id);
      }
    }
  }
  return ids;
}

std::string chooseWindowsNicModel(const std::string& chosen, WindowsFamily family,
                                  const std::optional<std::set<std::string>>& ids) {
  if (!ids) {
    return family == WindowsFamily::kXp2003 && chosen == "e1000" ? "rtl8139" : chosen;
  }
  // virtio is kept even when no INF names it; checkNic then warns.
  if (ids->count(nicPciId(chosen)) != 0 || chosen == "virtio") return chosen;
  // The order is the preference. With e1000 chosen and only the rtl8139 ID found, the result is
  // rtl8139; with e1000e found too, it is e1000e.
  for (const char* model : {"e1000e", "e1000", "rtl8139"}) {
    if (ids->count(nicPciId(model)) != 0) return model;
  }
  // None of them is named, so the choice stands and checkNic warns about it.
  return chosen;
}

// An absent Start does not equal 0 and so counts as not boot-start. checkDisk relies on this being
// the exact opposite of the reasons it lists.
bool bootStart(const WindowsDriver& d) {
  return d.present && d.start == 0u && !overridden(d);
}

// The order matters: checkDisk comes first because it fills the driver list and the fix plan.
// checkVolumes comes last because it may clear `fixed` on the findings gathered so far and put its
// own in front of them.
WindowsCheck checkWindows(const WindowsFacts& facts, const WindowsCheckInput& input) {
  WindowsCheck check;
  const WindowsFamily family = windowsFamily(facts);
  checkDisk(facts, input, family, check);
  checkDriverFiles(facts, input, check);
  checkNic(facts, input, family, check);
  checkOthers(facts, input, check);
  checkVolumes(input, check);
  return check;
}

}  // namespace tarvolin
