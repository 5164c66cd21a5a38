// The small string, PATH and run-log naming helpers of the pipeline.
#include "run/pipeline_helpers.hpp"
#include "util/v2v_error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {

// Gives each test two folders for PATH: a holds a "tool" without execute permission, b an
// executable "tool" and a directory "tool-dir". TearDown restores PATH, or unsets it if it was
// unset before.
class CommandExistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    had_ = p != nullptr;
    if (had_) saved_ = p;
    std::filesystem::create_directories(dir_.file("a"));
    std::filesystem::create_directories(dir_.file("b/tool-dir"));
    ::chmod(dir_.file("b/tool-dir").c_str(), 0755);
    writeScript(dir_.file("b/tool"), "exit 0\n");
    writeFile(dir_.file("a/tool"), "");  // not executable
  }
  void TearDown() override {
    if (had_) {
      ::setenv("PATH", saved_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  TempDir dir_;
  std::string saved_;
  bool had_ = false;
};

// With "a::b" the search must pass the file in a that cannot be executed, and the empty element,
// before it reaches b. With a alone the same name is not found.
TEST_F(CommandExistsTest, SearchesTheNonEmptyElementsInOrder) {
  ::setenv("PATH", (dir_.file("a") + "::" + dir_.file("b")).c_str(), 1);
  EXPECT_TRUE(commandExists("tool"));
  EXPECT_TRUE(commandExists("tool-dir"));  // only the execute permission is checked
  EXPECT_FALSE(commandExists("missing"));
  ::setenv("PATH", dir_.file("a").c_str(), 1);
  EXPECT_FALSE(commandExists("tool"));
  ::setenv("PATH", "", 1);
  EXPECT_FALSE(commandExists("tool"));
  ::unsetenv("PATH");
  // With PATH unset there is no fall-back to a built-in default path, so even sh is missing.
  EXPECT_FALSE(commandExists("sh"));
}

// A final newline ends its line without adding one, while an empty line in between is kept:
// "a\nb\n" gives two lines, "a\n\nb" three, and "\n" a single empty one.
TEST(ErrorLinesTest, OneErrorLinePerLine) {
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {{"", {}},
               {"one", {"ERROR: one"}},
               {"a\nb\n", {"ERROR: a", "ERROR: b"}},
               {"a\n\nb", {"ERROR: a", "ERROR: ", "ERROR: b"}},
               {"\n", {"ERROR: "}}};
  for (const auto& c : cases) {
    Logger log;
    OutputCapture capture;
    errorLines(log, c.text);
    // Stopped before the checks, so that err() is filled and failure messages reach the real
    // console.
    capture.stop();
    EXPECT_EQ(consoleLines(capture.err()), c.lines) << c.text;
    EXPECT_EQ(capture.out(), "");
  }
}

// What already sits in the folder decides the name; nothing there is ever replaced.
TEST(MoveToFreeLogNameTest, TakesTheFirstFreeName) {
  // The plain name comes first, then suffixes counted from 2, and the lowest free one is used:
  // with vm-ts.log and vm-ts-3.log present the result is vm-ts-2.log.
  const struct {
    const char* name;
    std::vector<std::string> present;  // files, except "link:" (dangling) and "dir:"
    const char* expected;
  } cases[] = {
      {"Free", {}, "vm-ts.log"},
      {"Taken", {"vm-ts.log"}, "vm-ts-2.log"},
      {"TwiceTaken", {"vm-ts.log", "vm-ts-2.log"}, "vm-ts-3.log"},
      {"GapIsUsed", {"vm-ts.log", "vm-ts-3.log"}, "vm-ts-2.log"},
      {"OnlyASuffixedOne", {"vm-ts-2.log"}, "vm-ts.log"},
      {"DanglingLinkCounts", {"link:vm-ts.log"}, "vm-ts-2.log"},
      {"DirectoryCounts", {"dir:vm-ts.log"}, "vm-ts-2.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& p : c.present) {
      if (p.rfind("link:", 0) == 0) {
        // The target is never created, so the name is taken although following the link finds
        // nothing.
        std::filesystem::create_symlink(dir.file("gone"), dir.file(p.substr(5)));
      } else if (p.rfind("dir:", 0) == 0) {
        std::filesystem::create_directory(dir.file(p.substr(4)));
      } else {
        writeFile(dir.file(p), "earlier " + p);
      }
    }
    writeFile(dir.file(".pending"), "this run");
    EXPECT_EQ(moveToFreeLogName(dir.file(".pending"), dir.path(), "vm-ts"), dir.file(c.expected));
    EXPECT_EQ(readFile(dir.file(c.expected)), "this run");
    EXPECT_FALSE(fileExists(dir.file(".pending")));
    for (const std::string& p : c.present) {
      // Only the plain files were given text to compare; entries with a ':' are links or
      // directories.
      if (p.find(':') == std::string::npos) {
        EXPECT_EQ(readFile(dir.file(p)), "earlier " + p);
      }
    }
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fileExists(dir.file("gone")));
  }
}

// Covers a missing source, which must leave the folder empty, and a missing target folder, which
// must leave the pending file where it was with its text intact.
TEST(MoveToFreeLogNameTest, MissingSourceGivesNoName) {
  TempDir dir;
  EXPECT_THROW(moveToFreeLogName(dir.file(".pending"), dir.path(), "vm-ts"), V2vError);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  writeFile(dir.file(".pending"), "x");
  EXPECT_THROW(moveToFreeLogName(dir.file(".pending"), dir.file("no-such-dir"), "vm-ts"),
               V2vError);
  EXPECT_EQ(readFile(dir.file(".pending")), "x");
}

// Parallel runs of one VM that start in the same second all keep their logs.
TEST(MoveToFreeLogNameTest, ParallelRunsNeverTakeTheSameName) {
  constexpr int kRuns = 12;
  TempDir dir;
  // The children block reading this pipe until its last write end closes, when read returns 0.
  // Each child closes its inherited write end first; one that kept it would leave them all waiting
  // forever. The parent closes its own only after the last fork.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kRuns; ++i) {
    const std::string pending = dir.file(".pending-" + std::to_string(i));
    // Written before the fork, so the file is sure to exist when the child moves it.
    writeFile(pending, "run " + std::to_string(i));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // all start together once the gate closes
      // Both ways out use _exit, so a child neither goes on with the loop and forks more children
      // nor runs the rest of the test program.
      try {
        moveToFreeLogName(pending, dir.path(), "vm-ts");
        _exit(0);
      } catch (const V2vError&) {
        _exit(1);
      }
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // The folder is counted only after every child has ended.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each run wrote a different text, so 12 files with 12 distinct contents prove that no log
  // replaced another. The name check also catches a .pending file left behind.
  std::set<std::string> contents;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().filename().string().rfind("vm-ts", 0), 0u) << e.path();
    contents.insert(readFile(e.path().string()));
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kRuns));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
