// Step 1: blockers, path normalisation and the .vmx search (fatal findings: fatal_findings_test).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// The fixture state comes from PipelineTest, so a test sets just the option or fake answer it is
// about. The setups in kBlockerCases reach into it from lambdas outside the class, so the members
// they touch must stay public.
class ValidateTest : public PipelineTest {};

TEST_F(ValidateTest, MissingSourceFolderIsNamedInTheMessage) {
  opts_.path = root_.file("gone") + "/";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // The slash typed above is gone from the expected path, so the message has to use the normalised
  // form. Comparing the whole vector also rules out further error lines.
  EXPECT_EQ(o.err, std::vector<std::string>{"ERROR: Source VM folder not found: " + root_.file("gone")});
}

TEST_F(ValidateTest, TrailingSlashIsRemovedEverywhereAfterwards) {
  opts_.path = src_ + "/";
  opts_.verbose = true;
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_TRUE(contains(o.out, "Source path: " + src_ + "/"));  // the banner shows it as typed
  // A slash left on the path would give a double slash before the file name here.
  EXPECT_TRUE(contains(o.err, "  VMX file: " + src_ + "/" + vmName_ + ".vmx"));
  EXPECT_TRUE(contains(o.out, "Source:         vmware (" + src_ + ")"));
  EXPECT_TRUE(contains(o.out, "  " + diskPath(0)));
}

TEST_F(ValidateTest, LoneSlashStaysALoneSlash) {
  // Stripping the slash as for other paths would leave an empty string. The test relies on the
  // host's root directory holding no .vmx file.
  opts_.path = "/";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.front(),
            "ERROR: No .vmx file found in / -- this does not look like a VMware VM folder.");
}

TEST_F(ValidateTest, UpperCaseVmxNextToVmxfIsTheOne) {
  // The file is written by hand here because it must exist before the rename.
  autoVmx_ = false;
  writeVmx();
  fs::rename(src_ + "/" + vmName_ + ".vmx", src_ + "/Web01.VMX");
  // The suffix starts with ".vmx", so a prefix or substring match would see two candidates. The
  // search has to compare the whole extension without regard to case: ".VMX" matches, ".vmxf" does
  // not.
  writeFile(src_ + "/web01.vmxf", "");
  opts_.verbose = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_TRUE(contains(o.err, "  VMX file: " + src_ + "/Web01.VMX"));
}

TEST_F(ValidateTest, SymlinkToAVmxCounts) {
  autoVmx_ = false;
  const std::string real = root_.file("elsewhere.vmx");
  writeVmx();
  // Moving the real file out of the source folder leaves the link as the sole candidate there.
  fs::rename(src_ + "/" + vmName_ + ".vmx", real);
  fs::create_symlink(real, src_ + "/link.vmx");
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
}

TEST_F(ValidateTest, DryRunCollectsNetworkThenOutputDirAndGoesOn) {
  opts_.dryRun = true;
  world_.networkActive = false;
  // The trailing slash must be missing from the reported path below.
  opts_.outputDir = root_.file("no-such-dir") + "/";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.out, "Step 1/3: validation passed."));
  EXPECT_TRUE(contains(o.out, "Step 2/3: Reading source VM configuration (vmware)..."));
  const int at = indexOf(o.out, "Issues -- a real run would FAIL:");
  // An index of -1 would put begin() + at before the start of the vector, so the test has to stop
  // here.
  ASSERT_GE(at, 0);
  const std::vector<std::string> expected = {
      "Issues -- a real run would FAIL:",
      "  - libvirt's 'default' network is defined but not active. Start it:",
      "      virsh net-start default && virsh net-autostart default",
      "  - Output directory does not exist or is not a directory: " + root_.file("no-such-dir"),
      "",
      "(Dry run. A real run would FAIL for the reason(s) above.)"};
  // Comparing through to the end fixes the order of the two issues and shows that nothing is
  // printed after the closing line.
  EXPECT_EQ(std::vector<std::string>(o.out.begin() + at, o.out.end()), expected);
  EXPECT_TRUE(o.err.empty()) << o.rawErr;
}

// The table is built before a fixture exists, so setup receives the fixture later and errors
// cannot hold real paths. A "#" in them stands for the output directory.
struct BlockerCase {
  const char* name;
  std::function<void(ValidateTest&)> setup;
  std::vector<std::string> errors;
};

