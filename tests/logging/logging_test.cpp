// Logger console formats, streams, order and run log; the application log file.
#include "report/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "tarvolin/config.hpp"

namespace tarvolin {
namespace {

// Runs the logger and the application log writer with the process's stdout and stderr redirected
// into files, then compares the text that arrives. capture() does the redirection and returns a
// Console; maskStamps() makes stamped lines comparable, and one test checks the stamp itself
// against the clock. Run log tests read back the file given to setRunLogPath(), while application
// log tests point appendApplicationLogIn() at temporary directories. Descriptors 1 and 2 belong to
// the whole process, so other output written while a body runs ends up in the capture too.
struct Console {
  std::string out;
  std::string err;
};

// Runs `body` with fds 1 and 2 sent to files (the same file when `merged`).
Console capture(const std::function<void()>& body, bool merged = false) {
  test::TempDir dir;
  // Text buffered earlier must go to the real console now, or it would be flushed into the capture
  // file.
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  const int outFd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // dup() shares one file offset between both streams, so their writes follow each other in the
  // order they were made. Opening the file twice would give two offsets, and the streams would
  // overwrite each other.
  const int errFd = merged ? dup(outFd) : open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(outFd, 1);
  dup2(errFd, 2);
  close(outFd);
  close(errFd);
  body();
  // What the body left in the stdio buffers has to reach the files before descriptors 1 and 2 are
  // put back, or it would be missing from the result.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  return {test::readFile(dir.file("out")), merged ? "" : test::readFile(dir.file("err"))};
}

// "[YYYY-MM-DD HH:MM:SS]"
bool isStamp(const std::string& s) {
  // A 'd' stands for any digit and other characters for themselves. Only the shape counts, so
  // "[9999-99-99 99:99:99]" passes too.
  const std::string shape = "[dddd-dd-dd dd:dd:dd]";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Replaces the timestamp that opens a line by "[TS]"; a line that opens with
// "[" but has no well-formed stamp is left as it is, so the comparison fails.
std::string maskStamps(const std::string& text) {
  std::string masked;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    // The line keeps its line feed, and a last line without one runs to the end of the text, so a
    // missing or extra line feed still fails the comparison.
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    std::string line = text.substr(start, end - start);
    if (line.size() >= 21 && isStamp(line.substr(0, 21))) line = "[TS]" + line.substr(21);
    masked += line;
    start = end;
  }
  return masked;
}

// One logger call and what it must leave on each stream and in the run log. An empty runLog means
// that the file must not even be created.
struct LevelCase {
  const char* name;
  bool verbose;
  std::function<void(Logger&)> call;
  std::string out;  // masked
  std::string err;  // masked
  std::string runLog;
};

TEST(Logger, LineFormatsStreamsAndRunLog) {
  const std::vector<LevelCase> cases = {
      {"info", false, [](Logger& l) { l.info("disk 1 of 2"); }, "[TS] disk 1 of 2\n", "", "[TS] disk 1 of 2\n"},
      {"warn", false, [](Logger& l) { l.warn("low space"); }, "", "[TS] WARN:  low space\n",
       "[TS] WARN:  low space\n"},
      {"error", false, [](Logger& l) { l.error("failed"); }, "", "[TS] ERROR: failed\n", "[TS] ERROR: failed\n"},
      {"trace verbose", true, [](Logger& l) { l.trace("argv"); }, "", "[TS]   argv\n", "[TS]   argv\n"},
      {"trace quiet", false, [](Logger& l) { l.trace("argv"); }, "", "", ""},
      {"emit", false, [](Logger& l) { l.emit("x"); }, "x\n", "", "x\n"},
      {"empty info", false, [](Logger& l) { l.info(""); }, "[TS] \n", "", "[TS] \n"},
      {"empty emit", false, [](Logger& l) { l.emit(""); }, "\n", "", "\n"},
      {"embedded newline", false, [](Logger& l) { l.error("a\nb"); }, "", "[TS] ERROR: a\nb\n",
       "[TS] ERROR: a\nb\n"},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // A fresh logger and directory for each case keep verbosity and run log text from carrying
    // over.
    Logger log;
    log.setVerbose(c.verbose);
    log.setRunLogPath(dir.file("run.log"));
    Console console = capture([&] { c.call(log); });
    EXPECT_EQ(maskStamps(console.out), c.out);
    EXPECT_EQ(maskStamps(console.err), c.err);
    EXPECT_EQ(maskStamps(test::readFile(dir.file("run.log"))), c.runLog);
    EXPECT_EQ(test::fileExists(dir.file("run.log")), !c.runLog.empty());
  }
}

TEST(Logger, StampIsLocalTime) {
  // The value is copied because setenv() may invalidate the pointer that getenv() returned.
  const char* oldTz = getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  // POSIX offsets count westward, so the minus sign puts the zone east of Greenwich.
  setenv("TZ", "TVT-05:30", 1);  // UTC+05:30, needs no zone files
  tzset();
  Logger log;
  // The second may change while the line is logged, so every second from before to after is
  // accepted.
  time_t before = time(nullptr);
  Console console = capture([&] { log.info("m"); });
  time_t after = time(nullptr);
  // Restored ahead of the checks so that later tests see the old zone. An unset TZ is unset again,
  // since an empty one would mean UTC.
  if (oldTz) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
  tzset();

  std::vector<std::string> expected;
  for (time_t t = before; t <= after; ++t) {
    // Adding 19800 seconds and formatting as UTC gives the expected local time without the zone
    // code under test: 18:45:00 UTC becomes 00:15:00 on the next day.
    time_t shifted = t + 5 * 3600 + 30 * 60;
    struct tm utc {};
    gmtime_r(&shifted, &utc);
    char buf[32];
    strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S] m\n", &utc);
    expected.push_back(buf);
  }
  EXPECT_NE(std::find(expected.begin(), expected.end(), console.out), expected.end()) << console.out;
}

TEST(Logger, ConsoleKeepsLogOrderAcrossStreams) {
  Logger log;
  log.setVerbose(true);
  Console console = capture(
      [&] {
        log.info("1");
        log.warn("2");
        log.emit("3");
        log.error("4");
        // This line must have left the stdout buffer when info() returns, or the raw write below
        // would overtake it.
        log.info("5");
        // Progress bars write straight to fd 1 between log lines.
        if (write(1, "raw\n", 4) != 4) ADD_FAILURE() << "raw write";
        log.trace("6");
        // Text another part left in the stdout buffer (a prompt) comes first.
        std::fputs("prompt\n", stdout);
        log.warn("7");
      },
      true);
  EXPECT_EQ(maskStamps(console.out),
            "[TS] 1\n[TS] WARN:  2\n3\n[TS] ERROR: 4\n[TS] 5\nraw\n[TS]   6\nprompt\n[TS] WARN:  7\n");
}

TEST(Logger, RunLogFollowsThePath) {
  test::TempDir dir;
  Logger log;
  Console console = capture([&] {
    log.info("before");  // no run log yet
    log.setRunLogPath(dir.file("pending.log"));
    log.info("first");
    // A new path affects later lines only: "first" stays in pending.log and is not carried over.
    log.setRunLogPath(dir.file("final.log"));
    log.warn("second");
    // With its directory missing, the run log cannot be opened. The line must still reach the
    // console, without a further warning and without the directory being created.
    log.setRunLogPath(dir.file("missing/dir/run.log"));
    log.error("third");
    log.setRunLogPath("");
    log.emit("fourth");
  });
  EXPECT_EQ(maskStamps(console.out), "[TS] before\n[TS] first\nfourth\n");
  EXPECT_EQ(maskStamps(console.err), "[TS] WARN:  second\n[TS] ERROR: third\n");
  EXPECT_EQ(maskStamps(test::readFile(dir.file("pending.log"))), "[TS] first\n");
  EXPECT_EQ(maskStamps(test::readFile(dir.file("final.log"))), "[TS] WARN:  second\n");
  EXPECT_FALSE(test::fileExists(dir.file("missing")));
}

TEST(Logger, RunLogIsAppendedNotTruncated) {
  test::TempDir dir;
  test::writeFile(dir.file("run.log"), "kept\n");
  Logger log;
  log.setRunLogPath(dir.file("run.log"));
  capture([&] { log.emit("added"); });
  EXPECT_EQ(test::readFile(dir.file("run.log")), "kept\nadded\n");
}

std::string appLogName() { return std::string(config::kToolName) + ".log"; }

TEST(ApplicationLog, CreatesDirectoryAndAppendsInOrder) {
  test::TempDir dir;
  // None of the three directory levels exists yet, so the first call has to create them all and
  // the second has to accept them as they are.
  const std::string logDir = dir.file("var/log/tarvolin");
  Console console = capture([&] {
    appendApplicationLogIn(logDir, "result=success run=1");
    appendApplicationLogIn(logDir, "result=failure run=2");
  });
  EXPECT_EQ(test::readFile(logDir + "/" + appLogName()), "result=success run=1\nresult=failure run=2\n");
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "");
}

