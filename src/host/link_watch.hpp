// Turns a lost SSH link under mirrored remote files into read errors instead of reads that
// wait forever: neither libssh nor qemu's NBD client bounds a read whose answer never comes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvolin {

// Every `everyMs` reads one block of each of `files` (mirrored remote files, through the
// whole chain down to the remote sftp-server); when a round does not finish within
// `timeoutMs`, the link counts as lost and `servers` (the nbdkit processes) get SIGKILL, so
// that every read waiting on them fails with an I/O error.
class LinkWatch {
 public:
  LinkWatch(std::vector<std::string> files, std::vector<pid_t> servers, int everyMs,
            int timeoutMs);
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;
  // disarm(), then waits for the watch to end: a probe stuck in a read ends only once the
  // mirror's daemons are gone, so the owner stops them between disarm() and this.
  ~LinkWatch();

  // From now on the servers are never signalled (their owner is about to reap them).
  void disarm();
  // A round did not finish in time and the servers were killed.
  bool lost() const { return lost_; }

 private:
  void run();
  // Reads the round's block of every file; true when all of them finished.
  bool probeRound(unsigned round);

  const std::vector<std::string> files_;
  const std::vector<pid_t> servers_;
  const int everyMs_;
  const int timeoutMs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool disarmed_ = false;
  std::atomic<bool> lost_{false};
  std::thread stuckReader_;  // a probe that did not finish in time
  std::thread thread_;       // last: started once everything above is made
};

}  // namespace tarvolin
