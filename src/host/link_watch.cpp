/*
 * A background thread reads one block of each watched file per round, and kills the server
 * processes when a round overruns its time. run() sleeps on wake_ between rounds; probeRound()
 * leaves the reads to a second thread, since a read that hangs cannot time itself out. mutex_
 * guards disarmed_, and the signals are sent while it is held, so none can follow once disarm()
 * has returned.
 */
#include "host/link_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>

namespace tarvolin {
namespace {

constexpr std::size_t kBlock = 4096;

// One block of `path`, a different one each round, so that no cache answers for the link.
void readBlock(const std::string& path, unsigned round) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Rounds up, so a partial last block counts: 10000 bytes make 3 blocks. Rounds 1, 2 and 3 then
    // read at offsets 8192, 4096 and 0.
    const auto blocks = static_cast<std::uint64_t>(st.st_size + kBlock - 1) / kBlock;
    const std::uint64_t offset = (static_cast<std::uint64_t>(round) * 7919 % blocks) * kBlock;
    char buffer[kBlock];
    // A failed read is no hang: the reader that meets it reports it.
    (void)::pread(fd, buffer, kBlock, static_cast<off_t>(offset));
  }
  ::close(fd);
}

}  // namespace

LinkWatch::LinkWatch(std::vector<std::string> files, std::vector<pid_t> servers, int everyMs,
                     int timeoutMs)
    : files_(std::move(files)),
      servers_(std::move(servers)),
      everyMs_(everyMs),
      timeoutMs_(timeoutMs) {
  thread_ = std::thread([this] { run(); });
}

LinkWatch::~LinkWatch() {
  disarm();
  if (thread_.joinable()) thread_.join();
  // Joined second because the watch thread is what fills stuckReader_.
  if (stuckReader_.joinable()) stuckReader_.join();
}

void LinkWatch::disarm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    disarmed_ = true;
  }
  wake_.notify_all();
}

void LinkWatch::run() {
  for (unsigned round = 1;; ++round) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is tested before sleeping too, so a disarm() that came during a probe is not
      // missed.
      if (wake_.wait_for(lock, std::chrono::milliseconds(everyMs_), [this] { return disarmed_; })) {
        return;
      }
    }
    if (!probeRound(round)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The owner may have disarmed while the probe was waiting; the servers may then be reaped
      // and their pids reused.
      if (!disarmed_) {
        lost_ = true;
        for (pid_t pid : servers_) ::kill(pid, SIGKILL);
      }
      return;
    }
  }
}

bool LinkWatch::probeRound(unsigned round) {
  struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  // Shared, because a stuck reader still locks and sets this after probeRound() has returned.
  auto probe = std::make_shared<Probe>();
  std::thread reader([this, probe, round] {
    for (const std::string& file : files_) readBlock(file, round);
    {
      std::lock_guard<std::mutex> lock(probe->mutex);
      probe->finished = true;
    }
    probe->done.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(probe->mutex);
    finished = probe->done.wait_for(lock, std::chrono::milliseconds(timeoutMs_),
                                    [&probe] { return probe->finished; });
  }
  if (finished) {
    reader.join();
    return true;
  }
  // The reader ends once the servers are gone, killed here or stopped by the owner.
  stuckReader_ = std::move(reader);
  return false;
}

}  // namespace tarvolin
