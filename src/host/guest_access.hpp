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

// The read-only check of a source guest, with its network configuration when asked for.
struct GuestInspection {
  bool inspected = false;  // libguestfs found one operating system and mounted it
  GuestFacts facts;
  std::optional<GuestNetworkConfig> network;  // no value: not asked for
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
  // and, with `readNetwork`, what readGuestNetwork gives.
  virtual GuestInspection inspectGuest(const std::vector<std::string>& images,
                                       const std::string& format, bool readNetwork,
                                       ProgressObserver* progress) = 0;
  // One writing launch on `qcows`: the changes of `plan` and the .link files, then the
  // rebuilt initramfs listed again. No launch when both are empty.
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

// Through guestfish processes (the command runner); holds no data.
class GuestfishGuestAccess final : public GuestAccess {
 public:
  GuestNetworkConfig readGuestNetwork(const std::vector<std::string>& images,
                                      const std::string& format,
                                      ProgressObserver* progress) override;
  void writeNicLinks(const std::vector<std::string>& qcows, const std::vector<NicLink>& links,
                     ProgressObserver* progress) override;
  GuestInspection inspectGuest(const std::vector<std::string>& images, const std::string& format,
                               bool readNetwork, ProgressObserver* progress) override;
  GuestFixWrite fixGuest(const std::vector<std::string>& qcows, const GuestFixPlan& plan,
                         const std::vector<NicLink>& links, ProgressObserver* progress) override;
};

}  // namespace tarvolin
