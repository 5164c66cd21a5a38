// Real runs side by side on one host: clones that share a MAC, two runs that want one
// name (in two folders, or one image in one folder), and eight runs into one new output
// folder (whose dir pool virt-install defines).
// A qemu-img wrapper holds every conversion until all runs have started one, so that
// every run has passed its early checks before any of them defines its domain.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_case.hpp"
#include "faults_support.hpp"
#include "test_paths.hpp"
#include "support/operator_texts.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

constexpr int kRunTimeoutSec = 300;

class E2eConcurrency : public E2eCase {
 protected:
  struct Vm {
    std::string name;
    std::string src;
    std::string out;
  };

  // The tools' PATH with a qemu-img that waits (at most a minute) until `runs`
  // conversions have begun, then runs the real one.
  RunOptions barrier(int runs) {
    const std::string bin = tmp_.path() + "/bin";
    const std::string arrived = tmp_.path() + "/arrived";
    fs::create_directories(bin);
    fs::create_directories(arrived);
    writeWrapper(bin, "qemu-img",
                 "if [ \"$1\" = convert ]; then\n"
                 "  : > '" + arrived + "'/$$\n"
                 "  i=0\n"
                 "  while [ \"$(ls '" + arrived + "' | wc -l)\" -lt " + std::to_string(runs) +
                     " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"
                 "fi\n"
                 "exec \"$REAL\" \"$@\"");
    RunOptions options;
    options.env = {pathFirst(bin)};
    options.timeoutSec = kRunTimeoutSec;
    return options;
  }

  // VM i: a folder with one small disk and one NIC with `mac`, converted into `out`
  // (its own new folder when empty). Registers the domain, pool and image for clean-up.
  Vm makeVm(int i, const std::string& mac, const std::string& out = "") {
    Vm vm;
    vm.name = vm_ + "-" + std::to_string(i);
    vm.src = tmp_.path() + "/" + vm.name;
    vm.out = out.empty() ? tmp_.path() + "/" + vm.name + "-out" : out;
    fs::create_directories(vm.out);
    VmDef def = baseDef();
    def.displayName = vm.name;
    def.macs = {mac};
    def.disks = {DiskDef("scsi0:0", "disk.vmdk", VmdkLayout::kMonolithicSparse,
                         DiskContent::kData, 8)};
    VmFolder folder(vm.src, def);
    cleanup_.domain(vm.name);
    cleanup_.poolDir(vm.out);
    cleanup_.file(image(vm));
    return vm;
  }
  static std::string image(const Vm& vm) { return vm.out + "/" + vm.name + ".qcow2"; }

  // Starts every run at once, then collects them.
  static std::vector<RunResult> runAll(const std::vector<std::vector<std::string>>& args,
                                       const RunOptions& options) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& a : args) {
      std::vector<std::string> argv{kToolBinary};
      argv.insert(argv.end(), a.begin(), a.end());
      children.push_back(std::make_unique<ChildProcess>(argv, options));
    }
    std::vector<RunResult> results;
    for (auto& child : children) results.push_back(child->wait());
    return results;
  }

  // The one record of `name`; a failure when there is not exactly one.
  static std::string onlyRecord(const std::string& name) {
    const std::vector<std::string> records = appLogRecords(name);
    EXPECT_EQ(records.size(), 1u) << name;
    return records.empty() ? "" : records.front();
  }
};

