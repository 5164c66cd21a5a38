/*
 * Drives runCommand with real children such as sh, cat and head and checks exit codes, the two
 * captured streams, stdin delivery, progress callbacks and the signal state left behind. Shell
 * scripts go through runSh; a RecordingObserver set as CommandOptions::progress turns the
 * callbacks into an event string whose order can be checked. Inputs of a megabyte or more exceed a
 * pipe's usual capacity, so they pass only if the runner reads and writes in turns.
 * InterruptingTimer and RunnerSigpipe alter process-wide signal state and put it back when they
 * go, so later tests start from the same conditions.
 */
#include "host/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarvolin {
namespace {

// Keeps everything the runner told it, in order: 'o' output, 't' tick, 'f' finish.
class RecordingObserver : public ProgressObserver {
 public:
  void onOutput(std::string_view chunk) override {
    // The view is copied into an owned string, so the recorded chunk does not depend on the
    // runner's buffer after the callback returns.
    chunks.emplace_back(chunk);
    events += 'o';
  }
  void onTick() override {
    ++ticks;
    events += 't';
  }
  void onFinish() override {
    ++finishes;
    events += 'f';
  }

  std::vector<std::string> chunks;
  int ticks = 0;
  int finishes = 0;
  std::string events;
};

CommandResult runSh(const std::string& script, const CommandOptions& options = {}) {
  return runCommand({"sh", "-c", script}, options);
}

// Bytes that are easy to tell apart at any offset, NULs and line breaks included.
std::string patternBytes(std::size_t size) {
  // The i * 7 term alone repeats every 256 bytes; i / 251 shifts the cycle, so offset 0 holds 0
  // but offset 256 holds 1. Lost, repeated or swapped blocks therefore show up in a comparison.
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return text;
}

std::string seqText(int last) {
  std::ostringstream out;
  for (int i = 1; i <= last; ++i) out << i << '\n';
  return out.str();
}

struct ExitCase {
  const char* script;
  int exitCode;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the script for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.script; }

class RunnerExitCode : public testing::TestWithParam<ExitCase> {};

TEST_P(RunnerExitCode, DecodesHowTheChildEnded) {
  const CommandResult r = runSh(GetParam().script);
  EXPECT_EQ(r.exitCode, GetParam().exitCode);
  EXPECT_EQ(r.ok(), GetParam().exitCode == 0);
}

// A child ended by signal n is reported as 128 + n, the shell convention: 128 + 9 = 137, 128 + 15
// = 143, 128 + 1 = 129. In these scripts $$ is the shell itself, so the direct child is what the
// signal ends.
INSTANTIATE_TEST_SUITE_P(Runner, RunnerExitCode,
                         testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3}, ExitCase{"exit 255", 255},
                                         ExitCase{"kill -9 $$", 137}, ExitCase{"kill -15 $$", 143},
                                         ExitCase{"kill -1 $$", 129}));

TEST(Runner, CapturesStdoutAndStderrSeparately) {
  const CommandResult r = runSh("printf 'to out\\n'; printf 'to err' >&2; printf 'more out'");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "to out\nmore out");
  EXPECT_EQ(r.stderrText, "to err");
}

TEST(Runner, PassesArgumentsWithoutAShell) {
  // printf reuses its format for each argument, so every argument ends in a bar and the empty last
  // one shows as the second bar of the final pair. A shell in between would have expanded $HOME
  // and dropped the quotes.
  const CommandResult r = runCommand({"printf", "%s|", "a b", "$HOME", "'q'", ""});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "a b|$HOME|'q'||");
}

TEST(Runner, EmptyArgvRunsNothing) {
  RecordingObserver observer;
  CommandOptions options;
  options.progress = &observer;
  const CommandResult r = runCommand({}, options);
  // A child's own exit status lies in 0 to 255, so -1 cannot be mistaken for one. With no child
  // started, the observer gets no callback at all, not even onFinish.
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.stdoutText.empty());
  EXPECT_TRUE(r.stderrText.empty());
  EXPECT_EQ(observer.events, "");
}

