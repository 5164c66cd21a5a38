// The small string and PATH helpers of the pipeline.
#include "pipeline_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {

TEST(StripTrailingSlashTest, RemovesOneSlashOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/vms/web01/", "/vms/web01"}, {"/data//", "/data/"}, {"/", "/"},
      {"", ""},                      {"a", "a"},            {"rel/", "rel"}};
  for (const auto& c : cases) EXPECT_EQ(stripTrailingSlash(c.first), c.second) << c.first;
}

TEST(EndsWithLowerTest, LowersOnlyTheTail) {
  EXPECT_TRUE(endsWithLower("WEB01.VMX", ".vmx"));
  EXPECT_TRUE(endsWithLower(".vmx", ".vmx"));
  EXPECT_FALSE(endsWithLower("vmx", ".vmx"));
  EXPECT_FALSE(endsWithLower("web01.vmxf", ".vmx"));
  EXPECT_FALSE(endsWithLower("web01.vmx.bak", ".vmx"));
  EXPECT_FALSE(endsWithLower("web01.vmx", ".VMX"));  // the suffix is not lowered
  EXPECT_TRUE(endsWithLower("\xc3\xa9.Vmdk", ".vmdk"));
}

TEST(JoinSpaceTest, KeepsEmptyItems) {
  EXPECT_EQ(joinSpace({}), "");
  EXPECT_EQ(joinSpace({"a"}), "a");
  EXPECT_EQ(joinSpace({"a", "", "b c"}), "a  b c");
}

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
  EXPECT_FALSE(commandExists("sh"));
}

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
    capture.stop();
    EXPECT_EQ(consoleLines(capture.err()), c.lines) << c.text;
    EXPECT_EQ(capture.out(), "");
  }
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
