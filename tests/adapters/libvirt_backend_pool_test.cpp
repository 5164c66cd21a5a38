// The pool operations of the virsh backend against the real daemon: listing, target path
// and removal of a dir pool, active or not, as the rollback of a failed run uses them.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "support/test_support.hpp"
#include "host/libvirt_backend.hpp"

namespace tarvolin {
namespace test {
namespace {

bool listed(VirshLibvirtBackend& virsh, const std::string& pool) {
  const std::optional<std::vector<std::string>> pools = virsh.listPools();
  EXPECT_TRUE(pools.has_value());
  return pools && std::find(pools->begin(), pools->end(), pool) != pools->end();
}

TEST(VirshBackendLive, ListsFindsAndRemovesADirPool) {
  const HostLock lock = holdHostLock();
  VirshLibvirtBackend virsh;
  EXPECT_TRUE(listed(virsh, "default"));
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "active" : "inactive");
    TempDir dir;
    writeFile(dir.file("keep.qcow2"), "a file the pool must not take with it");
    const std::string pool = uniqueName(started ? "pool-on" : "pool-off");
    ASSERT_TRUE(run({"virsh", "pool-define-as", pool, "dir", "--target", dir.path()}).ok());
    if (started) {
      EXPECT_TRUE(run({"virsh", "pool-start", pool}).ok());
    }

    EXPECT_TRUE(listed(virsh, pool));
    EXPECT_EQ(virsh.poolTargetPath(pool), std::optional<std::string>(dir.path()));
    EXPECT_TRUE(removesPool(virsh, pool));
    EXPECT_FALSE(listed(virsh, pool));
    EXPECT_FALSE(virsh.poolTargetPath(pool).has_value());
    EXPECT_FALSE(removesPool(virsh, pool)) << "a second removal has nothing to undefine";
    EXPECT_TRUE(fileExists(dir.file("keep.qcow2")));
    // Whatever happened above, leave no pool behind.
    run({"virsh", "pool-destroy", pool});
    run({"virsh", "pool-undefine", pool});
  }
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
