// Readers of the guest files that tell whether a migrated Linux guest will boot: os-release,
// the boot loader's default entry, fstab, crypttab, the kernel command line, LVM's devices file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvolin {

// Guest files are hostile: every reader takes at most this many bytes of its file.
constexpr std::size_t kMaxGuestTextBytes = 1 << 20;
// The lines (splitLinesNoTrailingEmpty) of at most the first kMaxGuestTextBytes of `text`:
// a hostile file cannot make a reader walk more.
std::vector<std::string> boundedLines(const std::string& text);

struct OsRelease {
  std::string id;          // e.g. "debian", "rhel"
  std::string versionId;   // e.g. "12", "9.3"
  std::string prettyName;  // e.g. "Debian GNU/Linux 12 (bookworm)"
};

// No value when the text names neither ID nor PRETTY_NAME.
std::optional<OsRelease> parseOsRelease(const std::string& text);
// PRETTY_NAME, else "ID VERSION_ID".
std::string osDisplayName(const OsRelease& os);

// The kernel a boot loader starts by default. Paths are absolute in the guest, with /boot
// prefixed when the loader names them relative to a separate boot partition.
struct BootEntry {
  std::string version;  // "6.1.0-18-amd64"; empty when the kernel name carries none
  std::string kernel;   // "/boot/vmlinuz-6.1.0-18-amd64"
  std::string initrd;   // "/boot/initrd.img-6.1.0-18-amd64"; empty: the entry names none
  std::string cmdline;  // the kernel arguments, "" when none
};

// Key=value pairs of a GRUB environment block (grubenv).
std::map<std::string, std::string> parseGrubEnv(const std::string& text);
// The entry `set default=` (or saved_entry of `grubEnv`) selects in grub.cfg: an index, a
// title, an id or a "submenu>entry" path; the first entry when none is set.
std::optional<BootEntry> grubDefaultEntry(const std::string& grubCfg,
                                          const std::map<std::string, std::string>& grubEnv);
// One BLS boot entry (/boot/loader/entries/*.conf); $kernelopts and other
// $variables in its options come from `grubEnv`.
std::optional<BootEntry> parseBlsEntry(const std::string& text,
                                       const std::map<std::string, std::string>& grubEnv);
// Of the BLS entries (file stem -> text), the one saved_entry names, else the newest version.
std::optional<BootEntry> blsDefaultEntry(const std::map<std::string, std::string>& entries,
                                         const std::map<std::string, std::string>& grubEnv);
// The newest of the "vmlinuz-<version>" names in /boot (other names are ignored), with the
// initramfs name its distribution uses and that is among `bootNames`.
std::optional<BootEntry> newestKernel(const std::vector<std::string>& bootNames);
// The initramfs file names a kernel `version` may have, Debian's first.
std::vector<std::string> initrdCandidates(const std::string& version);
// Version order as sort -V gives it: "5.14.0-70" < "5.14.0-362".
bool versionLess(const std::string& a, const std::string& b);

// A device name that names the VMware hardware itself (a by-id name of a disk, a by-path
// name) and so will not exist once the disk hangs on another controller.
bool isHardwareBoundName(const std::string& device);

// Where a hardware-bound name is used.
struct BoundName {
  std::string file;      // "/etc/fstab", "/etc/crypttab" or "the kernel command line"
  std::string device;    // as written, e.g. "/dev/disk/by-id/scsi-36000c2...-part1"
  std::string use;       // the mount point, the crypttab name, or "root=" / "resume=" ...
  bool neededAtBoot = false;  // boot stops without it (no nofail/noauto; root; /usr)
  bool root = false;          // it is the root file system
};

// fstab lines whose device is a hardware-bound name. Entries for "/", "/usr" and every entry
// without nofail or noauto are needed at boot; swap never is (boot goes on without it).
std::vector<BoundName> boundNamesInFstab(const std::string& text);
// crypttab lines whose source device is hardware-bound; needed unless nofail or noauto.
std::vector<BoundName> boundNamesInCrypttab(const std::string& text);
// root=, resume= and similar arguments that are hardware-bound; root= is needed.
std::vector<BoundName> boundNamesInCmdline(const std::string& cmdline);
// The text with every whole-token `from` replaced by `to`; tokens end at blanks, quotes,
// commas and line ends.
std::string replaceDeviceName(const std::string& text, const std::string& from,
                              const std::string& to);

// LVM's devices file: whether it lists any device, and whether one is listed by a hardware
// id (sys_wwid, sys_serial, wwid_*) that the new disk will not have.
struct LvmDevicesFile {
  bool listsDevices = false;
  bool hardwareIds = false;
};
LvmDevicesFile parseLvmDevicesFile(const std::string& text);

}  // namespace tarvolin
