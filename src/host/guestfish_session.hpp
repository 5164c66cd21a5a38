// One guestfish --listen server on a guest's images, driven one command at a time: the
// guest check's read-only launch and the Windows fix's writing one.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "guest/guest_check.hpp"
#include "host/guest_access.hpp"
#include "host/process.hpp"
#include "host/scratch_dir.hpp"

namespace tarvolin {

// Anything a guest names goes to guestfish as one word: no blanks, colons or quotes.
bool isSafeWord(const std::string& s);
// Reads at most `max` bytes of a host file; no value when it is larger.
std::optional<std::string> readLocal(const std::string& path, std::size_t max);
bool writeLocal(const std::string& path, const std::string& text);

// The pids of `pid`'s descendants, from /proc, children before grandchildren.
std::vector<int> descendantPids(int pid);

// The server, ended (exit, else a signal) with the object. A failed command ends the
// server, so every command is one that cannot fail on a path the guest lacks: is-file
// before filesize and download, is-dir before ls. The launch (`run`) is bounded: when it
// has not answered within the time-out, every process under the server (the appliance's
// qemu) is killed, the server itself only if it has not ended 15 s later, and timedOut()
// says so.
class GuestfishSession final : public GuestFileReader {
 public:
  // `writable`: --rw, and nothing mounted (mountAs does); else --ro, the one guest the
  // inspection finds mounted read-only. `launchTimeoutSeconds` 0: no bound.
  GuestfishSession(const std::vector<std::string>& images, const std::string& format,
                   ProgressObserver* progress, bool writable, int launchTimeoutSeconds);
  ~GuestfishSession() override;
  GuestfishSession(const GuestfishSession&) = delete;
  GuestfishSession& operator=(const GuestfishSession&) = delete;

  bool started() const { return mounted_ && !scratch_.path().empty(); }
  bool timedOut() const { return timedOut_; }
  const std::vector<std::pair<std::string, std::string>>& mounts() const { return mounts_; }
  // The inspection's answers about the root it mounted: "linux", "windows".
  const std::string& osType() const { return osType_; }
  const std::string& root() const { return root_; }
  const std::string& scratch() const { return scratch_.path(); }
  // Found before mounting: BitLocker volumes, and NTFS ones ntfs-3g would mount read-only.
  const std::vector<std::string>& bitLockerVolumes() const { return bitLocker_; }
  const std::vector<std::string>& readOnlyNtfs() const { return readOnlyNtfs_; }

  // The command's output; no value when it failed (or the server is gone).
  std::optional<std::string> call(const std::vector<std::string>& command);
  bool yes(const std::vector<std::string>& command);
  // Mounts read-write as the check found it (mount point, device); false when one failed.
  bool mountAs(const std::vector<std::pair<std::string, std::string>>& mounts);
  // Copies the regular file `path` of at most `maxBytes` to the host file `local`.
  bool download(const std::string& path, const std::string& local, std::size_t maxBytes);

  std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) override;
  bool exists(const std::string& path) override;
  std::vector<std::string> list(const std::string& dir) override;
  std::optional<std::string> fsUuid(const std::string& device) override;

  // What readGuestNetwork reads, over this server.
  GuestNetworkConfig readNetwork();

 private:
  // `run`, bounded by the time-out.
  bool launch(int launchTimeoutSeconds);
  // Mounts the one guest the inspection finds read-only, as -i would, but only the file
  // systems whose device exists: -i refuses a guest whose fstab names a device the
  // appliance lacks, and those are the guests this check is for.
  bool mountGuest();

  ProgressObserver* progress_;
  ScratchDir scratch_;
  int pid_ = 0;
  bool mounted_ = false;
  bool timedOut_ = false;
  std::string root_;
  std::string osType_;
  std::vector<std::pair<std::string, std::string>> mounts_;
  std::vector<std::string> bitLocker_;
  std::vector<std::string> readOnlyNtfs_;
  unsigned files_ = 0;
  std::optional<std::vector<std::string>> devices_;
};

// What the check needs of the Windows guest `s` mounted (guest_windows.cpp).
WindowsInspection readWindowsGuest(GuestfishSession& s);
// --fix-guest's write of a Windows plan: one writing launch on `qcows` that edits the SYSTEM
// hive (the original kept beside it) and reads it back; throws V2vError without a stage.
void writeWindowsFix(const std::vector<std::string>& qcows, const GuestFixPlan& plan,
                     ProgressObserver* progress, int launchTimeoutSeconds);

}  // namespace tarvolin
