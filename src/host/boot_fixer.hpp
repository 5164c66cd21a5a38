// Puts a bootloader at the UEFI fallback path of converted images, with guestfish.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest/guest_check.hpp"
#include "guest/nic_names.hpp"
#include "host/process.hpp"

namespace tarvolin {

enum class BootFixOutcome : std::int32_t {
  kApplied = 0,    // a fallback bootloader is in place (found or written)
  kNoEsp = 1,      // no EFI System Partition
  kError = 2,      // a tool run failed
  kAmbiguous = 3,  // ESP found, but no single bootloader to copy
};

// The answer of ensureEfiFallback. The outcome alone says whether the fix failed (a
// result nobody filled in says kError); the note is the one operator line that goes with
// it, never a second channel: with kApplied what is in place (an info line), with kError
// what failed (an error line, before the step's own), empty with kNoEsp and kAmbiguous,
// whose texts are the step's.
struct BootFixResult {
  BootFixOutcome outcome = BootFixOutcome::kError;
  std::string note;
};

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

// What the --fix-guest write did.
struct GuestFixOutcome {
  bool ok = false;
  std::string error;  // the tool's message when not ok
  // The rebuilt initramfs, listed again; no value when none was rebuilt.
  std::optional<InitramfsListing> rebuilt;
};

class BootFixer {
 public:
  virtual ~BootFixer() = default;
  // Attaches all images, in order, to every tool run. Raises nothing: a failed tool run
  // is the outcome kError.
  virtual BootFixResult ensureEfiFallback(const std::vector<std::string>& qcows,
                                          ProgressObserver* progress) = 0;
  // Inspects the guest on `images`, read-only, each attached as `format` ("qcow2", "vmdk"),
  // and collects the interface names its network configuration uses. Raises nothing.
  virtual GuestNetworkConfig readGuestNetwork(const std::vector<std::string>& images,
                                              const std::string& format,
                                              ProgressObserver* progress) = 0;
  // Writes each link's file, mode 0644, into the guest on `qcows`; false when that failed.
  virtual bool writeNicLinks(const std::vector<std::string>& qcows,
                             const std::vector<NicLink>& links, ProgressObserver* progress) = 0;
  // One read-only launch on `images` (attached as `format`): the facts of the guest check
  // and, with `readNetwork`, what readGuestNetwork gives. Raises nothing.
  virtual GuestInspection inspectGuest(const std::vector<std::string>& images,
                                       const std::string& format, bool readNetwork,
                                       ProgressObserver* progress) = 0;
  // One writing launch on `qcows`: the changes of `plan` and the .link files, then the
  // rebuilt initramfs listed again. Raises nothing.
  virtual GuestFixOutcome fixGuest(const std::vector<std::string>& qcows,
                                   const GuestFixPlan& plan, const std::vector<NicLink>& links,
                                   ProgressObserver* progress) = 0;
};

// What the inspection of an ESP calls for.
enum class FallbackAction : std::int32_t {
  kAlreadyPresent = 0,  // \EFI\BOOT\BOOTX64.EFI exists: leave it alone
  kCopy = 1,            // copy `source` (and `companion`, if any) into /EFI/BOOT
  kAmbiguous = 2,       // no single bootable source: write nothing
};

struct FallbackDecision {
  FallbackAction action = FallbackAction::kAmbiguous;
  std::string source;     // path on the ESP, letter case as listed; empty unless kCopy
  std::string companion;  // grubx64.efi beside a shim source, else empty
  std::string note;       // for kAlreadyPresent and kCopy
};

// The pure parts of GuestfishBootFixer, total over any input.

// Devices whose type is vfat in `list-filesystems` output, in output order.
std::vector<std::string> parseVfatDevices(const std::string& listFilesystemsOutput);
// Guestfish script that tests the fallback and the Windows boot manager, then lists /EFI.
std::string inspectionScript(const std::string& esp);
// Reads the output of inspectionScript.
FallbackDecision decideFallback(const std::string& inspectionOutput);
// Guestfish script that writes a kCopy decision to the ESP.
std::string writeScript(const std::string& esp, const FallbackDecision& decision);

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

class GuestfishBootFixer final : public BootFixer {
 public:
  BootFixResult ensureEfiFallback(const std::vector<std::string>& qcows,
                                  ProgressObserver* progress) override;
  GuestNetworkConfig readGuestNetwork(const std::vector<std::string>& images,
                                      const std::string& format,
                                      ProgressObserver* progress) override;
  bool writeNicLinks(const std::vector<std::string>& qcows, const std::vector<NicLink>& links,
                     ProgressObserver* progress) override;
  GuestInspection inspectGuest(const std::vector<std::string>& images, const std::string& format,
                               bool readNetwork, ProgressObserver* progress) override;
  GuestFixOutcome fixGuest(const std::vector<std::string>& qcows, const GuestFixPlan& plan,
                           const std::vector<NicLink>& links, ProgressObserver* progress) override;
};

}  // namespace tarvolin
