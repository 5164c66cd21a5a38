#include "host/ssh_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/text.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

using Clock = std::chrono::steady_clock;

struct CallResult {
  int exitCode = -1;  // as CommandResult's; -1 when nothing ran
  std::string out;
  std::string err;
  bool cut = false;       // stdout reached the limit and the child was ended
  bool timedOut = false;  // still running at the deadline, and ended
};

// What a call's ssh may print on stderr that is worth keeping.
constexpr std::size_t kErrLimit = 64 * 1024;
// A listing holds names and sizes only; a folder whose listing is larger is no VM folder.
constexpr std::size_t kListLimit = 16 * 1024 * 1024;
// Room for what a login script of the host prints before the answer.
constexpr std::size_t kNoiseAllowance = 64 * 1024;

int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// runCommand with two bounds of its own: at most `outLimit` bytes of stdout are kept (the
// child is killed once there are more), and a child still running after `timeoutSeconds`
// is killed, so that neither a host that sends too much nor one that hangs holds the run.
CallResult runBounded(const std::vector<std::string>& argv, std::size_t outLimit,
                      int timeoutSeconds) {
  CallResult result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const std::size_t limits[2] = {outLimit, kErrLimit};
  char buffer[65536];
  bool killed = false;
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !killed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000))) < 0) {
      // After EINTR the revents are stale: a read on them could block past the deadline.
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      std::string& sink = *sinks[i];
      if (sink.size() <= limits[i]) sink.append(buffer, static_cast<std::size_t>(n));
      if (i == 0 && sink.size() > outLimit) {
        sink.resize(outLimit);
        result.cut = true;
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = statusCode(status);
  return result;
}

}  // namespace

OpenSshSourceHost::~OpenSshSourceHost() { close(); }

std::string OpenSshSourceHost::controlPath() const {
  return master_ ? socketDir_ + "/master" : std::string();
}

void OpenSshSourceHost::connect(const SshLocation& location) {
  close();
  location_ = location;
  // ssh expands '%' in a control path and splits its -o value at blanks.
  if (tempBase_.find_first_of("% \t\n") != std::string::npos) {
    throw V2vError("cannot keep an SSH control socket under " + tempBase_ +
                       ": its path holds a '%' or a blank",
                   "", false);
  }
  std::string templ = tempBase_ + "/tarvolin-v2v-ssh-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw V2vError("cannot make a folder for the SSH connection under " + tempBase_ + ": " +
                       std::string(std::strerror(errno)),
                   "", false);
  }
  socketDir_ = templ;
  const std::string socket = socketDir_ + "/master";
  const std::string log = socketDir_ + "/master.log";
  master_ = ChildDaemon::start(sshMasterArgv(location, socket, timings_), log);
  if (!master_) {
    tearDown();
    throw V2vError("cannot start ssh for " + sshUri(location), "", false);
  }
  // ConnectTimeout bounds the connect and the handshake; the login gets as long again.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(2 * timings_.connectTimeoutSeconds + 5);
  while (Clock::now() < deadline) {
    if (!master_->running()) break;
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        runBounded(sshControlArgv(location, socket, "check"), kErrLimit,
                   timings_.connectTimeoutSeconds)
                .exitCode == 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool timedOut = master_->running();
  master_->stop(1000);
  std::ifstream in(log, std::ios::binary);
  std::ostringstream said;
  said << in.rdbuf();
  const int code = master_->exitCode().value_or(-1);
  tearDown();
  if (timedOut) {
    const std::string silence =
        "no answer within " + std::to_string(2 * timings_.connectTimeoutSeconds + 5) + " s";
    throw V2vError(sshFailureMessage(location, SshFailure::kUnreachable, silence), "", false);
  }
  if (code == 127 && said.str().empty()) {
    throw V2vError("cannot run ssh: the OpenSSH client (Debian package openssh-client) is "
                   "not installed",
                   "", false);
  }
  throw V2vError(sshFailureMessage(location, classifySshFailure(said.str()), said.str()), "",
                 false);
}

std::optional<std::vector<RemoteEntry>> OpenSshSourceHost::list(const std::string& dir) {
  if (!master_ || !master_->running() || !startsWith(dir, "/")) return std::nullopt;
  const CallResult result =
      runBounded(sshCallArgv(location_, controlPath(), timings_, listScript(dir)), kListLimit,
                 timings_.callTimeoutSeconds);
  if (result.exitCode != 0 || result.cut) return std::nullopt;
  return parseListing(result.out);
}

RemoteRead OpenSshSourceHost::readHead(const std::string& path, std::size_t maxBytes) {
  RemoteRead read;
  if (!master_) {
    read.error = "no SSH connection is open";
    return read;
  }
  if (!master_->running()) {
    read.error = lostText();
    return read;
  }
  const CallResult result =
      runBounded(sshCallArgv(location_, controlPath(), timings_, readHeadScript(path, maxBytes)),
                 maxBytes + kNoiseAllowance, timings_.callTimeoutSeconds);
  std::optional<std::string> data = parseReadOutput(result.out, maxBytes);
  // Cut: the host sent more than was asked for; what was asked for is there.
  if ((result.exitCode == 0 || result.cut) && data) {
    read.ok = true;
    read.data = std::move(*data);
    return read;
  }
  // A master that lost its link ends its clients' calls as it goes: give it a moment.
  const Clock::time_point settle = Clock::now() + std::chrono::milliseconds(500);
  while (result.exitCode == 255 && master_->running() && Clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!master_->running()) {
    read.error = lostText();
    return read;
  }
  if (result.timedOut) {
    read.error = "no answer from " + sshUri(location_) + " within " +
                 std::to_string(timings_.callTimeoutSeconds) + " s while reading " + path;
    return read;
  }
  read.error = trim(result.err);
  if (read.error.empty()) {
    read.error = "cannot read " + path + " on " + sshUri(location_) + " (ssh exited with " +
                 std::to_string(result.exitCode) + ")";
  }
  return read;
}

std::string OpenSshSourceHost::lostText() const {
  std::string text = "the SSH connection to " + sshUri(location_) + " was lost";
  std::ifstream in(socketDir_ + "/master.log", std::ios::binary);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    line = trim(line);
    if (!line.empty()) last = line;
  }
  return last.empty() ? text : text + " (ssh: " + last + ")";
}

void OpenSshSourceHost::close() {
  if (master_ && master_->running()) {
    runBounded(sshControlArgv(location_, controlPath(), "exit"), kErrLimit,
               timings_.connectTimeoutSeconds);
  }
  tearDown();
}

void OpenSshSourceHost::tearDown() {
  if (master_) {
    master_->stop(2000);
    master_.reset();
  }
  if (!socketDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(socketDir_, ec);
    socketDir_.clear();
  }
}

}  // namespace tarvolin
