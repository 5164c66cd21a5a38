// Runs the built tarvolin-v2v (or any program) as a child of an end-to-end test and captures it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvolin {
namespace test {

struct RunOptions {
  // Written to the child's standard input, which is then closed (empty: closed at once).
  std::string stdinData;
  // Standard input stays open and empty, and stdinData is ignored, until writeStdin().
  bool holdStdin = false;
  // "NAME=value" entries that replace or extend the inherited environment of the child
  // (for example a PATH that puts fake tools first for the tool's own children; the
  // program itself is still looked up on the test's PATH).
  std::vector<std::string> env;
  // Standard output is a pseudo-terminal instead of a pipe, so that the tool draws its
  // progress displays and writes line by line. Output processing is off: bytes arrive as
  // written, without CR LF translation. Standard error stays a pipe.
  bool stdoutTerminal = false;
  // The child's process group is killed with SIGKILL after this many seconds.
  int timeoutSec = 420;
  // Working directory of the child; empty: the test's own.
  std::string workDir;
};

struct RunResult {
  int exitCode = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
  bool timedOut = false;
  // With timedOut: the step it hung in and the programs that were running.
  std::string hang;
};

// A started child process. Every child gets a process group of its own (its pid), so
// that signalGroup reaches it and its children, and so that a time-out leaves nothing
// behind. Started with posix_spawnp: the program is looked up on PATH.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const RunOptions& options);
  // Kills the process group and reaps the child if wait() was not called.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started; wait() then reports exit code 127.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads output until `needle` has appeared on standard output, the output has ended
  // or timeoutMs has passed. True when the needle was seen.
  bool waitForStdout(const std::string& needle, int timeoutMs);
  // Polls until predicate() is true (checked every 20 ms while output is read), the
  // output has ended or timeoutMs has passed.
  bool waitUntil(const std::function<bool()>& predicate, int timeoutMs);

  // With holdStdin: `text` is written to the held standard input, which is then closed.
  void writeStdin(const std::string& text);

  void signal(int signo);       // the child alone
  void signalGroup(int signo);  // the child's whole process group

  // Reads the rest of the output and reaps the child (killing its group on time-out).
  RunResult wait();

  const std::string& stdoutSoFar() const { return result_.out; }
  const std::string& stderrSoFar() const { return result_.err; }

 private:
  // One poll pass of at most timeoutMs; false once both output streams have ended.
  bool pump(int timeoutMs);
  // Milliseconds until the run's time-out.
  long long msLeft() const;

  pid_t pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string stdinData_;
  size_t stdinOffset_ = 0;
  bool stdinHeld_ = false;
  long long deadlineMs_ = 0;
  int timeoutSec_ = 0;
  bool reaped_ = false;
  RunResult result_;
};

// Runs argv[0] (found on PATH) to the end.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built tarvolin-v2v with the given arguments.
RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {});

// Pids of the running children of `parent` whose command name (/proc/PID/comm) is `comm`.
std::vector<pid_t> childPids(pid_t parent, const std::string& comm);

// Both streams of a result, labelled, for failure messages.
std::string describe(const RunResult& r);

}  // namespace test
}  // namespace tarvolin
