// The guest check of a Windows guest: the decisions over what step 2's launch read, and
// its lines of the "Guest readiness" section.
#include <string>
#include <vector>

#include "guest/windows_check.hpp"
#include "run/conversion.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// "Windows Server 2019 Standard (build 17763)"; text from the hive, one printable line.
std::string windowsTitle(const WindowsFacts& facts) {
  std::string name = windowsName(facts);
  if (name.empty()) name = "Windows";
  if (!facts.buildNumber.empty()) name += " (build " + facts.buildNumber + ")";
  std::string out;
  // The cut to 120 bytes comes after the build suffix is added, so a very long name can lose its
  // build number. Each control byte becomes one "?", which keeps the length. The cast to unsigned
  // char matters where char is signed: bytes from 0x80 up would compare as negative and be
  // replaced too.
  for (char c : name.substr(0, 120)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return out;
}

}  // namespace

void Conversion::checkWindowsGuest(const WindowsInspection& inspection,
                                   const std::string& nicModel,
                                   GuestReadiness& readiness) {
  WindowsCheckInput input;
  input.diskBus = diskBus_;
  input.nicModel = nicModel;
  input.virtio = options_.virtio;
  input.fixGuest = options_.fixGuest;
  input.infPciIds = inspection.infPciIds;
  input.drivesComingOver = inspection.drivesComingOver;
  input.driverFiles = inspection.driverFiles;
  input.bitLockerVolumes = inspection.bitLockerVolumes;
  input.hibernatedVolumes = inspection.hibernatedVolumes;
  input.hiberfil = inspection.hiberfil;
  WindowsCheck check = checkWindows(inspection.facts, input);

  GuestCheck& c = readiness.check;
  c.facts.os = {"windows", inspection.facts.buildNumber, windowsTitle(inspection.facts)};
  c.facts.filesRead = {inspection.systemHive};
  c.busDrivers = check.busDrivers;
  // Two lists end up in one: drivers that are not boot-start, then critical devices that are
  // missing. The "Disk driver" line says "boot-start" only when both were empty.
  c.missingDrivers = check.notBootStart;
  c.missingDrivers.insert(c.missingDrivers.end(), check.missingCriticalDevices.begin(),
                          check.missingCriticalDevices.end());
  c.nicModel = check.nicModel;
  c.nicReason = check.nicReason;
  c.findings = check.findings;
  c.fix.windows = check.fix;
  c.fix.systemHive = inspection.systemHive;
  // `check` is moved from here, so whatever is copied out of it has to be copied above this line.
  // The trace below reads `inspection` and `readiness` instead.
  readiness.windows = WindowsReadiness{inspection, std::move(check)};

  const WindowsControlSet* current = currentControlSet(inspection.facts);
  log_.trace("Guest check: " + c.facts.os.prettyName + ", control set " +
             (current ? current->name : std::string("not found")) + ", " +
             std::to_string(inspection.facts.controlSets.size()) + " control set(s); INF " +
             (inspection.infPciIds ? std::to_string(inspection.infPciIds->size()) + " PCI IDs"
                                   : std::string("not read")) +
             "; read " + inspection.systemHive + ".");
}

// Call this only when `guest_.windows` holds a value: it is dereferenced without a test.
void Conversion::printWindowsReadiness() {
  const WindowsReadiness& w = *guest_.windows;
  const WindowsFacts& f = w.inspection.facts;
  const GuestCheck& c = guest_.check;
  log_.emit("  OS:           " + c.facts.os.prettyName);
  std::vector<std::string> sets;
  const WindowsControlSet* current = currentControlSet(f);
  for (const WindowsControlSet& set : f.controlSets) {
    // The current set is recognised by address, not by name, so the loop has to bind by reference.
    // A copy would have an address of its own and no set would be marked.
    sets.push_back(set.name + (&set == current ? " (current)" : ""));
  }
  log_.emit("  Control sets: " + (sets.empty() ? std::string("not found") : joinComma(sets)));
  // This case has to come first. Without control sets an empty `missingDrivers` proves nothing,
  // and the next branch would report the driver as boot-start.
  if (f.controlSets.empty()) {
    log_.emit("  Disk driver:  " + diskBus_ + ": not checked");
  } else if (c.missingDrivers.empty()) {
    log_.emit("  Disk driver:  " + diskBus_ + ": boot-start (" + joinSpace(c.busDrivers) + ")");
  } else {
    log_.emit("  Disk driver:  " + diskBus_ + ": not boot-start: " + joinComma(c.missingDrivers));
  }
  // An INF list that was not read gives "not checked", whatever the reason says. Otherwise the
  // reason is shown when there is one, else the PCI ID of the model.
  log_.emit("  NIC driver:   " + nicModel_ + ": " +
            (!w.inspection.infPciIds ? std::string("not checked")
             : c.nicReason.empty()   ? "in-box (" + nicPciId(nicModel_) + ")"
                                     : "in-box (" + c.nicReason + ")"));
}

}  // namespace tarvolin
