// A host-wide exclusive lock (flock on a lock file) shared by every run of the tool on a host.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tarvolin {

// Owns the descriptor of the lock file; the lock is held while the descriptor is open.
// Move-only. Made only by acquire, so a HostLock holds the lock until it is released,
// moved from or destroyed.
class HostLock {
 public:
  ~HostLock();
  HostLock(HostLock&& other) noexcept;
  HostLock& operator=(HostLock&& other) noexcept;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

  // Opens `path` (created with mode 0600; a symbolic link there is refused) and waits for
  // an exclusive flock on it. While waiting it asks `keepWaiting` every `pollMs` and gives
  // up when the answer is false: no value then. Throws V2vError (empty stage) when the
  // platform refuses: "open <path>: <reason>" or "flock <path>: <reason>".
  [[nodiscard]] static std::optional<HostLock> acquire(
      const std::string& path, const std::function<bool()>& keepWaiting = {}, int pollMs = 10);

  // False only after release() or a move.
  bool held() const { return fd_ >= 0; }
  // Milliseconds spent until the lock was taken.
  long long waitedMs() const { return waitedMs_; }
  // True when the first attempt found the lock held by someone else.
  bool contended() const { return contended_; }
  // Milliseconds since the lock was taken; 0 when it is not held.
  long long heldMs() const;

  // Who holds the lock on `path` by what the holder wrote into the file when it took it
  // ("<pid> <start, seconds since the epoch>"); pid 0 when the file says nothing usable
  // or names a process that no longer runs.
  struct Holder {
    long pid = 0;
    long long sinceEpoch = 0;
  };
  static Holder holderOf(const std::string& path);

  // Releases the lock (closes the descriptor); harmless when not held.
  void release();

 private:
  HostLock() = default;

  int fd_ = -1;
  bool contended_ = false;
  long long waitedMs_ = 0;
  std::chrono::steady_clock::time_point takenAt_;
};

}  // namespace tarvolin
