// The OpenSSH seam against a real sshd on loopback.
#include <gtest/gtest.h>

#include "host/process.hpp"
#include "support/sshd_fixture.hpp"

namespace tarvolin {
namespace {

TEST(SshdFixtureTest, RunsACommandWithThePrivateKey) {
  test::SshdFixture sshd;
  std::vector<std::string> argv = sshd.sshCommand();
  argv.push_back("echo hello");
  const CommandResult result = runCommand(argv);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText << sshd.log();
  EXPECT_EQ(result.stdoutText, "hello\n");
}

}  // namespace
}  // namespace tarvolin
