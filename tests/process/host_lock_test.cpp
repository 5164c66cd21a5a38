// The host lock between real processes: exclusion, waiting, giving up, platform failures.
#include "host/host_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/v2v_error.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace test {
namespace {

// A child process that takes the lock, writes "held" to `flag` and keeps the lock until
// it is killed.
pid_t holdInChild(const std::string& path, const std::string& flag) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::optional<HostLock> lock = HostLock::acquire(path);
    if (!lock || !lock->held()) _exit(3);
    writeFile(flag, "held");
    while (true) pause();
  }
  for (int i = 0; i < 500 && !fileExists(flag); ++i) usleep(10 * 1000);
  return pid;
}

// SIGKILL cannot be caught, so the holder gets no chance to clean up. Once waitpid returns, the
// process is gone and its locks with it.
void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(HostLock, ExcludesOtherProcesses) {
  TempDir dir;
  const std::string path = dir.file("host.lock");
  const std::string journal = dir.file("journal");
  // Each child enters, pauses and leaves under the lock; the journal must never show two
  // children inside at once.
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::optional<HostLock> lock = HostLock::acquire(path);
      if (!lock || !lock->held()) _exit(3);
      std::FILE* f = std::fopen(journal.c_str(), "a");
      std::fprintf(f, "enter %d\n", i);
      std::fflush(f);
      usleep(30 * 1000);
      std::fprintf(f, "leave %d\n", i);
      std::fclose(f);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(journal);
  std::string word, inside;
  int id = -1, entries = 0;
  while (in >> word >> id) {
    if (word == "enter") {
      EXPECT_EQ(inside, "") << "two holders at once";
      inside = std::to_string(id);
      ++entries;
    } else {
      EXPECT_EQ(inside, std::to_string(id));
      inside.clear();
    }
  }
  EXPECT_EQ(entries, 6);
}

TEST(HostLock, WaitsUntilTheHolderGoesAndMayGiveUp) {
  TempDir dir;
  const std::string path = dir.file("host.lock");
  const pid_t holder = holdInChild(path, dir.file("flag"));
  ASSERT_TRUE(fileExists(dir.file("flag")));

  int asked = 0;
  std::optional<HostLock> refused;
  // Giving up is no platform failure: nothing is thrown.
  EXPECT_NO_THROW(refused = HostLock::acquire(path, [&] { return ++asked < 3; }, 5));
  EXPECT_FALSE(refused.has_value()) << "not held: the wait was given up";
  // Asked at all only because the lock was contended.
  EXPECT_EQ(asked, 3);

  // The holder dies (as a killed run does): the kernel drops its lock.
  bool killed = false;
  const std::optional<HostLock> taken = HostLock::acquire(path, [&] {
    if (!killed) reap(holder);
    killed = true;
    return true;
  });
  ASSERT_TRUE(taken.has_value()) << "the wait was given up";
  EXPECT_TRUE(taken->held());
  EXPECT_TRUE(taken->contended());
}

TEST(HostLock, FreeLockIsTakenAtOnceWithoutAskingAndReleasedByMoveAndRelease) {
  TempDir dir;
  const std::string path = dir.file("host.lock");
  bool asked = false;
  const auto beforeAcquire = std::chrono::steady_clock::now();
  std::optional<HostLock> taken = HostLock::acquire(path, [&] { return asked = true; });
  ASSERT_TRUE(taken.has_value());
  HostLock& first = *taken;
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(asked);
  EXPECT_FALSE(first.contended());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HostLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(moved.held());
  // Still held by `moved`: another process cannot take it.
  const pid_t pid = fork();
  if (pid == 0) {
    const std::optional<HostLock> other = HostLock::acquire(path, [] { return false; });
    _exit(other ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the moved lock was not held";

  // The hold is counted from the taking, which the move keeps.
  usleep(50 * 1000);
  const long long held = moved.heldMs();
  const auto sinceBefore = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - beforeAcquire);
  EXPECT_GE(held, 50);
  EXPECT_LE(held, sinceBefore.count());
  moved.release();
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(moved.heldMs(), 0);
  const std::optional<HostLock> again = HostLock::acquire(path, [] { return false; });
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->held());
}

TEST(HostLock, PlatformFailuresAreReported) {
  TempDir dir;
  const std::string target = dir.file("elsewhere");
  const std::string link = dir.file("host.lock");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"MissingDirectory", dir.file("none/host.lock"),
       "open " + dir.file("none/host.lock") + ": No such file or directory"},
      {"SymbolicLink", link, "open " + link + ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::optional<HostLock> lock = HostLock::acquire(c.path);
      ADD_FAILURE() << "not refused; taken: " << lock.has_value();
    } catch (const V2vError& e) {
      // Not held and not given up: refused, with the reason for the caller to log.
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.stage(), "") << "a callee's error";
      EXPECT_FALSE(e.alreadyReported());
    }
  }
  EXPECT_FALSE(fileExists(target)) << "the link was followed";
}

// The holder writes its PID and start time into the file; a waiting run reads them.
TEST(HostLock, FileNamesItsHolder) {
  TempDir dir;
  const std::string path = dir.file("host.lock");
  const std::string flag = dir.file("flag");
  const std::time_t before = std::time(nullptr);
  const pid_t holder = holdInChild(path, flag);
  ASSERT_TRUE(fileExists(flag));
  const HostLock::Holder h = HostLock::holderOf(path);
  EXPECT_EQ(h.pid, holder);
  EXPECT_GE(h.sinceEpoch, before);
  EXPECT_LE(h.sinceEpoch, std::time(nullptr));
  reap(holder);
  EXPECT_EQ(HostLock::holderOf(path).pid, 0) << "the holder is gone";
  // The next holder replaces the text, however long the old one was.
  writeFile(path, "123456789 1700000000 and more\n");
  const std::optional<HostLock> mine = HostLock::acquire(path);
  ASSERT_TRUE(mine && mine->held());
  EXPECT_EQ(HostLock::holderOf(path).pid, getpid());
  EXPECT_EQ(readFile(path).find("more"), std::string::npos) << readFile(path);
}

TEST(HostLock, HolderOfAFileThatSaysNothingUsableIsUnknown) {
  TempDir dir;
  const std::string self = std::to_string(getpid());
  // The last three texts use this process's own PID, which is alive, so only the missing, negative
  // or non-numeric time can make them unusable.
  const std::vector<std::string> texts = {"", "garbage", "-4 1700000000", self, self + " -1",
                                         self + " x"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    writeFile(dir.file("host.lock"), text);
    EXPECT_EQ(HostLock::holderOf(dir.file("host.lock")).pid, 0);
  }
  // A file that does not exist gives the same answer as an unusable one.
  EXPECT_EQ(HostLock::holderOf(dir.file("none")).pid, 0);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
