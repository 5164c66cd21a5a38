/*
 * runCommand() forks a child with a pipe on each standard stream, then feeds its input and
 * collects its output in a single poll loop on the calling thread. Serving all the streams
 * together matters: a child blocked on a full output pipe would stop reading its input, and
 * neither side could go on. Once both outputs have ended, the child is waited for and its status
 * becomes the exit code. The Fd wrappers close whatever is still open on the early returns.
 */
#include "host/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvolin {

namespace {

constexpr std::size_t kChunkSize = 4096;

// Owns one descriptor; every close of a pipe end goes through close(), so none is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // Closes the descriptor held so far before taking the new one; the self-check keeps a self-move
  // from closing the descriptor it is meant to keep.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool isOpen() const { return fd_ != -1; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close() {
    if (fd_ != -1) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// No value when the system refuses a pipe.
std::optional<Pipe> openPipe() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return std::nullopt;
  Pipe p;
  p.read = Fd(ends[0]);
  p.write = Fd(ends[1]);
  return p;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A child that closes its stdin must not kill us with SIGPIPE, and the child itself has to
// start with the default disposition, so the signal is only blocked around this one write
// and a SIGPIPE it raised is consumed before the mask is restored.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t oldMask;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE pending before the write was not raised by it, so it is left for whoever it was
  // meant for.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = ::write(fd, data, size);
  const int savedErrno = errno;
  if (n < 0 && savedErrno == EPIPE && !alreadyPending) {
    const timespec zero{0, 0};
    // The zero timeout makes this a poll that takes the pending signal without waiting for one;
    // only an interruption repeats it.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  // The caller tells a full pipe from a broken one by errno, which the signal calls above may have
  // changed.
  errno = savedErrno;
  return n;
}

bool wantsService(const pollfd* p, short events) { return p != nullptr && (p->revents & events) != 0; }

// Reads one chunk into `text`; returns false once the stream is finished (EOF or hard error).
bool drain(int fd, char* buffer, std::string& text, ProgressObserver* observer) {
  ssize_t n = ::read(fd, buffer, kChunkSize);
  if (n > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (observer != nullptr) observer->onOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
    return true;
  }
  // Nothing to read right now is not the end of the stream: true keeps it in the poll set.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  return false;
}

// A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137, as a shell would report
// it.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult result;
  if (argv.empty()) return result;

  std::optional<Pipe> inPipe = openPipe();
  std::optional<Pipe> outPipe = openPipe();
  std::optional<Pipe> errPipe = openPipe();
  // A failure from here up to and including fork leaves exitCode at -1, which tells the caller
  // that nothing ran.
  if (!inPipe || !outPipe || !errPipe) return result;
  Pipe& in = *inPipe;
  Pipe& out = *outPipe;
  Pipe& err = *errPipe;
  Fd devNull;
  if (options.discardStderr) {
    // Close-on-exec drops this descriptor in the child, while its duplicate on 2 stays open.
    // Nobody then writes to the stderr pipe, so it ends early and stderrText stays empty.
    devNull = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (devNull.get() < 0) return result;
  }

  // Built before fork: the child may only dup2, close, execvp and _exit.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which outlive the call; execvp does not modify
  // them, and needs the null entry at the end.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return result;

  if (pid == 0) {
    ::dup2(in.read.get(), 0);
    ::dup2(out.write.get(), 1);
    ::dup2(devNull.get() >= 0 ? devNull.get() : err.write.get(), 2);
    // A pipe end at 0..2 (the caller ran with a standard descriptor closed) now is the
    // duplicate the child needs; closing it would take that stream away again.
    const int ends[6] = {in.read.get(), in.write.get(), out.read.get(),
                         out.write.get(), err.read.get(), err.write.get()};
    for (int fd : ends) {
      if (fd > 2) ::close(fd);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }

  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // reads below would never see the end of the output.
  in.read.close();
  out.write.close();
  err.write.close();
  // A blocking write of more input than the pipe has room for would stall the loop while the child
  // waits for its output to be read.
  setNonBlocking(in.write.get());
  setNonBlocking(out.read.get());
  setNonBlocking(err.read.get());

  const std::string& input = options.stdinData;
  std::size_t inputOffset = 0;
  bool stdinDone = input.empty();
  if (stdinDone) in.write.close();
  bool outDone = false;
  bool errDone = false;

  ProgressObserver* const observer = options.progress;
  // Without an observer poll may sleep until a stream is ready; with one it wakes in time for a
  // tick even when the child is silent.
  const int pollTimeout = observer != nullptr ? options.tickIntervalMs : -1;
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastTick = Clock::now();
  char buffer[kChunkSize];

  // Only the outputs decide when to stop: a child may close both without having read all its
  // input, and the rest is then dropped.
  while (!outDone || !errDone) {
    pollfd fds[3];
    nfds_t count = 0;
    // These stay null for a finished stream, which wantsService() takes as nothing to do.
    pollfd* inPoll = nullptr;
    pollfd* outPoll = nullptr;
    pollfd* errPoll = nullptr;
    if (!stdinDone) {
      fds[count] = pollfd{in.write.get(), POLLOUT, 0};
      inPoll = &fds[count++];
    }
    if (!outDone) {
      fds[count] = pollfd{out.read.get(), POLLIN, 0};
      outPoll = &fds[count++];
    }
    if (!errDone) {
      fds[count] = pollfd{err.read.get(), POLLIN, 0};
      errPoll = &fds[count++];
    }

    if (::poll(fds, count, pollTimeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    // An error event is served as well: the write then fails with EPIPE, which closes our end and
    // ends the feeding.
    if (wantsService(inPoll, POLLOUT | POLLERR | POLLHUP)) {
      ssize_t n = writeWithoutSigpipe(in.write.get(), input.data() + inputOffset, input.size() - inputOffset);
      if (n > 0) {
        // A write may take only part: if 65536 of 100000 bytes fit, the next round offers the
        // remaining 34464.
        inputOffset += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in.write.close();
        stdinDone = true;
      }
      if (inputOffset >= input.size()) {
        in.write.close();
        stdinDone = true;
      }
    }
    // After a hang-up the pipe can still hold data, so the stream ends only when drain() reads
    // nothing more, not on POLLHUP itself.
    if (wantsService(outPoll, POLLIN | POLLERR | POLLHUP) &&
        !drain(out.read.get(), buffer, result.stdoutText, observer)) {
      out.read.close();
      outDone = true;
    }
    if (wantsService(errPoll, POLLIN | POLLERR | POLLHUP) &&
        !drain(err.read.get(), buffer, result.stderrText, observer)) {
      err.read.close();
      errDone = true;
    }

    if (observer != nullptr) {
      const Clock::time_point now = Clock::now();
      const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick).count();
      if (elapsedMs >= options.tickIntervalMs) {
        observer->onTick();
        lastTick = now;
      }
    }
  }

  // Comes before the wait: after a failed poll these may still be open, and a child waiting for
  // more input or for room in a pipe would never exit. Closing one again does nothing.
  in.write.close();
  out.read.close();
  err.read.close();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Called even when waitpid failed, so an observer gets its end for every child that was started.
  if (observer != nullptr) observer->onFinish();
  if (waited < 0) return result;

  result.exitCode = decodeStatus(status);
  return result;
}

}  // namespace tarvolin
