// Gives the pipeline test binary a host lock of its own. Its Conversions run over fakes but
// take the tool's host-wide lock like real runs, so on the shared lock they would wait for
// real runs of other tests (or of an operator) and hold those up: then a run's duration,
// and whatever else depends on timing, would change with what the host is doing.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvolin/config.hpp"

namespace tarvolin {
namespace test {
namespace {

// In a private mount namespace of this process (and so of every child it starts), a file
// of its own is bind-mounted over the lock file. Without the rights for that (not root),
// the tests share the host's lock, as before.
class PrivateHostLock : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string templ = "/tmp/tarvolin-test-lock-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int tmp = mkstemp(buf.data());
    if (tmp < 0) return;
    close(tmp);
    own_ = buf.data();
    // The lock file must exist to be mounted over; the tool would create it the same way.
    const int fd = open(config::kHostLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    if (fd < 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(own_.c_str(), config::kHostLockPath, nullptr, MS_BIND, nullptr) != 0) {
      std::cerr << "pipeline tests: sharing the host lock " << config::kHostLockPath << "\n";
    }
  }
  void TearDown() override {
    if (!own_.empty()) unlink(own_.c_str());
  }

 private:
  std::string own_;
};

::testing::Environment* const kPrivateHostLock =
    ::testing::AddGlobalTestEnvironment(new PrivateHostLock);

}  // namespace
}  // namespace test
}  // namespace tarvolin