TEST(Runner, ProgramNotOnPathGives127AndOneFinish) {
  RecordingObserver observer;
  CommandOptions options;
  options.progress = &observer;
  const CommandResult r = runCommand({"tarvolin-test-no-such-program-4f1c"}, options);
  // A failed start looks like the shell's "command not found" code, with both texts empty. Unlike
  // an empty argv, it still ends in exactly one onFinish.
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_TRUE(r.stdoutText.empty());
  EXPECT_TRUE(r.stderrText.empty());
  EXPECT_EQ(observer.finishes, 1);
  EXPECT_TRUE(observer.chunks.empty());
}

TEST(Runner, StdinDataReachesTheChild) {
  CommandOptions options;
  options.stdinData = "first line\nsecond";
  const CommandResult r = runCommand({"cat"}, options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, options.stdinData);
}

TEST(Runner, StdinLargerThanAPipeArrivesWholeThenEof) {
  CommandOptions options;
  options.stdinData = patternBytes(3 * 1024 * 1024 + 17);
  // cat only ends when it sees end-of-file, so its exit proves the close after the last byte.
  const CommandResult r = runCommand({"cat"}, options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText.size(), options.stdinData.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary text, which
  // EXPECT_EQ on the strings would do.
  EXPECT_TRUE(r.stdoutText == options.stdinData);
}

TEST(Runner, EmptyStdinDataGivesImmediateEof) {
  // Without the close, `read` would wait forever; timeout bounds the damage.
  const CommandResult r = runCommand({"timeout", "10", "sh", "-c", "if read line; then echo got; else echo eof; fi"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "eof\n");
}

TEST(Runner, ChildWritingBeforeReadingDoesNotDeadlock) {
  CommandOptions options;
  options.stdinData = patternBytes(1024 * 1024);
  // The child fills stdout, then stderr, before it reads any stdin. A runner that wrote all its
  // input first, or drained one stream before the other, would block on a full pipe while the
  // child blocked on another.
  const CommandResult r = runSh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; cat", options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText.size(), 2u * 1024 * 1024);
  EXPECT_TRUE(r.stdoutText == std::string(1024 * 1024, '\0') + options.stdinData);
  EXPECT_EQ(r.stderrText.size(), 1024u * 1024);
}

TEST(Runner, MegabytesOnStderrOnly) {
  // The numbers 1 to 1000000 with their newlines come to 6,888,896 bytes, all on stderr while
  // stdout stays silent.
  const CommandResult r = runSh("seq 1 1000000 >&2");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.stdoutText.empty());
  EXPECT_EQ(r.stderrText.size(), seqText(1000000).size());
  EXPECT_TRUE(r.stderrText == seqText(1000000));
}

TEST(Runner, ChunksAreAtMost4096BytesAndExactlyAsRead) {
  RecordingObserver observer;
  CommandOptions options;
  options.progress = &observer;
  options.stdinData = patternBytes(10000);
  const CommandResult r = runCommand({"cat"}, options);
  ASSERT_EQ(r.stdoutText, options.stdinData);
  std::string joined;
  for (const std::string& chunk : observer.chunks) {
    EXPECT_LE(chunk.size(), 4096u);
    EXPECT_FALSE(chunk.empty());
    joined += chunk;
  }
  EXPECT_TRUE(joined == r.stdoutText);
  // 10000 bytes are two full reads of 4096 and a rest of 1808, so three chunks is the minimum;
  // short reads can only add more.
  EXPECT_GE(observer.chunks.size(), 3u);
}

TEST(Runner, ObserverSeesBothStreamsAndFinishLast) {
  RecordingObserver observer;
  CommandOptions options;
  options.progress = &observer;
  // The pause keeps the two writes apart, so the chunks arrive as "out" and then "err"; without it
  // the order across two pipes would not be fixed.
  const CommandResult r = runSh("printf out; sleep 0.2; printf err >&2", options);
  EXPECT_EQ(r.exitCode, 0);
  std::string joined;
  for (const std::string& chunk : observer.chunks) joined += chunk;
  EXPECT_EQ(joined, "outerr");
  EXPECT_EQ(observer.finishes, 1);
  ASSERT_FALSE(observer.events.empty());
  EXPECT_EQ(observer.events.back(), 'f');
}

TEST(Runner, SilentChildGetsRoughlyTenTicksPerSecond) {
  RecordingObserver observer;
  CommandOptions options;
  options.progress = &observer;
  options.tickIntervalMs = 100;
  const CommandResult r = runCommand({"sleep", "1"}, options);
  EXPECT_EQ(r.exitCode, 0);
  // One second at 100 ms gives about 10 ticks; the range 5 to 15 leaves room for a loaded machine.
  EXPECT_GE(observer.ticks, 5);
  EXPECT_LE(observer.ticks, 15);
  EXPECT_EQ(observer.finishes, 1);
}

TEST(Runner, ClosedStdoutKeepsLoopUntilStderrEnds) {
  // Stdout reaches end-of-file 0.3 seconds before anything is written to stderr, so stopping at
  // the first closed stream would lose "latelater".
  const CommandResult r = runSh("printf early; exec 1>&-; sleep 0.3; printf late >&2; printf later >&2");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "early");
  EXPECT_EQ(r.stderrText, "latelater");
}

