// What a Windows guest's SYSTEM and SOFTWARE hives say about its boot, network and the
// software that does not survive the move.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guest/registry.hpp"

namespace tarvolin {

// The storage drivers the disk buses need, as named under Services.
extern const std::vector<std::string> kWindowsStorageDrivers;

// A CriticalDeviceDatabase entry: the driver Windows binds at boot to a device ID.
struct CriticalDevice {
  std::string id;  // the key name, "pci#ven_8086&dev_7010" (lower case)
  std::string service;
  std::string classGuid;
};

// The IDs of the IDE controllers QEMU presents, and of the channels and disks below them,
// that XP and 2003 must find in the CriticalDeviceDatabase; with the service each names.
struct CriticalDeviceSpec {
  std::string id;
  std::string service;
  std::string classGuid;
};
extern const std::vector<CriticalDeviceSpec> kQemuIdeCriticalDevices;

struct WindowsDriver {
  std::string name;      // as asked, "storahci"
  bool present = false;  // Services\<name> exists
  std::optional<std::uint32_t> start;
  // StartOverride's values ("0" -> 3), in the hive's order; empty without the subkey.
  std::vector<std::pair<std::string, std::uint32_t>> startOverride;
  bool hasStartOverride = false;
  std::optional<std::string> imagePath;   // as written
  std::optional<std::string> driverFile;  // the guest path ImagePath names, inside the guest
};

struct WindowsControlSet {
  std::string name;  // "ControlSet001"
  std::vector<WindowsDriver> drivers;  // kWindowsStorageDrivers, in that order
  // Those of kQemuIdeCriticalDevices that are present.
  std::vector<CriticalDevice> criticalDevices;
};

struct WindowsInterface {
  std::string guid;  // "{...}", the key name
  std::string name;  // the connection's name ("Ethernet0"), when the hive has it
  bool dhcp = true;
  std::vector<std::string> addresses;
  std::vector<std::string> masks;
  std::vector<std::string> gateways;
  std::vector<std::string> nameServers;
};

// Where a drive letter pointed when Windows last ran (SYSTEM\MountedDevices).
struct MountedVolume {
  char letter = 0;
  std::optional<std::uint32_t> mbrSignature;  // MBR disk: signature and partition offset
  std::optional<std::uint64_t> mbrOffset;
  std::string gptPartition;  // GPT: the partition's GUID, lower case
};

struct WindowsFacts {
  HiveStatus systemHive = HiveStatus::kNotAFile;
  HiveStatus softwareHive = HiveStatus::kNotAFile;
  // SOFTWARE\Microsoft\Windows NT\CurrentVersion
  std::string productName;
  std::string currentVersion;  // "6.1"; "6.3" on every release since 8.1
  std::string buildNumber;     // CurrentBuildNumber
  std::optional<std::uint32_t> majorVersion;  // CurrentMajorVersionNumber, from Windows 10
  std::optional<std::uint32_t> minorVersion;
  std::string editionId;
  std::string installationType;  // "Client", "Server", "Server Core"
  char systemDrive = 'C';
  std::optional<std::string> systemRoot;  // the guest path of SystemRoot, "/Windows"
  // SYSTEM
  std::optional<std::uint32_t> currentControlSet;  // Select\Current
  std::vector<WindowsControlSet> controlSets;      // every ControlSet00N, in order
  std::vector<WindowsInterface> interfaces;        // the current set's TCP/IP interfaces
  std::vector<std::string> pagingFiles;            // as written
  std::set<char> pagingDrives;                     // their letters; '?' lets Windows choose
  std::vector<MountedVolume> mountedDevices;
  std::vector<std::string> vmwareServices;  // VMware Tools' services found in the current set
  bool vmwareToolsKey = false;              // SOFTWARE\VMware, Inc.\VMware Tools
  // BitLocker group policy (SOFTWARE\Policies\Microsoft\FVE): its value names. The hive
  // does not say whether a volume is encrypted; the volume's header does.
  std::vector<std::string> bitLockerPolicy;
  std::optional<std::uint32_t> hiberbootEnabled;  // Fast Startup, Session Manager\Power
};

// Reads the facts; either hive may be missing (no pointer) and then leaves its part empty.
WindowsFacts readWindowsFacts(const RegistryHive* system, const RegistryHive* software);
// Opens both hive files and reads them.
WindowsFacts readWindowsFactsFromFiles(const std::string& systemPath,
                                       const std::string& softwarePath,
                                       const RegistryLimits& limits = {});

enum class WindowsFamily : std::int32_t {
  kUnknown = 0,
  kXp2003 = 1,     // NT 5.x
  kVista7 = 2,     // NT 6.0 and 6.1
  kWindows8Up = 3, // NT 6.2 and later
};
WindowsFamily windowsFamily(const WindowsFacts& facts);
// The product name, corrected where the hive keeps an old one: Windows 11 still says
// "Windows 10" in ProductName; its build number (22000 and later) tells.
std::string windowsName(const WindowsFacts& facts);
// "ControlSet001" for 1.
std::string controlSetName(std::uint32_t number);
// The control set Select\Current names; none when it is absent or not in the hive.
const WindowsControlSet* currentControlSet(const WindowsFacts& facts);

// A path from a registry value ("\SystemRoot\System32\drivers\x.sys", "System32\...",
// "%SystemRoot%\...", "C:\...", "\??\C:\...") as a path on the system volume ("/Windows/...");
// none when it leaves it: another drive, a device or UNC path, "..", or odd characters.
std::optional<std::string> windowsGuestPath(std::string_view value, char systemDrive,
                                            const std::string& systemRoot);

// The drive letters whose volumes come over: those of MountedDevices whose MBR signature
// and offset, or GPT partition GUID, is among `volumes`.
struct VolumeId {
  std::optional<std::uint32_t> mbrSignature;
  std::optional<std::uint64_t> mbrOffset;
  std::string gptPartition;  // any case
};
std::set<char> lettersComingOver(const WindowsFacts& facts, const std::vector<VolumeId>& volumes);

}  // namespace tarvolin
