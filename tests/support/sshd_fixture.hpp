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

// Binds a folder over the home's ~/.ssh inside a mount namespace of this process's own (made
// once per process, with / private), so that neither OpenSSH nor libssh reads or writes the
// operator's real ~/.ssh. Creates the ~/.ssh mount point when it is missing and removes it
// again when it made it. Throws std::runtime_error when the namespace or the bind fails.
class PrivateSshHome {
 public:
  explicit PrivateSshHome(const std::string& folder);
  ~PrivateSshHome();
  PrivateSshHome(const PrivateSshHome&) = delete;
  PrivateSshHome& operator=(const PrivateSshHome&) = delete;

  // The ~/.ssh the folder is bound over ("/root/.ssh" for root).
  const std::string& sshDir() const { return sshDir_; }

 private:
  std::string sshDir_;
  bool createdMountPoint_ = false;
};

struct SshdOptions {
  // kKnown: the host key is in the client's known_hosts; kUnknown: known_hosts is empty;
  // kChanged: known_hosts holds another key for the same [127.0.0.1]:port.
  enum class HostKey { kKnown, kUnknown, kChanged } hostKey = HostKey::kKnown;
  // False: the client key is not in authorized_keys, so the login is refused.
  bool authorizeClient = true;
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
