// What an operator runs into on the real host: Ctrl-C at the confirmation prompt, runs
// started in the same second, a link left at the image path, and names that look like options.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_case.hpp"
#include "test_paths.hpp"
#include "support/operator_texts.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

class E2eOperator : public E2eCase {
 protected:
  // A BIOS guest with one small disk, its image planned in outDir().
  void makeSmallGuest() {
    VmDef def = baseDef();
    def.disks = {{"scsi0:0", vm_ + ".vmdk"}};
    def.disks[0].sizeMib = 16;
    makeFolder(def);
    image_ = outDir() + "/" + vm_ + ".qcow2";
    cleanup_.domain(vm_);
    cleanup_.file(image_);
  }

  // The run logs named after vm_, whatever their suffix.
  std::vector<std::string> runLogs() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kRunLogDir, ec)) {
      if (e.path().filename().string().rfind(vm_ + "-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
  }

  std::string image_;
};

class E2ePromptSignal : public E2eOperator, public ::testing::WithParamInterface<const char*> {};

// The operator pressed Ctrl-C while the tool waited for the answer: whatever the answer,
// the run stops before step 3 and nothing is converted or defined.
TEST_P(E2ePromptSignal, CtrlCAtThePromptStopsBeforeConverting) {
  const std::string answer = GetParam();
  makeSmallGuest();
  RunOptions options;
  options.holdStdin = true;
  options.timeoutSec = 300;
  ChildProcess child({std::string(kToolBinary), "--no-guest-check", "-p", srcDir(), "-o", outDir()}, options);
  ASSERT_TRUE(child.waitForStdout("Proceed? (yes/no): ", 120000))
      << child.stdoutSoFar() << child.stderrSoFar();
  child.signalGroup(SIGINT);  // as a terminal sends Ctrl-C
  child.waitUntil([] { return false; }, 300);  // the handler has run; the wait goes on
  child.writeStdin(answer + "\n");
  const RunResult r = child.wait();
  EXPECT_EQ(r.exitCode, 130) << describe(r);

  // The answer line follows the prompt on the console, so the run log shows it.
  EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Aborted by user."), std::string::npos) << r.out;
  // Nothing on standard error but the heads-up about the CD-ROM drive.
  EXPECT_EQ(r.err.substr(std::min<size_t>(r.err.size(), 22)),
            "WARN:  Not carried over to the new VM: CD/DVD drive sata0:5 "
            "(/vmfs/volumes/datastore1/iso/install.iso).\n");
  EXPECT_FALSE(fileExists(image_));
  EXPECT_TRUE(fs::is_empty(outDir()));
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "interrupted"}, {"reason", "SIGINT (Ctrl-C)"}, {"stage", ""}});
  expectRunLog({"--no-guest-check", "-p", srcDir(), "-o", outDir()}, false, {"User confirmation response: " + answer});
  expectSourceUnchanged();
}

INSTANTIATE_TEST_SUITE_P(Answers, E2ePromptSignal, ::testing::Values("yes", "no"),
                         [](const auto& info) { return std::string(info.param); });

// Two dry runs started together, as parallel scripts do, and then the real run: three
// records and three run logs, none replaced by another started in the same second.
// The dry runs start early in a second, and again while they fall into two.
TEST_F(E2eOperator, RunsInTheSameSecondKeepEveryRunLog) {
  constexpr int kTries = 5;
  makeSmallGuest();
  const std::vector<std::string> dryArgs{std::string(kToolBinary), "--no-guest-check", "-p", srcDir(), "-o",
                                         outDir(), "-d"};
  std::vector<std::string> dryLogs;
  std::size_t earlierRecords = 0;  // of the tries that spread over two seconds
  for (int attempt = 0; attempt < kTries; ++attempt) {
    for (const std::string& log : dryLogs) fs::remove(log);
    earlierRecords = appLogRecords(vm_).size();
    waitForSecondStart();
    ChildProcess first(dryArgs, RunOptions());
    ChildProcess second(dryArgs, RunOptions());
    const RunResult a = first.wait();
    const RunResult b = second.wait();
    ASSERT_EQ(a.exitCode, 0) << describe(a);
    ASSERT_EQ(b.exitCode, 0) << describe(b);
    dryLogs = runLogs();
    ASSERT_EQ(dryLogs.size(), 2u);
    if (sameStartSecond(dryLogs, vm_)) break;
  }
  ASSERT_TRUE(sameStartSecond(dryLogs, vm_)) << "the dry runs never started in one second";
  const RunResult real = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  ASSERT_EQ(real.exitCode, 0) << describe(real);

  const std::vector<std::string> logs = runLogs();
  ASSERT_EQ(logs.size(), 3u);
  std::string realLog;
  for (const std::string& log : logs) {
    const std::string text = readFile(log);
    const bool dry = hasLine(text, "Mode: DRY RUN (no changes will be made)");
    EXPECT_EQ(dry, std::find(dryLogs.begin(), dryLogs.end(), log) != dryLogs.end()) << log;
    if (!dry) realLog = log;
  }
  expectLines(real.out, {"Full log: " + realLog});
  expectLines(readFile(realLog), {"Mode: FULL RUN", "All disks converted."});
  std::vector<std::string> records = appLogRecords(vm_);
  records.erase(records.begin(), records.begin() + static_cast<long>(earlierRecords));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(recordField(records[0], "result"), "dry_run");
  EXPECT_EQ(recordField(records[1], "result"), "dry_run");
  EXPECT_EQ(recordField(records[2], "result"), "success");
  EXPECT_TRUE(domainExists(vm_));
}

// qemu-img, run as root, would follow the link and write outside the output folder.
TEST_F(E2eOperator, DanglingLinkAtTheImagePathBlocks) {
  makeSmallGuest();
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere + "/" + vm_ + ".qcow2", image_);

  const RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  expectLines(r.err, {"ERROR: " + imageExistsLine(image_),
                      std::string("ERROR: ") + kImageExistsAdviceLine});
  EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(image_)));
  EXPECT_FALSE(domainExists(vm_));
  // The image check comes after the value checks of step 2, so the record names step 3.
  expectRecord({{"result", "failure"}, {"stage", "disk_convert"}});
}

class E2eOptionName : public E2eOperator, public ::testing::WithParamInterface<const char*> {};

// `virsh dominfo --help` succeeds and virt-install would take `--name -c`: such a name is
// refused as invalid before libvirt is asked about it.
TEST_P(E2eOptionName, NameLikeAnOptionIsInvalid) {
  const std::string name = GetParam();
  makeSmallGuest();
  const RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-n", name, "-d"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  expectLines(r.err, {"ERROR: The name given with --vm-name is not a valid VM name: '" + name + "'",
                      "ERROR: Use only letters, digits, and _ . + -  (no spaces or special "
                      "characters).",
                      "ERROR: bad vm-name"});
  EXPECT_EQ(r.out.find("already exists"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("A real run would proceed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(outDir()));
  expectRecord({{"result", "dry_run_failed"}});
}

INSTANTIATE_TEST_SUITE_P(Names, E2eOptionName, ::testing::Values("--help", "-c"),
                         [](const auto& info) {
                           return std::string(info.param[1] == '-' ? "LongOption" : "ShortOption");
                         });

}  // namespace
}  // namespace test
}  // namespace tarvolin
