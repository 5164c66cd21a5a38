#include "host/source_mirror.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

using Clock = std::chrono::steady_clock;

// nbdkit's ssh plugin connects only when qemu-storage-daemon opens the export, so this
// bounds the SSH connection and login of each remote file.
constexpr int kSshConnectSeconds = 20;
constexpr int kNbdkitReadyMs = 15000;
// How often the link under the remote files is probed, and how long a probe may take before
// the link counts as lost: long enough for the reads queued before it on a slow link.
constexpr int kProbeEveryMs = 10000;
constexpr int kProbeTimeoutMs = 30000;
// Every NBD node connects (and logs in over SSH) before the daemon is ready.
constexpr int kDaemonReadyMs = (kSshConnectSeconds + 15) * 1000;

[[noreturn]] void fail(const std::string& text) { throw V2vError(text, "", false); }

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The error lines nbdkit logged ("nbdkit: ssh[1]: error: <text>"), as their texts.
std::vector<std::string> nbdkitErrors(const std::string& log) {
  std::vector<std::string> errors;
  for (const std::string& line : nonEmptyLines(log)) {
    const std::size_t at = line.find("error: ");
    if (at != std::string::npos) errors.push_back(line.substr(at + 7));
  }
  return errors;
}

// qemu-storage-daemon's own error line, without the option it quotes (its JSON).
std::string daemonError(const std::string& log) {
  std::string found;
  for (const std::string& line : nonEmptyLines(log)) {
    if (startsWith(line, "qemu-storage-daemon: ")) found = line.substr(21);
  }
  if (startsWith(found, "--blockdev ") || startsWith(found, "--export ")) {
    const std::size_t end = found.rfind("}: ");
    if (end != std::string::npos) found = found.substr(end + 3);
  }
  return found;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Decodes the octal escapes (\040 for a space) of a /proc/self/mountinfo field.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool isMounted(const std::string& path) {
  std::istringstream lines(readText("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (fields >> id >> parent >> device >> root >> mountPoint &&
        unescapeMountField(mountPoint) == path) {
      return true;
    }
  }
  return false;
}

bool waitForFile(const std::string& path, ChildDaemon& child, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    if (!child.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string describe(const MirrorExport& item) {
  if (item.remote) return sshUri(*item.remote);
  return item.localFile + " (bytes " + std::to_string(item.offset) + " to " +
         std::to_string(item.offset + item.size) + ")";
}

void checkExports(const std::vector<MirrorExport>& exports) {
  for (const MirrorExport& item : exports) {
    const std::string& name = item.localName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      fail("cannot mirror a file named '" + name + "': not a plain file name");
    }
    if (item.remote.has_value() == !item.localFile.empty()) {
      fail("cannot mirror " + name + ": it needs either a remote file or a local one");
    }
    // qemu's block layer counts whole sectors (an NBD node rounds up, a raw node refuses);
    // a disk file is made of them anyway.
    if (item.size % 512 != 0) {
      fail("cannot serve the file " + name + " in place: its size (" +
           std::to_string(item.size) + " bytes) is not a multiple of 512 bytes");
    }
  }
  if (!onPath("qemu-storage-daemon")) {
    fail("qemu-storage-daemon is not installed (Debian package qemu-system-common): it "
         "serves the source's disks in place");
  }
  for (const MirrorExport& item : exports) {
    if (item.remote && !onPath("nbdkit")) {
      fail("nbdkit is not installed (Debian package nbdkit): it reads the disks of " +
           sshUri(*item.remote) + " over SSH");
    }
  }
  if (!exports.empty() && ::access("/dev/fuse", R_OK | W_OK) != 0) {
    fail("/dev/fuse is missing: the source's disks are served in place through FUSE (load "
         "the fuse module: modprobe fuse)");
  }
}

std::vector<std::string> nbdkitArgv(const SshLocation& remote, const std::string& socket,
                                    const std::string& pidFile) {
  std::vector<std::string> argv = {"nbdkit", "--exit-with-parent", "-f", "-r",
                                   "-U", socket, "-P", pidFile, "ssh",
                                   "host=" + remote.host};
  if (remote.port) argv.push_back("port=" + std::to_string(*remote.port));
  if (!remote.user.empty()) argv.push_back("user=" + remote.user);
  argv.push_back("path=" + remote.path);
  argv.push_back("verify-remote-host=true");
  argv.push_back("timeout=" + std::to_string(kSshConnectSeconds));
  return argv;
}

// Why a remote file could not be opened, from nbdkit's error lines.
std::string remoteFailure(const MirrorExport& item, const std::vector<std::string>& errors) {
  const std::string uri = sshUri(*item.remote);
  const std::string& host = item.remote->host;
  const std::string said = joinSpace(errors);
  if (said.find("host key") != std::string::npos && said.find("changed") != std::string::npos) {
    return "the host key of " + host + " is not the one ~/.ssh/known_hosts holds for it (" +
           said + "): if the host was reinstalled, check its new fingerprint, remove the old "
           "key (ssh-keygen -R " + host + ") and connect once with ssh to add the new one";
  }
  if (said.find("host key") != std::string::npos) {
    return "the host key of " + host + " is not in ~/.ssh/known_hosts (" + said +
           "): check its fingerprint, then connect once with ssh and accept it";
  }
  if (said.find("cannot open file") != std::string::npos &&
      said.find("No such file") == std::string::npos &&
      said.find("Permission denied") == std::string::npos) {
    return "cannot read " + uri + ": " + said + "; ESXi keeps the files of a running VM "
           "locked: shut the VM down and run again";
  }
  return "cannot read " + uri + " over SSH: " + said;
}

// A forked copy of this process that SIGKILLs `servers` when this process dies, however it
// dies. nbdkit sets its own parent-death signal to SIGTERM, which it cannot act on while a
// thread waits on a silent link; it would then keep qemu-storage-daemon (stopping, but
// waiting for that read) and its mounts alive. -1 when fork failed.
pid_t startGuard(const std::vector<pid_t>& servers) {
  const pid_t parent = ::getpid();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on. No descriptor of this process stays open in
  // it: a pipe end held here would keep a reader of that pipe from its end.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == parent) {
    int signo = 0;
    while (::sigwait(&term, &signo) != 0) {
    }
  }
  for (pid_t server : servers) ::kill(server, SIGKILL);
  ::_exit(0);
}

void endGuard(pid_t& guard) {
  if (guard <= 0) return;
  ::kill(guard, SIGKILL);
  int status = 0;
  while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
  }
  guard = -1;
}

}  // namespace

