// Reads and changes the files inside a guest's disk images: the read-only check of the
// source, its network configuration, and the writes of --keep-nic-names and --fix-guest.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest/guest_check.hpp"
#include "guest/initramfs.hpp"
#include "guest/nic_names.hpp"
#include "guest/windows_facts.hpp"
#include "host/process.hpp"

namespace tarvolin {

enum class GuestNetworkStatus : std::int32_t {
  kRead = 0,             // a Linux guest with systemd-udev; `names` is what its configuration uses
  kNotInspected = 1,     // libguestfs found no guest it could mount
  kNotSystemdLinux = 2,  // mounted, but no systemd-udevd in it
};

struct GuestNetworkConfig {
  GuestNetworkStatus status = GuestNetworkStatus::kNotInspected;
  std::set<std::string> names;
};

// What the read-only launch read of a Windows guest: its hives, and what only its files and
// volumes tell.
struct WindowsInspection {
  WindowsFacts facts;
  std::string systemHive;  // the SYSTEM hive's guest path, in the case it has on disk
  // The PCI IDs its INF files name; no value: the INF folder could not be read.
  std::optional<std::set<std::string>> infPciIds;
  // The drive letters whose volumes are on the VM's disks; no value: unknown.
  std::optional<std::set<char>> drivesComingOver;
  // The files under System32\drivers, lower case; no value: not listed.
  std::optional<std::set<std::string>> driverFiles;
  std::vector<std::string> bitLockerVolumes;  // appliance devices
  // NTFS volumes ntfs-3g will not mount read-write (hibernated, or Fast Startup).
  std::vector<std::string> hibernatedVolumes;
  bool hiberfil = false;  // hiberfil.sys on the system volume
};

// The read-only check of a source guest, with its network configuration when asked for.
struct GuestInspection {
  bool inspected = false;  // libguestfs found one operating system and mounted it
  GuestFacts facts;
  std::optional<GuestNetworkConfig> network;  // no value: not asked for
  std::optional<WindowsInspection> windows;   // set for a Windows guest (facts then empty)
  // The appliance did not start within the launch time-out (it was killed); nothing read.
  bool timedOut = false;
};

// What the --fix-guest write left in the guest.
struct GuestFixWrite {
  // The rebuilt initramfs, listed again; no value when the plan rebuilt none.
  std::optional<InitramfsListing> rebuilt;
};

// The seam between the run and the guest's file systems. The two reads answer what they
// found (they raise nothing); the two writes throw V2vError, without a stage, carrying
// the tool's message, when the change could not be made.
class GuestAccess {
 public:
  virtual ~GuestAccess() = default;
  // Inspects the guest on `images`, read-only, each attached as `format` ("qcow2", "vmdk"),
  // and collects the interface names its network configuration uses.
  virtual GuestNetworkConfig readGuestNetwork(const std::vector<std::string>& images,
                                              const std::string& format,
                                              ProgressObserver* progress) = 0;
  // Writes each link's file, mode 0644, into the guest on `qcows`; nothing for no links.
  virtual void writeNicLinks(const std::vector<std::string>& qcows,
                             const std::vector<NicLink>& links, ProgressObserver* progress) = 0;
  // One read-only launch on `images` (attached as `format`): the facts of the guest check
  // (of a Linux or a Windows guest) and, with `readNetwork`, what readGuestNetwork gives.
  virtual GuestInspection inspectGuest(const std::vector<std::string>& images,
                                       const std::string& format, bool readNetwork,
                                       ProgressObserver* progress) = 0;
  // One writing launch on `qcows`: the changes of `plan` and the .link files, then the
  // rebuilt initramfs listed again; for a Windows plan, the SYSTEM hive changed (its
  // original kept beside it) and read back. No launch when both are empty.
  virtual GuestFixWrite fixGuest(const std::vector<std::string>& qcows, const GuestFixPlan& plan,
                                 const std::vector<NicLink>& links,
                                 ProgressObserver* progress) = 0;
};

// The pure parts of GuestfishGuestAccess, total over any input.

// Guestfish script, for a run with -i, that answers whether systemd-udevd is there and
// copies the network configuration directories into `localRoot` (which must exist).
std::string networkReadScript(const std::string& localRoot);
// Reads the answers of networkReadScript; `exitOk`: the run exited with 0.
GuestNetworkStatus networkReadStatus(bool exitOk, const std::string& output);
// Guestfish script, for a run with -i, that uploads link i from `localDir`/i.link.
std::string linkWriteScript(const std::string& localDir, const std::vector<NicLink>& links);
// The top ones of networkConfigDirs(), copied out whole.
std::vector<std::string> networkCopyDirs();
// The directory part of a relative path, "" for a bare name.
std::string parentOf(const std::string& rel);
// "guestfish", `mode`, "--format=" + `format`, "-a" and each image, "-i".
std::vector<std::string> inspectedArgs(const std::string& mode, const std::string& format,
                                       const std::vector<std::string>& images);

// The server of one read-only check: inspectedArgs with "--listen" after "guestfish".
std::vector<std::string> guestfishListenArgs(const std::string& format,
                                             const std::vector<std::string>& images);
// The server's pid from its "GUESTFISH_PID=<pid>; export GUESTFISH_PID" line.
std::optional<int> parseGuestfishPid(const std::string& output);
// One command (words, as guestfish takes them) to the server `pid`.
std::vector<std::string> guestfishRemoteArgs(int pid, const std::vector<std::string>& command);
// Guestfish script, for a run with -i, of the --fix-guest write: the .link files, each
// changed file (its old content kept beside it), the LVM devices file, the initramfs
// rebuild, and the rebuilt image downloaded to `localDir`/initrd. Local files are
// `localDir`/file<i> for plan.files[i], `localDir`/modules, `localDir`/dracut.conf.
std::string guestFixScript(const std::string& localDir, const GuestFixPlan& plan,
                           const std::vector<NicLink>& links);

// The default bound on one appliance launch, in seconds: a launch takes 15 to 60 s under
// TCG on a loaded 2-core host, so 300 s is only reached by one that never starts.
constexpr int kDefaultLaunchTimeoutSeconds = 300;

// The device ("/dev/sda1") and answer lines of `blkid` for a partition, as a VolumeId;
// no value when it holds no MBR or GPT partition entry.
std::optional<VolumeId> volumeIdFromBlkid(const std::string& blkidOutput);
// The guest paths of the INF folder's files worth reading: *.inf (any case), at most
// `maxFiles`, from the names `ls` gave.
std::vector<std::string> infFileNames(const std::vector<std::string>& names, std::size_t maxFiles);

// Applies the registry edits of `plan` to the hive file `path` in place (libhivex); an
// error text when one could not be made (the file is then unchanged).
std::optional<std::string> applyWindowsFix(const std::string& path, const WindowsFixPlan& plan);

// Through guestfish processes (the command runner); holds its launch time-out only.
class GuestfishGuestAccess final : public GuestAccess {
 public:
  // `launchTimeoutSeconds` bounds each appliance launch (0: no bound).
  explicit GuestfishGuestAccess(int launchTimeoutSeconds = kDefaultLaunchTimeoutSeconds)
      : launchTimeoutSeconds_(launchTimeoutSeconds) {}
  GuestNetworkConfig readGuestNetwork(const std::vector<std::string>& images,
                                      const std::string& format,
                                      ProgressObserver* progress) override;
  void writeNicLinks(const std::vector<std::string>& qcows, const std::vector<NicLink>& links,
                     ProgressObserver* progress) override;
  GuestInspection inspectGuest(const std::vector<std::string>& images, const std::string& format,
                               bool readNetwork, ProgressObserver* progress) override;
  GuestFixWrite fixGuest(const std::vector<std::string>& qcows, const GuestFixPlan& plan,
                         const std::vector<NicLink>& links, ProgressObserver* progress) override;

 private:
  int launchTimeoutSeconds_;
};

}  // namespace tarvolin