// A record stays one line whatever its values hold: control bytes become C escapes, a
// backslash is doubled (so that a value's "\n" differs from an escaped line feed), and
// every other byte, UTF-8 included, is written as it is.
TEST(ApplicationLog, ControlBytesAndBackslashesAreEscaped) {
  using namespace std::string_literals;
  // The s suffix keeps the text behind an embedded zero byte, which a plain literal would cut off.
  // Byte 0x7f is escaped like those below 0x20, while 0x80 and 0xff pass through even where they
  // form no valid UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"[2025-03-07 14:31:40] vm=web01 result=success source=vmware firmware=efi hw=sata+e1000 "
       "duration=1591s " + test::versionField(),
       "[2025-03-07 14:31:40] vm=web01 result=success source=vmware firmware=efi hw=sata+e1000 "
       "duration=1591s " + test::versionField()},
      {"vm=a result=interrupted reason=\"SIGINT (Ctrl-C)\"",
       "vm=a result=interrupted reason=\"SIGINT (Ctrl-C)\""},
      {"vm=a\nvm=forged result=success", "vm=a\\nvm=forged result=success"},
      {"vm=a\tb\rc", "vm=a\\tb\\rc"},
      {"vm=\a\b\v\f", "vm=\\a\\b\\v\\f"},
      {"vm=a\0b"s, "vm=a\\x00b"},
      {"vm=\x01\x1b[31m\x1f\x7f", "vm=\\x01\\x1b[31m\\x1f\\x7f"},
      {"vm=caf\xc3\xa9 \x80\xff", "vm=caf\xc3\xa9 \x80\xff"},
      {"vm=a\\nb\\x01 '$*", "vm=a\\\\nb\\\\x01 '$*"},
      {"vm=\\", "vm=\\\\"},
      {"vm=a\\\nb\\\\", "vm=a\\\\\\nb\\\\\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    test::TempDir dir;
    Console console = capture([&] { appendApplicationLogIn(dir.path(), c.first); });
    EXPECT_EQ(test::readFile(dir.file(appLogName())), c.second + "\n");
    EXPECT_EQ(console.err, "");
  }
}

TEST(ApplicationLog, WarningsOnStderr) {
  test::TempDir dir;
  // A regular file where a directory is needed fails for root as well, which permission bits would
  // not ensure.
  test::writeFile(dir.file("plain"), "");
  const std::string underFile = dir.file("plain/tarvolin");
  const std::string fileAsDir = dir.file("plain");
  const std::string blocked = dir.file("blocked");
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  // A directory that bears the log file's name cannot be opened for writing, so creating the log
  // directory succeeds and only the write fails.
  const std::string logAsDir = blocked + "/" + appLogName();
  ASSERT_EQ(mkdir(logAsDir.c_str(), 0755), 0);

  struct Case {
    std::string dir;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {underFile, "WARN: Could not create application log directory: " + underFile + "\n"},
      {fileAsDir, "WARN: Could not create application log directory: " + fileAsDir + "\n"},
      {blocked, "WARN: Could not write to application log: " + logAsDir + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Console console = capture([&] { appendApplicationLogIn(c.dir, "result=success"); });
    EXPECT_EQ(console.err, c.warning);
    EXPECT_EQ(console.out, "");
  }
  EXPECT_EQ(test::readFile(fileAsDir), "");
}

}  // namespace
}  // namespace tarvolin
