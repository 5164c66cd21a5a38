// The host lock of step 5 is free again however the run ends once it was taken: defined,
// refused by the re-check, failed in virt-install or virsh, failed after the definition
// (the rollback takes it again), or left by an exception of no kind of the tool's.
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_lock.hpp"
#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {

const char kMac[] = "00:50:56:3a:00:01";

struct ReleaseCase {
  const char* name;
  std::function<void(PipelineTest&)> setup;
  int code;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class LockReleaseTest : public PipelineTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(LockReleaseTest, NoWayOutKeepsTheLock) {
  setVmx("ethernet0.generatedAddress", kMac);
  opts_.outputDir.clear();  // the default pool: step 6 refreshes it
  GetParam().setup(*this);
  bool tookIt = false;
  const auto watch = world_.onCall;
  world_.onCall = [&](const std::string& call) {
    tookIt = tookIt || lockHeldOn(hostLock_);
    if (watch) watch(call);
  };
  bool heldAfter = true;
  bool freeForOthers = false;
  afterRun_ = [&] {
    heldAfter = lockHeldOn(hostLock_);
    freeForOthers = HostLock::acquire(hostLock_, [] { return false; }).has_value();
  };
  const Outcome o = run();
  EXPECT_EQ(o.code, GetParam().code) << o.rawErr;
  EXPECT_TRUE(tookIt) << "the run never took the lock";
  EXPECT_FALSE(heldAfter);
  EXPECT_TRUE(freeForOthers);
}

const ReleaseCase kReleaseCases[] = {
    {"Defined", [](PipelineTest&) {}, 0},
    {"NameTakenMeanwhile",
     [](PipelineTest& t) {
       t.world_.onCall = [&t](const std::string& call) {
         if (call.rfind("convert", 0) == 0) t.world_.domains.push_back({t.vmName_, "<x/>"});
       };
     },
     1},
    {"MacCheckUnanswered",
     [](PipelineTest& t) {
       t.world_.onCall = [&t](const std::string& call) {
         if (call.rfind("convert", 0) == 0) t.world_.domainListFails = true;
       };
     },
     1},
    {"VirtInstallFails", [](PipelineTest& t) { t.world_.xmlError = "virt-install: bad"; }, 1},
    {"DefineFails", [](PipelineTest& t) { t.world_.defineError = "virsh: bad"; }, 1},
    {"FailsAfterTheDefinition",
     [](PipelineTest& t) { t.world_.refreshThrows = std::string("refresh blew up"); }, 1},
    {"ForeignException",
     [](PipelineTest& t) {
       t.world_.onCall = [](const std::string& call) {
         if (call == "buildDomainXml") throw std::runtime_error("out of the blue");
       };
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(WaysOut, LockReleaseTest, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tarvolin
