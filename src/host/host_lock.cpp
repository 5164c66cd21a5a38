// The host-wide lock over flock(2), polled so that a signal can end the wait.
#include "host/host_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>
#include <utility>

#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Tells waiting runs who holds the lock and since when; best effort, the lock itself is
// the flock.
void writeHolder(int fd) {
  const std::string text =
      std::to_string(::getpid()) + " " + std::to_string(std::time(nullptr)) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  (void)n;
}

}  // namespace

HostLock::~HostLock() { release(); }

HostLock::HostLock(HostLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      contended_(other.contended_),
      waitedMs_(other.waitedMs_),
      takenAt_(other.takenAt_) {}

HostLock& HostLock::operator=(HostLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    contended_ = other.contended_;
    waitedMs_ = other.waitedMs_;
    takenAt_ = other.takenAt_;
  }
  return *this;
}

std::optional<HostLock> HostLock::acquire(const std::string& path,
                                         const std::function<bool()>& keepWaiting, int pollMs) {
  HostLock lock;
  const auto start = std::chrono::steady_clock::now();
  // O_NOFOLLOW: root must not be steered into locking (or creating) some other file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw V2vError("open " + path + ": " + std::strerror(errno), "", false);
  // Polled rather than blocking: the tool's signal handlers restart a blocked flock,
  // so a blocking wait could not be interrupted by Ctrl-C.
  while (true) {
    // Asked before every retry, so that a signal that came during the pause ends the
    // wait even if the lock has just become free.
    if (lock.contended_ && keepWaiting && !keepWaiting()) {
      ::close(fd);
      return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock.fd_ = fd;
      lock.takenAt_ = std::chrono::steady_clock::now();
      writeHolder(fd);
      break;
    }
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      throw V2vError("flock " + path + ": " + std::strerror(err), "", false);
    }
    lock.contended_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs > 0 ? pollMs : 1));
  }
  lock.waitedMs_ = msSince(start);
  return std::optional<HostLock>(std::move(lock));
}

HostLock::Holder HostLock::holderOf(const std::string& path) {
  Holder holder;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return holder;
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) return holder;
  std::istringstream in(std::string(buf, static_cast<std::size_t>(n)));
  long pid = 0;
  long long since = 0;
  if (!(in >> pid >> since) || pid <= 0 || since <= 0) return holder;
  // A holder that is gone (the file keeps the last holder's line) names nobody.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return holder;
  holder = {pid, since};
  return holder;
}

long long HostLock::heldMs() const { return held() ? msSince(takenAt_) : 0; }

void HostLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tarvolin