FuseSourceMirror::~FuseSourceMirror() { stop(); }

void FuseSourceMirror::start(const std::string& dir, const std::vector<MirrorExport>& exports) {
  stop();
  linkLost_ = false;
  checkExports(exports);
  std::string work = "/tmp/tarvolin-v2v-mirror-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) fail("cannot make a folder under /tmp for the mirror");
  workDir_ = work;
  // The kernel lists mounts by absolute path.
  const std::string base = stripTrailingSlash(std::filesystem::absolute(dir).lexically_normal());
  try {
    for (const MirrorExport& item : exports) {
      const std::string path = base + "/" + item.localName;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
      if (fd < 0) fail("cannot make " + path + ": " + std::strerror(errno));
      ::close(fd);
      mountPoints_.push_back(path);
    }
    startNbdkits(exports);
    std::vector<pid_t> servers;
    for (const ChildDaemon& child : nbdkits_) servers.push_back(child.pid());
    if (!servers.empty()) guard_ = startGuard(servers);
    startDaemon(exports);
    std::vector<std::string> remoteFiles;
    for (std::size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].remote) remoteFiles.push_back(mountPoints_[i]);
    }
    if (!remoteFiles.empty()) {
      watch_ = std::make_unique<LinkWatch>(std::move(remoteFiles), std::move(servers),
                                           kProbeEveryMs, kProbeTimeoutMs);
    }
  } catch (...) {
    stop();
    throw;
  }
}

void FuseSourceMirror::startNbdkits(const std::vector<MirrorExport>& exports) {
  for (std::size_t i = 0; i < exports.size(); ++i) {
    const MirrorExport& item = exports[i];
    if (!item.remote) {
      sockets_.emplace_back();
      continue;
    }
    const std::string base = workDir_ + "/nbd" + std::to_string(i);
    sockets_.push_back(base + ".sock");
    std::optional<ChildDaemon> child = ChildDaemon::start(
        nbdkitArgv(*item.remote, base + ".sock", base + ".pid"), base + ".log");
    if (!child) fail("cannot start nbdkit for " + sshUri(*item.remote));
    nbdkits_.push_back(std::move(*child));
    if (!waitForFile(base + ".pid", nbdkits_.back(), kNbdkitReadyMs)) {
      const std::vector<std::string> errors = nbdkitErrors(readText(base + ".log"));
      fail("nbdkit did not start for " + sshUri(*item.remote) +
           (errors.empty() ? std::string() : ": " + joinSpace(errors)));
    }
  }
}

void FuseSourceMirror::startDaemon(const std::vector<MirrorExport>& exports) {
  std::vector<std::string> argv = {"qemu-storage-daemon"};
  for (std::size_t i = 0; i < exports.size(); ++i) {
    const MirrorExport& item = exports[i];
    const std::string node = "n" + std::to_string(i);
    nlohmann::json blockdev;
    if (item.remote) {
      blockdev = {{"driver", "nbd"},
                  {"node-name", node},
                  {"read-only", true},
                  {"server", {{"type", "unix"}, {"path", sockets_[i]}}}};
    } else {
      blockdev = {{"driver", "raw"},
                  {"node-name", node},
                  {"read-only", true},
                  {"offset", item.offset},
                  {"size", item.size},
                  {"file", {{"driver", "file"}, {"filename", item.localFile},
                            {"read-only", true}}}};
    }
    const nlohmann::json fuseExport = {{"type", "fuse"},
                                       {"id", "e" + std::to_string(i)},
                                       {"node-name", node},
                                       {"mountpoint", mountPoints_[i]},
                                       {"writable", false}};
    argv.insert(argv.end(), {"--blockdev", blockdev.dump(), "--export", fuseExport.dump()});
  }
  const std::string pidFile = workDir_ + "/qsd.pid";
  const std::string log = workDir_ + "/qsd.log";
  argv.insert(argv.end(), {"--pidfile", pidFile});
  daemon_ = ChildDaemon::start(argv, log);
  if (!daemon_) fail("cannot start qemu-storage-daemon");
  if (!waitForFile(pidFile, *daemon_, kDaemonReadyMs)) {
    // The first remote file whose nbdkit logged an error is the one that failed.
    for (std::size_t i = 0; i < exports.size(); ++i) {
      if (!exports[i].remote) continue;
      const std::vector<std::string> errors =
          nbdkitErrors(readText(workDir_ + "/nbd" + std::to_string(i) + ".log"));
      if (!errors.empty()) fail(remoteFailure(exports[i], errors));
    }
    const std::string said = daemonError(readText(log));
    fail("qemu-storage-daemon could not serve the source's disks" +
         (said.empty() ? std::string(daemon_->running() ? ": it did not get ready" : "")
                       : ": " + said));
  }
  for (std::size_t i = 0; i < exports.size(); ++i) {
    struct stat st {};
    if (::stat(mountPoints_[i].c_str(), &st) != 0 || !isMounted(mountPoints_[i])) {
      fail("qemu-storage-daemon did not mount " + mountPoints_[i]);
    }
    if (static_cast<std::uint64_t>(st.st_size) != exports[i].size) {
      fail(describe(exports[i]) + " has " + std::to_string(st.st_size) + " bytes, not " +
           std::to_string(exports[i].size));
    }
  }
}

void FuseSourceMirror::stop() {
  // The watch may not signal the servers once they are reaped; its probe in flight ends
  // when they are gone.
  if (watch_) watch_->disarm();
  // Before the servers are reaped, so that it never signals a pid used again.
  endGuard(guard_);
  // qemu-storage-daemon unmounts its exports when it ends on SIGTERM.
  if (daemon_) daemon_->stop();
  daemon_.reset();
  for (const std::string& path : mountPoints_) {
    if (isMounted(path)) ::umount2(path.c_str(), MNT_DETACH);
  }
  for (ChildDaemon& child : nbdkits_) child.stop();
  nbdkits_.clear();
  for (const std::string& path : mountPoints_) ::unlink(path.c_str());
  mountPoints_.clear();
  sockets_.clear();
  if (watch_) linkLost_ = watch_->lost();
  watch_.reset();
  if (!workDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
    workDir_.clear();
  }
}

}  // namespace tarvolin
