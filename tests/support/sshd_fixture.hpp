// A real sshd on 127.0.0.1 for one test process, with a private ~/.ssh for that process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/child_daemon.hpp"
#include "vmware/source_location.hpp"

namespace tarvolin {
namespace test {

// Gives this process a home of its own whose ~/.ssh is the folder: inside a mount namespace
// of the process's own (made once per process, with / private), /etc/passwd is bound over
// by a copy naming that home, so neither OpenSSH nor libssh reads or writes the operator's
// real ~/.ssh, and nothing under the real home is made or removed (a parallel test's
// rmdir of a mount point would detach this one's bind). Throws std::runtime_error when the
// namespace or the bind fails.
class PrivateSshHome {
 public:
  explicit PrivateSshHome(const std::string& folder);
  ~PrivateSshHome();
  PrivateSshHome(const PrivateSshHome&) = delete;
  PrivateSshHome& operator=(const PrivateSshHome&) = delete;

  // The process's ~/.ssh while the object lives: a link to the folder.
  std::string sshDir() const { return home_ + "/.ssh"; }

 private:
  std::string home_;
};

struct SshdOptions {
  // kKnown: the host key is in the client's known_hosts; kUnknown: known_hosts is empty;
  // kChanged: known_hosts holds another key for the same [127.0.0.1]:port.
  enum class HostKey { kKnown, kUnknown, kChanged } hostKey = HostKey::kKnown;
  // False: the client key is not in authorized_keys, so the login is refused.
  bool authorizeClient = true;
  // True: every command runs in busybox's ash with only busybox's applets on PATH, as on an
  // ESXi host (sftp stays OpenSSH's sftp-server).
  bool busyboxShell = false;
};

// sshd -D on a free loopback port with its own host key, root login by key only, no PAM,
// sftp-server; a client key (~/.ssh/id_ed25519) and known_hosts in a private ~/.ssh (see
// PrivateSshHome). Everything is stopped and removed when the object goes. Throws
// std::runtime_error when the server cannot be started.
class SshdFixture {
 public:
  explicit SshdFixture(SshdOptions options = {});
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int port() const { return port_; }
  // The fixture's folder: host keys, sshd_config, the log, the client folder.
  const std::string& dir() const { return dir_; }
  // The private ~/.ssh: id_ed25519(.pub) and known_hosts.
  const std::string& clientDir() const { return clientDir_; }
  std::string knownHostsPath() const { return clientDir_ + "/known_hosts"; }
  std::string clientKeyPath() const { return clientDir_ + "/id_ed25519"; }
  // root@127.0.0.1:port with `path`.
  SshLocation location(const std::string& path) const;
  // ssh with the options a test needs for its own commands on the server (BatchMode, the
  // port, root@127.0.0.1); append the remote command.
  std::vector<std::string> sshCommand() const;

  // The listening sshd; -1 once stopped.
  pid_t pid() const;
  // The connections sshd serves now (its direct children).
  int connectionCount() const;
  // What sshd logged so far.
  std::string log() const;

  // Kills sshd and every connection it serves: the link closes.
  void stop();
  // Stops (SIGSTOP) sshd and every connection it serves: the link stays up and nothing
  // answers, as when a cable is pulled. The destructor ends them.
  void freeze();

 private:
  void start();
  SshdOptions options_;
  std::string dir_;
  std::string clientDir_;
  int port_ = 0;
  std::optional<ChildDaemon> sshd_;
  std::unique_ptr<PrivateSshHome> home_;
};

// The processes below `ancestor` (children, then theirs), found in /proc.
std::vector<pid_t> descendantsOf(pid_t ancestor);

}  // namespace test
}  // namespace tarvolin
