// VM folders whose VM is running (Workstation's lock folders, ESXi's NFS lock file) or
// suspended (checkpoint.vmState naming a .vmss that is there): refused by a dry run as a
// blocker and by a real run before anything is converted, with every file of the source
// as it was. A folder whose checkpoint.vmState is empty, as VMware leaves it once the VM
// was resumed, is the control: its dry run proceeds.
#include "e2e_case.hpp"

namespace tarvolin {
namespace test {
namespace {

struct StateCase {
  const char* name;
  std::vector<std::string> lockDirs;   // folders, each with a Workstation M*.lck file
  std::vector<std::string> lockFiles;  // ESXi's .lck-* files
  std::string vmState;                 // checkpoint.vmState
  bool vmssPresent;
  // Fragments of the blocker; none: the VM is shut down.
  std::vector<std::string> blocker;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// The row with %VM% in its names replaced by the case's VM name, which the table cannot know.
StateCase withVm(StateCase c, const std::string& vm) {
  auto fill = [&](std::string& s) {
    for (size_t at = s.find("%VM%"); at != std::string::npos; at = s.find("%VM%", at)) {
      s.replace(at, 4, vm);
    }
  };
  for (auto* list : {&c.lockDirs, &c.lockFiles, &c.blocker}) {
    for (std::string& s : *list) fill(s);
  }
  fill(c.vmState);
  return c;
}

class E2eSourceState : public E2eCase, public ::testing::WithParamInterface<StateCase> {};

TEST_P(E2eSourceState, RefusedWithSourceUnchanged) {
  const StateCase c = withVm(GetParam(), vm_);
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  def.extraLines.push_back("checkpoint.vmState = \"" + c.vmState + "\"");
  makeFolder(def);
  for (const std::string& d : c.lockDirs) {
    std::filesystem::create_directories(srcDir() + "/" + d);
    writeFile(srcDir() + "/" + d + "/M41817.lck", std::string(512, '\x01'));
  }
  for (const std::string& f : c.lockFiles) writeFile(srcDir() + "/" + f, std::string(84, '\0'));
  if (c.vmssPresent) writeFile(srcDir() + "/" + vm_ + ".vmss", std::string(65536, '\x42'));
  const std::string image = outDir() + "/" + vm_ + ".qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(image);
  const auto before = hashFiles(srcDir());
  auto named = [&](const std::string& text) {
    std::string missing;
    for (const std::string& f : c.blocker) {
      if (text.find(f) == std::string::npos) missing += " '" + f + "'";
    }
    return missing;
  };

  const RunResult dry = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-d"});
  if (c.blocker.empty()) {
    EXPECT_EQ(dry.exitCode, 0) << describe(dry);
    expectLines(dry.out, {"(Dry run. No changes made. A real run would proceed.)"});
  } else {
    EXPECT_EQ(dry.exitCode, 1) << describe(dry);
    expectLines(dry.out, {"Issues -- a real run would FAIL:",
                          "(Dry run. A real run would FAIL for the reason(s) above.)"});
    const std::string issues = dry.out.substr(std::min(dry.out.size(), dry.out.find("Issues --")));
    EXPECT_EQ(named(issues), "") << "the blocker does not name these:\n" << dry.out;
    EXPECT_EQ(dry.err.find("ERROR:"), std::string::npos) << dry.err;

    const RunResult real = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
    EXPECT_EQ(real.exitCode, 1) << describe(real);
    EXPECT_EQ(named(real.err), "") << "the error does not name these:\n" << real.err;
    EXPECT_EQ(real.out.find("Step 3/7"), std::string::npos) << real.out;
    EXPECT_FALSE(fileExists(image));
    EXPECT_FALSE(domainExists(vm_));
  }
  EXPECT_EQ(hashFiles(srcDir()), before) << "a run changed the source folder";
}

// clang-format off
const StateCase kCases[] = {
    // name, lock folders, lock files, checkpoint.vmState, .vmss there, blocker fragments
    {"WorkstationRunning", {"%VM%.vmx.lck", "disk.vmdk.lck"}, {}, "", false,
     {"The source VM is running, or VMware still holds its files open: ", "%VM%.vmx.lck",
      "disk.vmdk.lck", "Shut the VM down"}},
    {"EsxiNfsLockFile", {}, {".lck-8e1a2b0000000000"}, "", false,
     {"The source VM is running, or VMware still holds its files open: ", ".lck-8e1a2b0000000000"}},
    {"Suspended", {}, {}, "%VM%.vmss", true,
     {"The source VM is suspended: checkpoint.vmState names %VM%.vmss",
      "Resume the VM and shut it down, or discard its suspended state"}},
    // Resumed: VMware empties the key and the .vmss is gone.
    {"ResumedControl", {}, {}, "", false, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Folders, E2eSourceState, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tarvolin
