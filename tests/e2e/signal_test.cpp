// Signals during a real conversion of a large disk: SIGTERM to the tool alone (noted, the
// run stops at the next checkpoint and keeps its images) and SIGINT to its process group
// as a terminal's Ctrl-C sends it (qemu-img dies, the run fails and rolls back).
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "e2e_case.hpp"
#include "test_paths.hpp"

namespace tarvolin {
namespace test {
namespace {

std::uintmax_t fileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

class E2eSignal : public E2eCase {
 protected:
  // Starts a conversion of the shared large disk with stdout on a terminal and returns
  // once qemu-img is running and has written into its target (the tool creates the
  // target empty before it starts qemu-img).
  std::unique_ptr<ChildProcess> startConversion() {
    disk_ = assetPath("signal-disk.vmdk");
    VmDef def = baseDef();
    def.disks = {{"scsi0:0", disk_, VmdkLayout::kExternal}};
    makeFolder(def, "", {disk_});
    image_ = outDir() + "/" + vm_ + ".qcow2";
    cleanup_.domain(vm_);
    cleanup_.file(image_);

    RunOptions options;
    options.stdoutTerminal = true;
    options.timeoutSec = 300;
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(kToolBinary), "-p", srcDir(), "-o", outDir(), "-y"}, options);
    EXPECT_TRUE(child->waitForStdout("Step 3/7", 300000)) << child->stdoutSoFar()
                                                           << child->stderrSoFar();
    const pid_t tool = child->pid();
    EXPECT_TRUE(child->waitUntil(
        [&] { return !childPids(tool, "qemu-img").empty() && fileSize(image_) > 0; }, 120000))
        << "qemu-img never ran\n"
        << child->stdoutSoFar() << child->stderrSoFar();
    return child;
  }

  std::string disk_;
  std::string image_;
};

TEST_F(E2eSignal, SigtermToToolStopsAfterConversionAndKeepsImage) {
  auto child = startConversion();
  ASSERT_FALSE(HasFailure());
  child->signal(SIGTERM);
  RunResult r = child->wait();
  EXPECT_EQ(r.exitCode, 143) << describe(r);

  // qemu-img was not signalled: it finished; the run stopped before the boot-fix step.
  EXPECT_NE(r.out.find("  sda ["), std::string::npos) << "no progress bar on the terminal";
  EXPECT_NE(r.out.find("100%"), std::string::npos);
  EXPECT_TRUE(hasLine(r.out, "All disks converted.")) << r.out;
  EXPECT_EQ(r.out.find("Step 4/7"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Rolling back"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Partial conversion rolled back"), std::string::npos);
  EXPECT_TRUE(fileExists(image_)) << "an interrupted run keeps what it made";
  EXPECT_EQ(compareImages(disk_, "vmdk", image_, "qcow2"), "");
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "interrupted"}, {"reason", "SIGTERM"}, {"stage", ""}});
  expectSourceUnchanged();
}

TEST_F(E2eSignal, SigintToProcessGroupFailsAndRollsBack) {
  auto child = startConversion();
  ASSERT_FALSE(HasFailure());
  child->signalGroup(SIGINT);
  RunResult r = child->wait();
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  bool named = false;
  for (const auto& line : splitLines(r.err)) {
    named = named || stripStamp(line).rfind(
                         "ERROR: qemu-img conversion failed for " + disk_ + ": ", 0) == 0;
  }
  EXPECT_TRUE(named) << r.err;
  expectLines(r.err, {"WARN:  Rolling back: deleting " + image_});
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_EQ(r.out.find("Step 4/7"), std::string::npos) << r.out;
  EXPECT_FALSE(fileExists(image_)) << "qemu-img's partial target was left behind";
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "disk_convert"}, {"reason", ""}});
  expectSourceUnchanged();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