// Signals arriving every few milliseconds, from a handler installed without SA_RESTART,
// so that poll and waitpid keep failing with EINTR.
class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &oldAction_);
    // Both the interval and the first expiry are 5000 microseconds. A zero first expiry would
    // leave the timer disarmed.
    itimerval every{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~InterruptingTimer() {
    // The timer is stopped before the old action returns, because a SIGALRM arriving under the
    // default action would end the test binary.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &oldAction_, nullptr);
  }

 private:
  struct sigaction oldAction_ {};
};

TEST(Runner, InterruptedPollAndWaitAreRetried) {
  InterruptingTimer timer;
  const CommandResult polled = runSh("sleep 0.3; echo done");
  EXPECT_EQ(polled.exitCode, 0);
  EXPECT_EQ(polled.stdoutText, "done\n");
  // Output closed at once, so the runner spends the child's life in waitpid.
  const CommandResult waited = runSh("exec >&- 2>&-; sleep 0.3; exit 4");
  EXPECT_EQ(waited.exitCode, 4);
}

// The runner protects itself from SIGPIPE; the tests check that with the default action in
// place, whatever the environment that started the test binary did.
class RunnerSigpipe : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, &oldAction_);
  }
  void TearDown() override { sigaction(SIGPIPE, &oldAction_, nullptr); }

  static bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }
  static bool sigpipeBlocked() {
    sigset_t mask;
    // With a null set, pthread_sigmask changes nothing and only reports the calling thread's
    // current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
  }

  struct sigaction oldAction_ {};
};

TEST_F(RunnerSigpipe, ChildClosingStdinDoesNotKillTheTool) {
  CommandOptions options;
  // 8 MiB cannot fit in the pipe, so the runner is still writing when each child stops reading and
  // must survive the broken pipe. The child's own exit code has to come through, and afterwards
  // SIGPIPE may be neither pending nor blocked.
  options.stdinData = patternBytes(8 * 1024 * 1024);
  const CommandResult closer = runSh("exec 0<&-; sleep 0.2; exit 7", options);
  EXPECT_EQ(closer.exitCode, 7);
  const CommandResult reader = runCommand({"head", "-c", "5"}, options);
  EXPECT_EQ(reader.exitCode, 0);
  EXPECT_EQ(reader.stdoutText, options.stdinData.substr(0, 5));
  EXPECT_FALSE(sigpipePending());
  EXPECT_FALSE(sigpipeBlocked());
}

