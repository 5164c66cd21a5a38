/*
 * Starts a program in a process group of its own, feeds and drains its streams from one thread
 * with poll, and turns its end into a RunResult. The constructor sets up the descriptors and the
 * deadline; after that the waiting goes through pump(), which appends output to result_ and sets a
 * descriptor to -1 once it is finished. wait() adds reaping and the time-out, and reaped_ keeps
 * later calls from signalling a pid that is no longer the child's. The /proc listing at the end
 * serves both childPids() and the note on a hung run.
 */
#include "tool_run.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "support/test_support.hpp"
#include "test_paths.hpp"

extern char** environ;

namespace tarvolin {
namespace test {
namespace {

// The steady clock keeps deadlines from moving when the wall clock is set.
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Declared here because wait() needs it before the /proc helpers it is built on are defined.
std::string hangNote(pid_t group, const std::string& out, int timeoutSec);

// Takes a reference so that the owner's copy becomes -1: closing twice is then harmless, and
// pump() leaves the stream out.
void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The inherited environment with `overrides` ("NAME=value") replacing same-named entries.
std::vector<std::string> buildEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  // An entry without '=' counts as a name as a whole, since find() then gives npos.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      return nameOf(o) == nameOf(entry);
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers lead into `items`, which must outlive the result and stay unchanged; the null at
// the end is what the spawn call stops at.
std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// A pseudo-terminal pair without output processing; -1s when none can be had.
bool openPty(int& master, int& slave) {
  // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal.
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    closeFd(master);
    return false;
  }
  slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    closeFd(master);
    return false;
  }
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &tio);
  }
  // A new pseudo-terminal reports a size of 0 by 0, so a program that asks for the width needs one
  // set here.
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 120;
  ioctl(slave, TIOCSWINSZ, &ws);
  return true;
}

// The shell's convention: a child killed by SIGTERM (15) gives 128 + 15 = 143, the same as one
// that exits with 143 itself.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string tail(const std::string& s, size_t n) {
  return s.size() <= n ? s : "[...]\n" + s.substr(s.size() - n);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const RunOptions& options)
    : stdinData_(options.holdStdin ? std::string() : options.stdinData),
      stdinHeld_(options.holdStdin) {
  // A child that exits early must not take the test down with SIGPIPE on its stdin.
  ::signal(SIGPIPE, SIG_IGN);
  timeoutSec_ = options.timeoutSec;
  // The deadline runs from construction, not from wait(), so time spent in waitUntil() counts
  // towards it too.
  deadlineMs_ = nowMs() + static_cast<long long>(options.timeoutSec) * 1000;
  // Stays in place on each early return below; wait() hands it out at once because pid_ is still
  // -1.
  result_.exitCode = 127;
  if (argv.empty()) return;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps the parent's pipe ends out of the child. The dup2 actions below clear the
  // flag on the copies that become 0, 1 and 2.
  bool ok = pipe2(in, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
  if (ok) ok = options.stdoutTerminal ? openPty(out[0], out[1]) : pipe2(out, O_CLOEXEC) == 0;
  if (!ok) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec. Without this the child would inherit the SIG_IGN for
  // SIGPIPE set above, and a SIGINT ignored by the test's own parent.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is why killpg(pid_) works
  // elsewhere.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  // Copies, because the spawn call wants writable char pointers; they have to live until it
  // returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnv(options.env);
  std::vector<char*> cargs = cStrings(args);
  std::vector<char*> cenv = cStrings(env);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The parent must drop the child's ends, or its own open write ends would keep the output
  // streams from ever reporting their end.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    return;
  }
  pid_ = pid;
  result_.exitCode = -1;
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  // poll() only promises room for some bytes, so a blocking write of a long stdinData could stall
  // while the child waits for its output to be read.
  for (int fd : {inFd_, outFd_, errFd_}) setNonBlocking(fd);
  if (stdinData_.empty() && !stdinHeld_) closeFd(inFd_);
}

