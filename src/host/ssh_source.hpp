// The SSH host that holds a source folder: one shared OpenSSH connection for the run, and
// the listing and small reads the run makes over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/child_daemon.hpp"
#include "vmware/source_location.hpp"

namespace tarvolin {

struct RemoteEntry {
  std::string name;
  enum class Kind { kFile, kDirectory, kOther } kind = Kind::kOther;
  std::uint64_t size = 0;  // files only
};

struct RemoteRead {  // a small result: ok, or the remote side's error text
  bool ok = false;
  std::string data;
  std::string error;
};

class SourceHost {  // the SSH host that holds a source folder
 public:
  virtual ~SourceHost() = default;
  // Opens the run's one shared connection. Throws V2vError (no stage) whose message is the
  // operator's text: unreachable, login refused, unknown or changed host key (how to add it).
  virtual void connect(const SshLocation& location) = 0;
  // Entries of `dir` (absolute remote path; links followed); no value: not a directory.
  virtual std::optional<std::vector<RemoteEntry>> list(const std::string& dir) = 0;
  // At most `maxBytes` from the start of `path` (a file of the folder).
  virtual RemoteRead readHead(const std::string& path, std::size_t maxBytes) = 0;
  // Closes the shared connection; idempotent; the destructor of the real one calls it.
  virtual void close() = 0;
};

// How long the link may stay silent before a call gives up on it.
struct SshTimings {
  int connectTimeoutSeconds = 20;  // TCP connect and the SSH handshake
  int aliveIntervalSeconds = 10;   // a keep-alive after this much silence from the host,
  int aliveCountMax = 3;           // and the link counts as lost after this many unanswered
  int callTimeoutSeconds = 300;    // last resort: a call still running then is ended
};

// --- The lines the real host runs: pure, so that they are tested without a host. ---

// `text` in single quotes for a POSIX shell (ash, dash, bash); nothing in it is expanded.
std::string shellQuote(const std::string& text);

// The options every ssh command of the run carries: the operator's config, agent and
// known_hosts, never a prompt, never a key accepted by itself, bounded waits.
std::vector<std::string> sshCommonOptions(const SshTimings& timings);
// The run's one master connection: no command, the control socket at `controlPath`.
std::vector<std::string> sshMasterArgv(const SshLocation& location, const std::string& controlPath,
                                       const SshTimings& timings);
// `ssh -O <command>` (check, exit) to the master at `controlPath`.
std::vector<std::string> sshControlArgv(const SshLocation& location,
                                        const std::string& controlPath,
                                        const std::string& command);
// A remote `script` through the master; it never opens a connection of its own (when the
// master has gone it fails at once).
std::vector<std::string> sshCallArgv(const SshLocation& location, const std::string& controlPath,
                                     const SshTimings& timings, const std::string& script);

// Printed by the remote scripts before their answer: what a login script of the host
// prints ahead of it is skipped.
inline constexpr const char* kListMarker = "tarvolin-list:";
inline constexpr const char* kReadMarker = "tarvolin-read:";

// The busybox-ash script that lists `dir` (links followed, dot files included): after
// kListMarker, one "<f|d|o> <size> <name>/" record per entry ('/' never occurs in a name).
// Exits 3 when `dir` cannot be entered.
std::string listScript(const std::string& dir);
// The records of listScript's output, sorted by name; no value when it is not complete.
std::optional<std::vector<RemoteEntry>> parseListing(const std::string& output);
// The script that prints kReadMarker and then at most `maxBytes` of `path` (dd, exact).
std::string readHeadScript(const std::string& path, std::size_t maxBytes);
// What follows kReadMarker, at most `maxBytes` of it; no value without the marker.
std::optional<std::string> parseReadOutput(const std::string& output, std::size_t maxBytes);

enum class SshFailure { kUnreachable, kLoginRefused, kUnknownHostKey, kChangedHostKey, kOther };
// What ssh's standard error says went wrong when it could not connect.
SshFailure classifySshFailure(const std::string& stderrText);
// The operator's text for a connection that failed: what happened and what to do.
std::string sshFailureMessage(const SshLocation& location, SshFailure failure,
                              const std::string& stderrText);

// The system's OpenSSH client; see SourceHost. One ssh -M master per connect(), a child that
// dies with this process, its control socket in a private 0700 folder under `tempBase`
// (short, as a socket's path has at most 107 bytes, and without '%' or blanks).
class OpenSshSourceHost final : public SourceHost {
 public:
  explicit OpenSshSourceHost(SshTimings timings = {}, std::string tempBase = "/tmp")
      : timings_(timings), tempBase_(std::move(tempBase)) {}
  ~OpenSshSourceHost() override;
  OpenSshSourceHost(const OpenSshSourceHost&) = delete;
  OpenSshSourceHost& operator=(const OpenSshSourceHost&) = delete;

  void connect(const SshLocation& location) override;
  std::optional<std::vector<RemoteEntry>> list(const std::string& dir) override;
  RemoteRead readHead(const std::string& path, std::size_t maxBytes) override;
  void close() override;

  // The master's control socket while connected, for programs that share the connection;
  // empty otherwise.
  std::string controlPath() const;

 private:
  // Ends the master and removes the socket folder, without asking the master first.
  void tearDown();
  // The error of a call after the master has gone, with the master's last words.
  std::string lostText() const;

  SshTimings timings_;
  std::string tempBase_;
  SshLocation location_;
  std::string socketDir_;
  std::optional<ChildDaemon> master_;
};

}  // namespace tarvolin
