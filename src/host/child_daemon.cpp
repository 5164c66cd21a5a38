/*
 * Forks a program into the background and looks after it until it is gone. start() hands back an
 * object owning the pid; running() and stop() both collect the exit status with waitpid and store
 * it in exitCode_. Once that is set the pid is not signalled or waited for again, since the system
 * may reuse the number.
 */
#include "host/child_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace tarvolin {
namespace {

// An exit with 3 gives 3, a death by SIGTERM (15) gives 128 + 15 = 143.
int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<ChildDaemon> ChildDaemon::start(const std::vector<std::string>& argv,
                                              const std::string& logPath) {
  if (argv.empty()) return std::nullopt;
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return std::nullopt;
  // Built before the fork, as allocating memory in the child would not be async-signal-safe. The
  // pointers refer to argv's own strings.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(1);
    // Its own process group: a Ctrl-C at the terminal reaches the tool, which stops the
    // daemon in its own order (the copy before the connection it reads through).
    ::setpgid(0, 0);
    // A signal mask survives fork and exec, so a SIGTERM blocked in the caller would stay blocked
    // in the daemon.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  return ChildDaemon(pid);
}

// The source is left with pid -1, so its destructor stops nothing.
ChildDaemon::ChildDaemon(ChildDaemon&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exitCode_(other.exitCode_) {}

ChildDaemon& ChildDaemon::operator=(ChildDaemon&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    exitCode_ = other.exitCode_;
  }
  return *this;
}

ChildDaemon::~ChildDaemon() { stop(); }

bool ChildDaemon::running() {
  if (pid_ < 0 || exitCode_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  exitCode_ = done == pid_ ? statusCode(status) : -1;
  return false;
}

void ChildDaemon::stop(int graceMs) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      // This wait has no time limit; a signal that interrupts it only makes it start again.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exitCode_ = statusCode(status);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarvolin
