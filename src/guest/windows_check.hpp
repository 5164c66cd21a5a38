// Whether a Windows guest will find its disk and its NIC on the new hardware, what else
// does not survive the move, and what --fix-guest would change: decisions over the facts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest/guest_check.hpp"
#include "guest/windows_facts.hpp"
#include "guest/windows_fix.hpp"

namespace tarvolin {

struct WindowsCheckInput {
  std::string diskBus;   // "sata", "ide", "virtio"
  std::string nicModel;  // the model the hardware rules chose
  bool virtio = false;
  bool fixGuest = false;
  // The PCI IDs the guest's INF files name ("VEN_8086&DEV_100E"); unknown: none.
  std::optional<std::set<std::string>> infPciIds;
  // The drive letters whose volumes come over (lettersComingOver); unknown: none.
  std::optional<std::set<char>> drivesComingOver;
  // What only the file systems tell. The files under System32\drivers, lower case
  // (unknown: none); BitLocker volumes; NTFS volumes that do not mount read-write
  // (hibernated, or left by Fast Startup); hiberfil.sys on the system volume.
  std::optional<std::set<std::string>> driverFiles;
  std::vector<std::string> bitLockerVolumes;
  std::vector<std::string> hibernatedVolumes;
  bool hiberfil = false;
};

struct WindowsCheck {
  std::vector<std::string> busDrivers;  // what the disk bus needs boot-start
  // "<driver> in <control set>" for each that is not: Start other than 0, a StartOverride,
  // or missing.
  std::vector<std::string> notBootStart;
  std::vector<std::string> missingCriticalDevices;  // "<set>: <id>", XP/2003 on IDE
  std::string nicModel;   // the model to define
  std::string nicReason;  // why it differs from the chosen one
  std::vector<GuestFinding> findings;
  WindowsFixPlan fix;  // what --fix-guest changes, or would change on a dry run
};

// The drivers a disk bus needs boot-start: sata storahci; ide intelide and atapi (QEMU's
// PIIX IDE matches intelide's INF by its ID); virtio viostor.
std::vector<std::string> windowsBusDrivers(const std::string& bus);
// The PCI ID of a libvirt NIC model's device, "VEN_8086&DEV_100E"; "" for an unknown one.
std::string nicPciId(const std::string& model);
// The PCI IDs ("VEN_xxxx&DEV_xxxx", upper case) INF texts name; UTF-16LE texts (with their
// byte-order mark) are read too.
std::set<std::string> infPciIds(const std::vector<std::string>& infTexts);
// The NIC model to use: `chosen` when an INF names it or the INFs are unknown (then, on
// XP/2003, rtl8139 for e1000); else e1000e, e1000, rtl8139, the first an INF names.
std::string chooseWindowsNicModel(const std::string& chosen, WindowsFamily family,
                                  const std::optional<std::set<std::string>>& ids);
// Whether `d` is boot-start: Start 0 and no StartOverride.
bool bootStart(const WindowsDriver& d);

WindowsCheck checkWindows(const WindowsFacts& facts, const WindowsCheckInput& input);

}  // namespace tarvolin