// Only queues the text: the bytes go out in later pump() passes, so a wait has to follow. An empty
// text just closes the input.
void ChildProcess::writeStdin(const std::string& text) {
  stdinHeld_ = false;
  stdinData_ = text;
  stdinOffset_ = 0;
  if (stdinData_.empty()) closeFd(inFd_);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    killpg(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

long long ChildProcess::msLeft() const { return deadlineMs_ - nowMs(); }

bool ChildProcess::pump(int timeoutMs) {
  pollfd fds[3];
  // Maps each poll slot back to its member, as the slots shift: with stdin closed or held, slot 0
  // is standard output. Closing through the pointer also updates the member.
  int* owners[3];
  nfds_t n = 0;
  if (inFd_ >= 0 && !stdinHeld_) {
    fds[n] = {inFd_, POLLOUT, 0};
    owners[n++] = &inFd_;
  }
  if (outFd_ >= 0) {
    fds[n] = {outFd_, POLLIN, 0};
    owners[n++] = &outFd_;
  }
  if (errFd_ >= 0) {
    fds[n] = {errFd_, POLLIN, 0};
    owners[n++] = &errFd_;
  }
  if (n == 0) {
    // Sleeps so that wait() does not spin while a child that closed its streams is still running.
    if (timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return false;
  }
  // A negative time-out would make poll() wait without limit.
  int rc = poll(fds, n, std::max(0, timeoutMs));
  // A failed poll, by a signal for example, says nothing about the streams, so revents is not
  // looked at.
  if (rc < 0) return outFd_ >= 0 || errFd_ >= 0;
  char buf[65536];
  for (nfds_t i = 0; i < n; ++i) {
    // Not limited to POLLIN: a hang-up alone must reach the read below, which then sees the end
    // and closes the descriptor.
    if (fds[i].revents == 0) continue;
    int& fd = *owners[i];
    if (&fd == &inFd_) {
      ssize_t w = write(fd, stdinData_.data() + stdinOffset_, stdinData_.size() - stdinOffset_);
      if (w > 0) stdinOffset_ += static_cast<size_t>(w);
      // Closed after the last byte so that the child sees end of input, and also when the child
      // has gone (EPIPE). EAGAIN and EINTR leave the rest for the next pass.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdinOffset_ >= stdinData_.size())
        closeFd(fd);
      continue;
    }
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      (&fd == &outFd_ ? result_.out : result_.err).append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      // A pseudo-terminal reports EIO once the last writer is gone: that is its end too.
      closeFd(fd);
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::waitForStdout(const std::string& needle, int timeoutMs) {
  return waitUntil([&] { return result_.out.find(needle) != std::string::npos; }, timeoutMs);
}

bool ChildProcess::waitUntil(const std::function<bool()>& predicate, int timeoutMs) {
  const long long end = nowMs() + timeoutMs;
  while (true) {
    if (predicate()) return true;
    // The run's own deadline caps the wait: asked for 120000 ms with 5000 ms left of the run, it
    // gives up after 5000.
    long long left = std::min(end - nowMs(), msLeft());
    if (left <= 0) return false;
    // Once both streams have ended, the predicate gets a last look, since that pass may have
    // changed what it tests.
    if (!pump(static_cast<int>(std::min<long long>(left, 20)))) return predicate();
  }
}

void ChildProcess::signal(int signo) {
  // After reaping, the system may give the pid to another process, so nothing is sent any more.
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

void ChildProcess::signalGroup(int signo) {
  if (pid_ > 0 && !reaped_) killpg(pid_, signo);
}

RunResult ChildProcess::wait() {
  if (pid_ <= 0) return result_;
  long long exitedAt = -1;
  while (true) {
    // Reading goes on while the child runs, because a full pipe would block it. Slices of at most
    // 100 ms let the exit be noticed even when no output arrives.
    bool open = pump(static_cast<int>(std::max<long long>(0, std::min<long long>(msLeft(), 100))));
    if (!reaped_) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        result_.exitCode = decodeStatus(status);
        exitedAt = nowMs();
      }
    }
    // Output still held open by a straggler after the child's exit is not waited for long.
    if (reaped_ && (!open || nowMs() - exitedAt > 2000)) break;
    // Checked after the normal end, so a run that finished in this last pass is not reported as
    // hung.
    if (msLeft() <= 0) {
      result_.timedOut = true;
      // Taken before the kill, while the programs of the group can still be found in /proc.
      result_.hang = hangNote(pid_, result_.out, timeoutSec_);
      std::cerr << "[ hung ] " << result_.hang << std::endl;
      if (!reaped_) {
        killpg(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        result_.exitCode = decodeStatus(status);
      }
      break;
    }
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
  return result_;
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  ChildProcess child(argv, options);
  return child.wait();
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{kToolBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

namespace {

struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  long ppid = 0;
  long pgrp = 0;
};

// Every process's /proc/PID/stat entry that could be read.
std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    // Only process folders have names that begin with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // readFile, not an istreambuf_iterator: reading the entry of a process that has just
    // exited fails with ESRCH, which the iterator throws (and the listing would leak).
    const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses.
    size_t open = stat.find('('), close = stat.rfind(')');
    // An entry without both parentheses, such as an empty one, is passed over.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcStat p;
    p.pid = static_cast<pid_t>(atol(e->d_name));
    p.comm = stat.substr(open + 1, close - open - 1);
    // Starting after the last ')' makes the state the first field: "7 (a) b) S 1 7" gives the name
    // "a) b", parent 1 and group 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    rest >> state >> p.ppid >> p.pgrp;
    found.push_back(p);
  }
  closedir(proc);
  return found;
}

// What a run that hung was doing: its last "Step" line and the programs of its group.
std::string hangNote(pid_t group, const std::string& out, int timeoutSec) {
  std::string step = "no step printed yet";
  // The last match is the step reached; a carriage return ends it as well as a newline, because
  // progress displays redraw their line.
  const size_t at = out.rfind("Step ");
  if (at != std::string::npos) {
    const size_t end = out.find_first_of("\r\n", at);
    step = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string running;
  for (const ProcStat& p : allProcesses()) {
    if (p.pgrp == group) running += (running.empty() ? "" : ", ") + p.comm;
  }
  return "no end within " + std::to_string(timeoutSec) + " s; hung in \"" + step +
         "\" with these programs running: " + (running.empty() ? "none" : running);
}

}  // namespace

// The kernel cuts command names to 15 characters, so `comm` must be cut too: qemu-system-x86_64 is
// listed as "qemu-system-x86". The result is a snapshot, and a listed process may end at any time.
std::vector<pid_t> childPids(pid_t parent, const std::string& comm) {
  std::vector<pid_t> found;
  for (const ProcStat& p : allProcesses()) {
    if (p.ppid == parent && p.comm == comm) found.push_back(p.pid);
  }
  return found;
}

// Keeps the last 12000 bytes of each stream, where the cause of a failure usually stands.
std::string describe(const RunResult& r) {
  std::ostringstream s;
  s << "exit code " << r.exitCode << (r.timedOut ? " (timed out: " + r.hang + ")" : "")
    << "\n--- stdout ---\n"
    << tail(r.out, 12000) << "\n--- stderr ---\n"
    << tail(r.err, 12000);
  return s.str();
}

}  // namespace test
}  // namespace tarvolin