TEST_F(E2eConcurrency, ClonesSharingAMacDefineOneDomain) {
  constexpr int kRuns = 4;
  std::vector<Vm> vms;
  std::vector<std::vector<std::string>> args;
  for (int i = 0; i < kRuns; ++i) {
    vms.push_back(makeVm(i, mac_));
    args.push_back({"--no-guest-check", "-p", vms.back().src, "-o", vms.back().out, "-y"});
  }
  const std::vector<RunResult> results = runAll(args, barrier(kRuns));

  int winner = -1;
  for (int i = 0; i < kRuns; ++i) {
    if (results[i].exitCode == 0) {
      EXPECT_EQ(winner, -1) << "two runs defined a domain with " << mac_;
      winner = i;
    }
  }
  ASSERT_GE(winner, 0) << describe(results[0]);
  EXPECT_TRUE(domainExists(vms[winner].name));
  EXPECT_EQ(recordField(onlyRecord(vms[winner].name), "result"), "success");
  for (int i = 0; i < kRuns; ++i) {
    if (i == winner) continue;
    SCOPED_TRACE(vms[i].name);
    const RunResult& r = results[i];
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    expectLines(r.err, {"ERROR: " + macInUseLine(mac_, vms[winner].name),
                        "WARN:  Rolling back: deleting " + image(vms[i])});
    EXPECT_FALSE(domainExists(vms[i].name));
    EXPECT_FALSE(fileExists(image(vms[i])));
    EXPECT_TRUE(poolsAt(vms[i].out).empty()) << "a pool was left for " << vms[i].out;
    const std::string rec = onlyRecord(vms[i].name);
    EXPECT_EQ(recordField(rec, "result"), "failure") << rec;
    EXPECT_EQ(recordField(rec, "stage"), "vm_create") << rec;
  }
}

TEST_F(E2eConcurrency, EightRunsIntoOneNewFolderAllSucceed) {
  constexpr int kRuns = 8;
  const std::string out = tmp_.path() + "/shared-out";
  std::vector<Vm> vms;
  std::vector<std::vector<std::string>> args;
  for (int i = 0; i < kRuns; ++i) {
    vms.push_back(makeVm(i, randomMac(), out));
    args.push_back({"--no-guest-check", "-p", vms.back().src, "-o", out, "-y"});
  }
  ASSERT_TRUE(poolsAt(out).empty());
  const std::vector<RunResult> results = runAll(args, barrier(kRuns));

  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(vms[i].name);
    EXPECT_EQ(results[i].exitCode, 0) << describe(results[i]);
    EXPECT_TRUE(domainExists(vms[i].name));
    EXPECT_TRUE(fileExists(image(vms[i])));
    EXPECT_EQ(recordField(onlyRecord(vms[i].name), "result"), "success");
  }
  // One pool for the folder, kept by the successful runs.
  EXPECT_EQ(poolsAt(out).size(), 1u);
}

// One name wanted by two runs: whether the re-check or libvirt refuses the second, the run
// ends with the name blocker at the definition stage and removes what it made.
TEST_F(E2eConcurrency, NameClashEndsTheSameWayWhoeverCatchesIt) {
  const std::string name = vm_ + "-name";
  cleanup_.domain(name);
  std::vector<Vm> vms = {makeVm(0, randomMac()), makeVm(1, randomMac()), makeVm(2, randomMac())};
  for (const Vm& vm : vms) cleanup_.file(vm.out + "/" + name + ".qcow2");

  // Two runs at once: the second to take the lock finds the name in its re-check.
  const std::vector<RunResult> both =
      runAll({{"--no-guest-check", "-p", vms[0].src, "-o", vms[0].out, "-n", name, "-y"},
              {"--no-guest-check", "-p", vms[1].src, "-o", vms[1].out, "-n", name, "-y"}},
             barrier(2));
  ASSERT_EQ(both[0].exitCode + both[1].exitCode, 1) << describe(both[0]) << describe(both[1]);
  const RunResult& byRecheck = both[0].exitCode == 1 ? both[0] : both[1];
  ASSERT_TRUE(domainExists(name));

  // A third run whose virsh defines a domain of that name just before its own definition,
  // past the re-check: libvirt refuses the duplicate name.
  const std::string bin = tmp_.path() + "/virsh-bin";
  fs::create_directories(bin);
  writeWrapper(bin, "virsh",
               "if [ \"$1\" = define ]; then\n"
               "  sed 's/<uuid>[^<]*<\\/uuid>//' \"$2\" > \"$2.other\"\n"
               "  \"$REAL\" define \"$2.other\" >/dev/null; rm -f \"$2.other\"\n"
               "fi\n"
               "exec \"$REAL\" \"$@\"");
  // The domain of the first two runs goes, so that the third passes its early checks.
  undefineDomain(name);
  RunOptions options;
  options.env = {pathFirst(bin)};
  options.timeoutSec = kRunTimeoutSec;
  const RunResult byLibvirt = runTool({"--no-guest-check", "-p", vms[2].src, "-o", vms[2].out, "-n", name, "-y"}, options);

  for (const RunResult* r : {&byRecheck, &byLibvirt}) {
    EXPECT_EQ(r->exitCode, 1) << describe(*r);
    std::vector<std::string> errors;
    for (const std::string& line : splitLines(r->err)) {
      if (stripStamp(line).rfind("ERROR: ", 0) == 0) errors.push_back(stripStamp(line));
    }
    EXPECT_EQ(errors,
              std::vector<std::string>{"ERROR: A VM named '" + name + "' already exists in Tarvolin."})
        << describe(*r);
  }
  std::vector<std::string> stages;
  for (const std::string& rec : appLogRecords(name)) {
    if (recordField(rec, "result") == "failure") stages.push_back(recordField(rec, "stage"));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"vm_create", "vm_create"}));
  EXPECT_TRUE(domainExists(name)) << "the domain that won the name must stay";
  const size_t winner = both[0].exitCode == 0 ? 0 : 1;
  for (size_t i = 0; i < vms.size(); ++i) {
    if (i == winner) continue;
    EXPECT_FALSE(fileExists(vms[i].out + "/" + name + ".qcow2")) << vms[i].out;
    EXPECT_TRUE(poolsAt(vms[i].out).empty()) << vms[i].out;
  }
}

