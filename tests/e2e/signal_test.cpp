// Signals during a real conversion of a large disk: SIGTERM to the tool alone (noted, the
// run stops at the next checkpoint and rolls back), SIGTERM to its process group from
// timeout(1) as the fleet playbook ends an overdue run (qemu-img dies, the run rolls back
// and ends as interrupted), and SIGINT to its process group as a terminal's Ctrl-C sends
// it (qemu-img dies, the run fails and rolls back).
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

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
  // `wrapper` goes before the tool's command line (timeout and its arguments, say); the
  // tool is then its child.
  std::unique_ptr<ChildProcess> startConversion(const std::vector<std::string>& wrapper = {},
                                                const std::vector<std::string>& extraArgs = {}) {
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
    std::vector<std::string> argv = wrapper;
    for (const std::string& a : {std::string(kToolBinary), std::string("--no-guest-check"), std::string("-p"), srcDir(),
                                 std::string("-o"), outDir(), std::string("-y")}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto child = std::make_unique<ChildProcess>(argv, options);
    EXPECT_TRUE(child->waitForStdout("Step 3/7", 300000)) << child->stdoutSoFar()
                                                           << child->stderrSoFar();
    pid_t tool = child->pid();
    if (!wrapper.empty()) {
      const std::vector<pid_t> tools = childPids(tool, "tarvolin-v2v");
      EXPECT_EQ(tools.size(), 1u);
      if (!tools.empty()) tool = tools.front();
    }
    EXPECT_TRUE(child->waitUntil(
        [&] { return !childPids(tool, "qemu-img").empty() && fileSize(image_) > 0; }, 120000))
        << "qemu-img never ran\n"
        << child->stdoutSoFar() << child->stderrSoFar();
    return child;
  }

  std::string disk_;
  std::string image_;
};

TEST_F(E2eSignal, SigtermToToolStopsAfterConversionAndRollsBack) {
  auto child = startConversion();
  ASSERT_FALSE(HasFailure());
  child->signal(SIGTERM);
  RunResult r = child->wait();
  EXPECT_EQ(r.exitCode, 143) << describe(r);

  // qemu-img was not signalled: it finished; the run stopped before the boot-fix step and
  // removed what it had made.
  EXPECT_NE(r.out.find("  sda ["), std::string::npos) << "no progress bar on the terminal";
  EXPECT_NE(r.out.find("100%"), std::string::npos);
  EXPECT_TRUE(hasLine(r.out, "All disks converted.")) << r.out;
  EXPECT_EQ(r.out.find("Step 4/7"), std::string::npos) << r.out;
  expectLines(r.err, {"WARN:  Rolling back: deleting " + image_});
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_FALSE(fileExists(image_));
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "interrupted"}, {"reason", "SIGTERM"}, {"stage", ""}});
  expectSourceUnchanged();
}

// What the fleet playbook does with an overdue run: timeout(1) sends SIGTERM to the
// process group (SIGALRM makes it act as if its time had run out).
TEST_F(E2eSignal, TimeoutOfTheRunRollsBackAndReportsInterrupted) {
  const std::string report = tmp_.path() + "/report.json";
  auto child = startConversion({"timeout", "--signal=TERM", "--kill-after=120", "600"},
                               {"--report", report});
  ASSERT_FALSE(HasFailure());
  child->signal(SIGALRM);
  RunResult r = child->wait();
  EXPECT_EQ(r.exitCode, 124) << "timeout says the time ran out\n" << describe(r);

  EXPECT_EQ(r.out.find("All disks converted."), std::string::npos) << "qemu-img went on";
  expectLines(r.err, {"WARN:  Rolling back: deleting " + image_});
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_FALSE(fileExists(image_));
  EXPECT_FALSE(domainExists(vm_));
  EXPECT_TRUE(poolsAt(outDir()).empty());
  EXPECT_TRUE(std::filesystem::is_empty(outDir()));
  expectRecord({{"result", "interrupted"}, {"reason", "SIGTERM"}, {"stage", ""}});
  expectSourceUnchanged();

  const nlohmann::json doc = nlohmann::json::parse(readFile(report), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << readFile(report);
  EXPECT_EQ(doc["result"], "interrupted");
  EXPECT_EQ(doc["reason"], "SIGTERM");
  EXPECT_EQ(doc["exit_code"], 143);
  EXPECT_TRUE(doc["stage"].is_null());
  EXPECT_TRUE(doc["domain"].is_null());
  ASSERT_EQ(doc["disks"].size(), 1u);
  EXPECT_EQ(doc["disks"][0]["source"], disk_);
  EXPECT_EQ(doc["disks"][0]["target"], image_);
  // The size qemu-img sees in the VMDK.
  const RunResult info = runProgram({"qemu-img", "info", "--output=json", disk_});
  const nlohmann::json facts = nlohmann::json::parse(info.out, nullptr, false);
  ASSERT_TRUE(facts.is_object()) << describe(info);
  EXPECT_EQ(doc["disks"][0]["virtual_size"], facts["virtual-size"]);
  EXPECT_EQ(doc["run_log"], runLogPath(vm_));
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