class ValidateBlockerTest : public ValidateTest,
                            public ::testing::WithParamInterface<BlockerCase> {};

// dryRun is not set, so a blocker ends the run instead of being collected.
TEST_P(ValidateBlockerTest, RealRunStopsAtTheFirst) {
  GetParam().setup(*this);
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  std::vector<std::string> expected;
  for (const std::string& e : GetParam().errors) expected.push_back(expandPlaceholders(e, src_, out_));
  EXPECT_EQ(o.err, expected);
  EXPECT_EQ(world_.count("defaultPoolPath"), 0);  // -o is given
  EXPECT_NE(record().find(" result=failure stage=validation "), std::string::npos);
}

const BlockerCase kBlockerCases[] = {
    {"NetworkInactive", [](ValidateTest& t) { t.world_.networkActive = false; },
     {"ERROR: libvirt's 'default' network is defined but not active. Start it:",
      "ERROR:   virsh net-start default && virsh net-autostart default"}},
    {"NetworkUndefined",
     [](ValidateTest& t) {
       // An undefined network must be reported as such even while the fake would call it active,
       // which shows that the definition is judged first.
       t.world_.networkDefined = false;
       t.world_.networkActive = true;
     },
     {"ERROR: libvirt's 'default' network is not defined; NICs cannot be attached.",
      "ERROR: Define and start it, then retry."}},
    {"OutputDirIsAFile",
     [](ValidateTest& t) {
       // The directory has to go before a regular file can take its path. The path then exists,
       // yet is no directory.
       std::filesystem::remove_all(t.out_);
       writeFile(t.out_, "");
     },
     {"ERROR: Output directory does not exist or is not a directory: #"}},
    {"OutputDirWithAnAmpersand",
     [](ValidateTest& t) {
       t.opts_.outputDir = t.out_ + "/a&b";
       // With the directory really there, the existence check passes and the ampersand is left as
       // the one reason to fail.
       std::filesystem::create_directory(t.opts_.outputDir);
     },
     {"ERROR: Output directory path contains a character that virt-install cannot pass on"
      " (& < > \" '): #/a&b",
      "ERROR: Choose a different --output-dir."}},
};

// The case name becomes the end of the test name, as in
// Cases/ValidateBlockerTest.RealRunStopsAtTheFirst/NetworkInactive. GoogleTest needs these names
// to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateBlockerTest, ::testing::ValuesIn(kBlockerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValidateTest, NetworkActivityIsAskedOnlyWhenDefined) {
  world_.networkDefined = false;
  opts_.dryRun = true;
  run();
  // The prefix carries no network name, so this covers queries for whatever network during the
  // whole dry run.
  EXPECT_EQ(world_.count("networkActive"), 0);
  EXPECT_EQ(world_.calls[0], "isReachable");
  EXPECT_EQ(world_.calls[1], "networkDefined default");
}

TEST_F(ValidateTest, DefaultPoolPathIsUsedWithoutOutputDir) {
  opts_.outputDir.clear();
  // The slash must be gone from the verbose line and from the image path, which would otherwise
  // contain a double slash.
  world_.poolPath = out_ + "/";
  opts_.verbose = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_TRUE(contains(o.err, "  Default storage pool path: " + out_));
  EXPECT_EQ(world_.conversions.at(0).second, out_ + "/" + vmName_ + ".qcow2");
  EXPECT_EQ(world_.count("refreshPool default"), 1);
  EXPECT_TRUE(contains(o.out, "  'default' pool refreshed."));
}

TEST_F(ValidateTest, ExplicitOutputDirNamingThePoolDoesNotRefreshIt) {
  // The pool path equals the output directory, yet no refresh is expected: what counts is that the
  // option was given, not where it points. The pool path is not even queried.
  world_.poolPath = out_;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("defaultPoolPath"), 0);
  EXPECT_EQ(world_.count("refreshPool"), 0);
  const int at = indexOf(o.out, "Step 6/7: Registering images with the storage pool...");
  ASSERT_GE(at, 0);
  EXPECT_EQ(o.out.at(at + 1), "  Explicit output directory; no pool refresh needed.");
  // Checking the two lines right after the heading shows that step 6 prints nothing else.
  EXPECT_EQ(o.out.at(at + 2), "Step 7/7: Preparing the conversion summary...");
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