// One name wanted by two runs into one folder: both plan the same image. Both pass step 2
// (a virsh wrapper holds their last step-2 query until both have made it); the run that
// creates the image first converts it, the other stops with step 2's text and leaves the
// winner's image alone.
TEST_F(E2eConcurrency, SameImagePlannedByTwoRunsIsConvertedOnce) {
  const std::string name = vm_ + "-same";
  const std::string out = tmp_.path() + "/same-out";
  const std::string img = out + "/" + name + ".qcow2";
  cleanup_.domain(name);
  std::vector<Vm> vms = {makeVm(0, randomMac(), out), makeVm(1, randomMac(), out)};
  const std::string bin = tmp_.path() + "/list-bin";
  const std::string arrived = tmp_.path() + "/listed";
  fs::create_directories(bin);
  fs::create_directories(arrived);
  writeWrapper(bin, "virsh",
               "if [ \"$1\" = list ]; then\n"
               "  : > '" + arrived + "'/$$\n"
               "  i=0\n"
               "  while [ \"$(ls '" + arrived + "' | wc -l)\" -lt 2 ] && [ $i -lt 600 ]; do"
               " sleep 0.1; i=$((i + 1)); done\n"
               "fi\n"
               "exec \"$REAL\" \"$@\"");
  RunOptions options;
  options.env = {pathFirst(bin)};
  options.timeoutSec = kRunTimeoutSec;
  const std::vector<RunResult> results =
      runAll({{"--no-guest-check", "-p", vms[0].src, "-o", out, "-n", name, "-y"},
              {"--no-guest-check", "-p", vms[1].src, "-o", out, "-n", name, "-y"}},
             options);

  ASSERT_EQ(results[0].exitCode + results[1].exitCode, 1)
      << describe(results[0]) << describe(results[1]);
  const size_t winner = results[0].exitCode == 0 ? 0 : 1;
  const RunResult& loser = results[1 - winner];
  expectLines(loser.err,
              {"ERROR: " + imageExistsLine(img), std::string("ERROR: ") + kImageExistsAdviceLine});
  EXPECT_EQ(loser.err.find("Rolling back: deleting " + img), std::string::npos) << loser.err;
  EXPECT_TRUE(domainExists(name));
  EXPECT_EQ(compareImages(vms[winner].src + "/disk.vmdk", "vmdk", img, "qcow2"), "")
      << "the winner's image was damaged";
  std::vector<std::string> outcomes;
  for (const std::string& rec : appLogRecords(name)) {
    outcomes.push_back(recordField(rec, "result") + " " + recordField(rec, "stage"));
  }
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failure disk_convert", "success "}));
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
