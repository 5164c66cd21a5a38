// The scratch directory: private, gone with its last owner, never half made.
#include "host/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "support/test_support.hpp"

namespace tarvolin {
namespace test {
namespace {

TEST(ScratchDir, MadePrivateAndRemovedWithWhatItHoldsByItsLastOwner) {
  std::string path;
  {
    std::optional<ScratchDir> made = ScratchDir::make();
    ASSERT_TRUE(made.has_value());
    path = made->path();
    ASSERT_FALSE(path.empty()) << "a made directory has a path";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    writeFile(path + "/copied", "from the guest");

    ScratchDir moved = std::move(*made);
    EXPECT_EQ(moved.path(), path);
    made.reset();
    EXPECT_TRUE(fileExists(path + "/copied")) << "the moved-from object removed it";
  }
  EXPECT_FALSE(fileExists(path));
}

// Two checks at once (two runs on one host) never share a directory.
TEST(ScratchDir, EachOneIsItsOwn) {
  const std::optional<ScratchDir> first = ScratchDir::make();
  const std::optional<ScratchDir> second = ScratchDir::make();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().rfind("/tmp/", 0), 0u) << first->path();
  EXPECT_TRUE(fileExists(first->path()));
  EXPECT_TRUE(fileExists(second->path()));
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