TEST_F(RunnerSigpipe, LeavesACallersPendingSigpipeAlone) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t oldMask;
  // Blocking must come before raise: the fixture has set the default action, so an unblocked
  // SIGPIPE would end the process. Blocked, it stays pending as a signal that belongs to the
  // caller, which the runner must not consume.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  raise(SIGPIPE);
  ASSERT_TRUE(sigpipePending());

  CommandOptions options;
  options.stdinData = patternBytes(4 * 1024 * 1024);
  const CommandResult r = runSh("exec 0<&-; exit 5", options);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_TRUE(sigpipePending());
  EXPECT_TRUE(sigpipeBlocked());

  const timespec zero{0, 0};
  // Takes the pending signal off the thread before the mask is restored. Unblocking it while still
  // pending would deliver it and kill the test binary.
  EXPECT_EQ(sigtimedwait(&pipeSet, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

unsigned long long statusMask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // The kernel prints these masks in hexadecimal after a tab, which strtoull skips as leading
    // whitespace.
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
  }
  ADD_FAILURE() << field << " missing in:\n" << status;
  // All bits set makes the caller's check for a clear bit fail too, so a missing field cannot pass
  // as an empty mask.
  return ~0ull;
}

TEST_F(RunnerSigpipe, ChildStartsWithDefaultSigpipe) {
  // First make the runner meet a broken pipe, then look at what the next child inherits.
  CommandOptions options;
  options.stdinData = patternBytes(4 * 1024 * 1024);
  ASSERT_EQ(runCommand({"head", "-c", "1"}, options).exitCode, 0);

  // grep is started without a shell, so /proc/self/status shows the ignored and blocked signals
  // exactly as they came through exec from the runner.
  const CommandResult r = runCommand({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  // Signal n sits at bit n - 1 of the mask; on Linux SIGPIPE is 13, which gives 0x1000.
  const unsigned long long bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(statusMask(r.stdoutText, "SigIgn") & bit, 0u) << r.stdoutText;
  EXPECT_EQ(statusMask(r.stdoutText, "SigBlk") & bit, 0u) << r.stdoutText;

  // And a child writing into a pipe nobody reads dies of it quietly instead of going on.
  const CommandResult writer = runSh("(sleep 0.2; printf x; echo survived >&2) | true");
  EXPECT_EQ(writer.exitCode, 0);
  EXPECT_EQ(writer.stderrText, "");
}

struct ClosedStdCase {
  const char* name;
  std::vector<int> closed;
};
void PrintTo(const ClosedStdCase& c, std::ostream* os) { *os << c.name; }

class RunnerClosedStd : public testing::TestWithParam<ClosedStdCase> {};

// Run in a forked process so that closing the test binary's own descriptors does no harm.
TEST_P(RunnerClosedStd, ChildStillGetsItsThreeStreams) {
  // With 0, 1 or 2 closed, new pipes take those lowest free numbers, where they can collide with
  // the descriptors the child needs for its own streams. The forked process may have no stderr to
  // report on, so the outcome travels only in its exit status.
  EXPECT_EXIT(
      {
        for (int fd : GetParam().closed) ::close(fd);
        CommandOptions options;
        options.stdinData = "fed";
        const CommandResult r = runSh("cat; printf err >&2", options);
        const bool good = r.exitCode == 0 && r.stdoutText == "fed" && r.stderrText == "err";
        ::_exit(good ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Runner, RunnerClosedStd,
                         testing::Values(ClosedStdCase{"Stdin", {0}}, ClosedStdCase{"StdinAndStderr", {0, 2}},
                                         ClosedStdCase{"AllThree", {0, 1, 2}}),
                         [](const testing::TestParamInfo<ClosedStdCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvolin
