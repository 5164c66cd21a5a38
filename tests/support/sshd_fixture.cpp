/*
 * Runs a real OpenSSH server on loopback and points this process's ~/.ssh at a folder made for the
 * test. The SshdFixture constructor prepares keys, authorized_keys and known_hosts, picks a port,
 * has PrivateSshHome bind a substitute passwd file, and then starts sshd. known_hosts and
 * sshd_config both carry port_, so start() rewrites both when it moves to another port. stop() and
 * freeze() find the connection processes by following parent pids read from /proc. Teardown ends
 * sshd first, then lifts the passwd bind, then deletes the folder.
 */
#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "host/process.hpp"
#include "util/text.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace test {
namespace {

// The reason is taken from errno, so this suits failed system calls; a failed command has no errno
// and throws its own message.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("sshd fixture: " + what + ": " + std::strerror(errno));
}

// The mount namespace is the process's from then on: once is enough, and a second unshare
// would hide the binds of fixtures still alive.
void enterPrivateMountNamespace() {
  static bool done = false;
  if (done) return;
  // unshare() moves the calling thread: threads and children created later inherit the new
  // namespace, threads already running keep the old one. It needs CAP_SYS_ADMIN.
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  // Nothing bound here may reach the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  // Set after both calls succeeded, so a failure leaves it false and the next fixture tries again.
  done = true;
}

// /etc/passwd with the home of uid replaced: OpenSSH and libssh find ~ through it, not $HOME.
std::string passwdWithHome(uid_t uid, const std::string& home) {
  std::string out;
  for (std::string line : splitLinesNoTrailingEmpty(readFile("/etc/passwd"))) {
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::size_t> colons;
    for (std::size_t i = line.find(':'); i != std::string::npos; i = line.find(':', i + 1)) {
      colons.push_back(i);
    }
    // Six colons make a complete entry; other lines pass through unchanged. In
    // "root:x:0:0:root:/root:/bin/bash" the colons are at 4, 6, 8, 10, 15 and 21, so the uid is
    // the "0" at 7 and the home is the 5 characters from 16.
    if (colons.size() == 6 &&
        line.substr(colons[1] + 1, colons[2] - colons[1] - 1) == std::to_string(uid)) {
      line.replace(colons[4] + 1, colons[5] - colons[4] - 1, home);
    }
    out += line + "\n";
  }
  return out;
}

void runOrThrow(const std::vector<std::string>& argv) {
  const CommandResult result = runCommand(argv);
  if (!result.ok()) {
    throw std::runtime_error("sshd fixture: " + argv[0] + " failed: " + result.stderrText);
  }
}

// ssh-keygen writes the private key at path and the public one at path.pub, which publicKey()
// reads. It asks before overwriting, so path must not exist yet.
void makeKey(const std::string& path) {
  runOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarvolin-test", "-f", path});
}

// The key as known_hosts and authorized_keys hold it: "type base64".
std::string publicKey(const std::string& path) {
  std::istringstream in(readFile(path + ".pub"));
  std::string type, key;
  in >> type >> key;
  // readFile() gives an empty text for a missing file, so that case ends here too. A comment after
  // the key is left unread.
  if (key.empty()) throw std::runtime_error("sshd fixture: no public key in " + path + ".pub");
  return type + " " + key;
}

// Binding with port 0 lets the kernel choose a free port, and getsockname() reads back which. The
// port is free again once the socket closes, so another process may take it before sshd does;
// start() retries for that.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    fail("bind a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Probe for start() to poll: the connect succeeds once something listens on the port. A failure of
// any kind is simply false, and no data is sent.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Every process as (pid, parent pid).
std::vector<std::pair<pid_t, pid_t>> processTable() {
  // Stays empty when /proc cannot be opened. Entries are read one by one, so a process that starts
  // or ends meanwhile may be missing.
  std::vector<std::pair<pid_t, pid_t>> procs;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
      // pid (comm) state ppid ...: the name may hold spaces and parentheses.
      const std::size_t close = stat.rfind(')');
      // A process that ended after readdir() reads as an empty text and is skipped here.
      if (close == std::string::npos) continue;
      // For "42 (a) b) S 7 ..." the last parenthesis is the one after b, which leaves " S 7 ..."
      // and so parent 7.
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      procs.emplace_back(static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(ppid));
    }
    ::closedir(dir);
  }
  return procs;
}

// dir/busybin with busybox's applets, and dir/busybox-shell, the ForceCommand that runs
// the client's command in busybox's ash with nothing else on PATH.
void makeBusyboxShell(const std::string& dir) {
  const std::string bin = dir + "/busybin";
  if (::mkdir(bin.c_str(), 0755) != 0) fail("mkdir " + bin);
  const CommandResult applets = runCommand({"busybox", "--list"});
  if (!applets.ok()) throw std::runtime_error("sshd fixture: busybox --list failed");
  // busybox chooses its applet by the name it is called under, so each link to the one binary acts
  // as that command.
  for (const std::string& applet : splitLinesNoTrailingEmpty(applets.stdoutText)) {
    std::filesystem::create_symlink("/usr/bin/busybox", bin + "/" + applet);
  }
  // With a ForceCommand set, sshd puts the client's own command in SSH_ORIGINAL_COMMAND. Each exec
  // replaces the script, so no extra shell stays in the process tree.
  writeFile(dir + "/busybox-shell",
            "#!/bin/sh\n"
            "case \"$SSH_ORIGINAL_COMMAND\" in\n"
            "  sftp|internal-sftp) exec /usr/lib/openssh/sftp-server ;;\n"
            "esac\n"
            "PATH=" + bin + " exec /usr/bin/busybox sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
  ::chmod((dir + "/busybox-shell").c_str(), 0755);
}

}  // namespace

PrivateSshHome::PrivateSshHome(const std::string& folder) {
  // Must come before the bind below, which would otherwise cover /etc/passwd for the whole host.
  enterPrivateMountNamespace();
  std::string templ = "/tmp/tarvolin-test-home-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
  home_ = templ;
  try {
    std::filesystem::create_symlink(folder, sshDir());
    writeFile(home_ + "/passwd", passwdWithHome(::getuid(), home_));
    if (::mount((home_ + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      fail("bind a passwd over /etc/passwd");
    }
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so the home is removed here. The
    // bind is the last step that can fail, so there is nothing to unmount.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    throw;
  }
}

// The bind goes before the home that holds its source file. MNT_DETACH lets it go even while some
// process has the file open.
PrivateSshHome::~PrivateSshHome() {
  ::umount2("/etc/passwd", MNT_DETACH);
  std::error_code ec;
  // remove_all() deletes the .ssh link without following it, so the folder it points to stays with
  // its owner.
  std::filesystem::remove_all(home_, ec);
}

std::vector<pid_t> descendantsOf(pid_t ancestor) {
  const std::vector<std::pair<pid_t, pid_t>> procs = processTable();
  std::vector<pid_t> found;
  std::vector<pid_t> parents{ancestor};
  // Breadth first over one snapshot: parents grows while it is walked. From 10 with the pairs
  // (11,10) and (12,11) it becomes 10, 11, 12, and found is 11, 12. The index stays valid when
  // push_back() reallocates.
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const auto& [pid, ppid] : procs) {
      if (ppid != parents[i]) continue;
      parents.push_back(pid);
      found.push_back(pid);
    }
  }
  return found;
}

SshdFixture::SshdFixture(SshdOptions options) : options_(options) {
  std::string templ = "/tmp/tarvolin-test-sshd-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
  dir_ = templ;
  clientDir_ = dir_ + "/client";
  try {
    if (::mkdir(clientDir_.c_str(), 0700) != 0) fail("mkdir " + clientDir_);
    makeKey(dir_ + "/host_ed25519");
    makeKey(clientKeyPath());
    writeFile(dir_ + "/authorized_keys",
              options.authorizeClient ? publicKey(clientKeyPath()) + "\n" : "");
    // Chosen before known_hosts is written, because the entry names the port.
    port_ = freeLoopbackPort();
    std::string known;
    if (options.hostKey == SshdOptions::HostKey::kKnown) {
      known = publicKey(dir_ + "/host_ed25519");
    } else if (options.hostKey == SshdOptions::HostKey::kChanged) {
      makeKey(dir_ + "/other_ed25519");
      known = publicKey(dir_ + "/other_ed25519");
    }
    // OpenSSH writes a host on a port other than 22 as [host]:port. For kUnknown known is still
    // empty and the file is written without an entry.
    if (!known.empty()) known = "[127.0.0.1]:" + std::to_string(port_) + " " + known + "\n";
    writeFile(knownHostsPath(), known);
    if (options.busyboxShell) makeBusyboxShell(dir_);
    home_ = std::make_unique<PrivateSshHome>(clientDir_);
    start();
  } catch (...) {
    // The destructor will not run after a throw. The bind is lifted first, then the folder behind
    // the ~/.ssh link is deleted.
    home_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

void SshdFixture::start() {
  // A port taken between the probe and sshd's bind: another one, a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first attempt uses the port from the constructor, which known_hosts already names.
    if (attempt > 0) {
      port_ = freeLoopbackPort();
      // known_hosts names the port.
      std::string known = readFile(knownHostsPath());
      const std::size_t space = known.find(' ');
      if (space != std::string::npos) {
        writeFile(knownHostsPath(), "[127.0.0.1]:" + std::to_string(port_) + known.substr(space));
      }
    }
    // StrictModes is off because sshd would otherwise refuse an authorized_keys file below the
    // world-writable /tmp.
    writeFile(dir_ + "/sshd_config",
              "ListenAddress 127.0.0.1\n"
              "Port " + std::to_string(port_) + "\n"
              "HostKey " + dir_ + "/host_ed25519\n"
              "PidFile " + dir_ + "/sshd.pid\n"
              "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
              "PermitRootLogin prohibit-password\n"
              "PubkeyAuthentication yes\n"
              "PasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "UseDNS no\n"
              "MaxStartups 50\n"
              "MaxSessions 50\n"
              "LogLevel VERBOSE\n"
              "Subsystem sftp /usr/lib/openssh/sftp-server\n" +
              (options_.busyboxShell ? "ForceCommand " + dir_ + "/busybox-shell\n" : ""));
    // sshd re-executes itself, so it must be started by its absolute path.
    sshd_ = ChildDaemon::start({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"},
                               dir_ + "/sshd.log");
    if (!sshd_) throw std::runtime_error("sshd fixture: sshd could not be started");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An sshd that exits, as when its port is taken, ends the wait at once; one that runs but does
    // not accept gets 20 seconds before it is stopped and the next attempt begins.
    while (sshd_->running() && std::chrono::steady_clock::now() < deadline) {
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sshd_->stop(1000);
  }
  throw std::runtime_error("sshd fixture: sshd did not start: " + log());
}

SshdFixture::~SshdFixture() {
  stop();
  home_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

SshLocation SshdFixture::location(const std::string& path) const {
  SshLocation location;
  location.user = "root";
  location.host = "127.0.0.1";
  location.port = port_;
  location.path = path;
  return location;
}

std::vector<std::string> SshdFixture::sshCommand() const {
  // BatchMode makes ssh fail instead of prompting. Strict checking refuses a host key that
  // known_hosts lacks or contradicts, so these commands fail under kUnknown and kChanged.
  return {"ssh", "-p", std::to_string(port_), "-o", "BatchMode=yes", "-o",
          "StrictHostKeyChecking=yes", "root@127.0.0.1"};
}

pid_t SshdFixture::pid() const { return sshd_ ? sshd_->pid() : -1; }

int SshdFixture::connectionCount() const {
  if (!sshd_) return 0;
  int count = 0;
  for (const auto& proc : processTable()) {
    // Deeper descendants are left out: with the listener at 100, the pairs (101,100) and (102,101)
    // count as one connection.
    if (proc.second == sshd_->pid()) ++count;
  }
  return count;
}

std::string SshdFixture::log() const { return readFile(dir_ + "/sshd.log"); }

void SshdFixture::stop() {
  if (!sshd_) return;
  // Descendants are listed while the listener lives: once it dies its children get another parent,
  // and a walk from its pid would miss them.
  for (pid_t pid : descendantsOf(sshd_->pid())) ::kill(pid, SIGKILL);
  ::kill(sshd_->pid(), SIGKILL);
  ::kill(sshd_->pid(), SIGCONT);
  sshd_->stop(1000);
  sshd_.reset();
}

// The listener is stopped before its children are looked up, so that it forks no further
// connections. sshd_ stays set, so pid() still answers and stop() can end the frozen processes, as
// SIGKILL works on stopped ones too.
void SshdFixture::freeze() {
  if (!sshd_) return;
  ::kill(sshd_->pid(), SIGSTOP);
  // Again after the stop: a connection forked meanwhile is caught by the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    for (pid_t pid : descendantsOf(sshd_->pid())) ::kill(pid, SIGSTOP);
  }
}

}  // namespace test
}  // namespace tarvolin
