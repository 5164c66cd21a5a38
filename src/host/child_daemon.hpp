// A long-running child the run uses (an SSH master, a disk server), ended when the object
// goes or when this process dies.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvolin {

class ChildDaemon {
 public:
  // Starts argv (argv[0] found on PATH, no shell) with stdin from /dev/null and stdout and
  // stderr appended to `logPath`; the child gets SIGTERM when this process dies, however it
  // dies. No value when it could not be started (the log file could not be opened, or
  // fork failed); a program that is not there starts and exits with 127.
  static std::optional<ChildDaemon> start(const std::vector<std::string>& argv,
                                          const std::string& logPath);

  ChildDaemon(ChildDaemon&& other) noexcept;
  ChildDaemon& operator=(ChildDaemon&& other) noexcept;
  ChildDaemon(const ChildDaemon&) = delete;
  ChildDaemon& operator=(const ChildDaemon&) = delete;
  ~ChildDaemon();  // stop()

  pid_t pid() const { return pid_; }
  // Not yet exited; reaps the child when it has.
  bool running();
  // Once it has exited (as seen by running() or stop()): its status, 128 + signal for a
  // signal; no value while it runs.
  std::optional<int> exitCode() const { return exitCode_; }
  // SIGTERM, then SIGKILL when it has not gone within `graceMs`; waits for it. Idempotent.
  void stop(int graceMs = 5000);

 private:
  explicit ChildDaemon(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

}  // namespace tarvolin
