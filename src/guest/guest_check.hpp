// Whether a Linux guest will boot and reach its network on the new hardware: the facts read
// from its files, the findings they lead to, and what --fix-guest would change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest/guest_files.hpp"
#include "guest/initramfs.hpp"
#include "guest/windows_fix.hpp"

namespace tarvolin {

// The largest initramfs copied out of a guest.
constexpr std::size_t kMaxInitramfsBytes = std::size_t{512} << 20;

// Reads a guest's files for the check. Paths are absolute inside the guest; links resolve
// inside it, never on the host.
class GuestFileReader {
 public:
  virtual ~GuestFileReader() = default;
  // The content of `path` when it is a regular file (not a link) of at most `maxBytes`.
  virtual std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) = 0;
  // Whether `path` exists (links followed inside the guest).
  virtual bool exists(const std::string& path) = 0;
  // Names in the directory `dir`, none when it is not one.
  virtual std::vector<std::string> list(const std::string& dir) = 0;
  // The UUID of the file system (or LUKS or LVM header) on the appliance device `device`.
  virtual std::optional<std::string> fsUuid(const std::string& device) = 0;
};

// The files a fix rewrites, as they are in the source guest.
struct GuestTextFile {
  std::string path;
  std::string text;
};

// What the read-only check found in the guest's files.
struct GuestFacts {
  OsRelease os;
  std::optional<BootEntry> kernel;            // the default kernel; none found: no value
  std::string initramfsTool;                  // "dracut", "initramfs-tools" or ""
  std::optional<InitramfsListing> initramfs;  // no value: the kernel's initramfs is missing
  std::set<std::string> builtin;              // modules.builtin of that kernel
  std::optional<std::set<std::string>> kernelModules;  // modules.dep + builtin; unknown: none
  std::vector<BoundName> boundNames;
  std::map<std::string, std::string> uuids;  // bound device name -> UUID, where known
  LvmDevicesFile lvm;
  bool vmwareToolsTarball = false;
  bool cloudInit = false;
  // fstab, crypttab and the loader files that hold the command line, as read; and
  // /etc/initramfs-tools/modules.
  std::vector<GuestTextFile> texts;
  std::vector<std::string> filesRead;
  // Where the check mounted what (mount point, appliance device), in mount order; the fix
  // mounts the converted image the same way.
  std::vector<std::pair<std::string, std::string>> mounts;
};

// Reads the facts through `reader`. `diskCount`: the VM's disks, attached in order as sda...
GuestFacts readGuestFacts(GuestFileReader& reader, std::size_t diskCount);
// The appliance device ("/dev/sda2") a by-id/by-path name stands for: only when the VM has a
// single disk, so that the name can only mean that disk (with its "-partN").
std::optional<std::string> applianceDeviceFor(const std::string& boundName,
                                              std::size_t diskCount);

enum class FindingLevel : std::int32_t {
  kBlocker = 0,  // the guest would not boot: the run stops (unless --fix-guest mends it)
  kWarning = 1,
};

struct GuestFinding {
  FindingLevel level = FindingLevel::kWarning;
  bool fixed = false;  // --fix-guest is given and changes it
  std::string what;
  std::string consequence;
  std::string fix;
};

// A finding of `level`, not fixed.
GuestFinding guestFinding(FindingLevel level, std::string what, std::string consequence,
                          std::string fix);
// The text of a blocker in the run's list of issues: what, consequence, then the fix.
std::string blockerText(const GuestFinding& finding);

struct GuestCheckInput {
  std::string diskBus;   // "sata", "ide", "virtio"
  std::string nicModel;  // the model the hardware rules chose
  bool virtio = false;
  bool fixGuest = false;
};

// One file --fix-guest rewrites, with its new content; the old one stays beside it.
struct GuestFileChange {
  std::string path;
  std::string text;
  std::vector<std::string> changes;  // "<device> -> UUID=<uuid>"
};

// What --fix-guest changes (or would change) in the converted image.
struct GuestFixPlan {
  std::vector<std::pair<std::string, std::string>> mounts;  // as GuestFacts::mounts
  std::vector<std::string> addDrivers;  // into the initramfs of the default kernel
  std::string initramfsTool;            // "dracut" or "initramfs-tools"
  std::string kernelVersion;
  std::string initrd;                   // the image that is rebuilt
  std::string initramfsModules;         // initramfs-tools: the new /etc/initramfs-tools/modules
  std::vector<GuestFileChange> files;
  bool moveLvmDevices = false;
  bool rebuildInitramfs = false;
  // A Windows guest: the edits of its SYSTEM hive, at `systemHive` (a guest path).
  WindowsFixPlan windows;
  std::string systemHive;
  bool empty() const {
    return !rebuildInitramfs && files.empty() && !moveLvmDevices && windows.empty();
  }
  // Changes that fixGuest makes; the mounts alone are none.
};

// The result of the check: the facts, the decisions and the findings. Made once in step 2.
struct GuestCheck {
  GuestFacts facts;
  std::vector<std::string> busDrivers;  // what the disk bus needs
  std::vector<std::string> missingDrivers;
  std::string nicModel;   // the model to define: the chosen one, or the one the kernel has
  std::string nicReason;  // why it differs, e.g. "the guest kernel has no e1000 driver"
  std::vector<GuestFinding> findings;
  GuestFixPlan fix;  // empty unless --fix-guest is given
};

// The drivers a disk bus needs in the initramfs.
std::vector<std::string> busDrivers(const std::string& bus);
// The kernel module that drives a libvirt NIC model.
std::string nicDriver(const std::string& model);
// The NIC model to use: `chosen` when the kernel has its driver or its modules are unknown,
// else e1000e, e1000, and virtio only with `virtio`.
std::string chooseNicModel(const std::string& chosen, bool virtio,
                           const std::optional<std::set<std::string>>& kernelModules);
GuestCheck checkGuest(const GuestFacts& facts, const GuestCheckInput& input);

// The dracut drop-in --fix-guest writes.
constexpr const char kDracutDropIn[] = "/etc/dracut.conf.d/90-tarvolin-v2v.conf";
// The suffix of the copy kept beside every file --fix-guest changes.
constexpr const char kOrigSuffix[] = ".tarvolin-v2v-orig";
std::string dracutDropInText(const std::vector<std::string>& drivers);
// The comment line above the drivers --fix-guest adds to /etc/initramfs-tools/modules.
constexpr const char kInitramfsToolsMarker[] =
    "# Added by tarvolin-v2v --fix-guest: the disk drivers of the new hardware (below).";
// /etc/initramfs-tools/modules with the drivers it lacks appended below kInitramfsToolsMarker.
std::string initramfsToolsModulesText(const std::string& current,
                                      const std::vector<std::string>& drivers);

}  // namespace tarvolin
