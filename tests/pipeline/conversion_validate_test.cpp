// Step 1: fatal findings, blockers, path normalisation and the .vmx search.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

class ValidateTest : public PipelineTest {};

struct FatalCase {
  const char* name;
  std::function<void(ValidateTest&)> setup;
  // Expected stderr lines; "@" stands for the source folder, "#" for the output dir.
  std::vector<std::string> errors;
};

std::string expand(std::string s, const std::string& src, const std::string& out) {
  for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, src);
  for (std::size_t at; (at = s.find('#')) != std::string::npos;) s.replace(at, 1, out);
  return s;
}

class ValidateFatalTest : public ValidateTest,
                          public ::testing::WithParamInterface<std::tuple<FatalCase, bool>> {};

TEST_P(ValidateFatalTest, StopsWithItsLinesInDryAndRealRuns) {
  const FatalCase& c = std::get<0>(GetParam());
  opts_.dryRun = std::get<1>(GetParam());
  c.setup(*this);
  const Outcome o = run();
  std::vector<std::string> expected;
  for (const std::string& e : c.errors) expected.push_back(expand(e, src_, out_));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, expected);
  EXPECT_FALSE(contains(o.out, "Step 1/" + std::string(opts_.dryRun ? "3" : "7") +
                                   ": validation passed."));
  EXPECT_EQ(countPrefix(o.out, "=== DRY RUN SUMMARY"), 0);
  EXPECT_TRUE(world_.conversions.empty());
  const std::string rec = record();
  EXPECT_NE(rec.find(opts_.dryRun ? " result=dry_run_failed " : " result=failure stage=validation "),
            std::string::npos)
      << rec;
}

const FatalCase kFatalCases[] = {
    {"SourceMissing",
     [](ValidateTest& t) {
       t.autoVmx_ = false;
       t.src_ = t.root_.file("nowhere/" + t.vmName_);
       t.opts_.path = t.src_;
     },
     {"ERROR: Source VM folder not found: @"}},
    {"SourceIsAFile",
     [](ValidateTest& t) {
       t.autoVmx_ = false;
       std::filesystem::remove_all(t.src_);
       writeFile(t.src_, "not a folder");
     },
     {"ERROR: Source VM folder not found: @"}},
    {"QemuImgMissing",
     [](ValidateTest& t) { std::filesystem::remove(t.bin_ + "/qemu-img"); },
     {"ERROR: Required command not found in PATH: qemu-img"}},
    {"QemuImgNotExecutable",
     [](ValidateTest& t) { ::chmod((t.bin_ + "/qemu-img").c_str(), 0644); },
     {"ERROR: Required command not found in PATH: qemu-img"}},
    {"PathUnset",
     [](ValidateTest&) { ::unsetenv("PATH"); },
     {"ERROR: Required command not found in PATH: virsh"}},
    {"EmptyPathElementsAreNotTheCurrentDirectory",
     [](ValidateTest& t) {
       ::setenv("PATH", ("::" + t.root_.file("empty")).c_str(), 1);
       ::chdir(t.bin_.c_str());
     },
     {"ERROR: Required command not found in PATH: virsh"}},
    {"LibvirtUnreachable",
     [](ValidateTest& t) { t.world_.reachable = false; },
     {"ERROR: Cannot talk to libvirt (virsh). Is libvirtd running and are you root?"}},
    {"NoDefaultPool",
     [](ValidateTest& t) {
       t.opts_.outputDir.clear();
       t.world_.poolPath.reset();
     },
     {"ERROR: No libvirt 'default' storage pool found, and no --output-dir given.",
      "ERROR: Specify a target directory with -o, or define a default pool."}},
    {"NoVmx",
     [](ValidateTest& t) {
       t.autoVmx_ = false;
       writeFile(t.src_ + "/" + t.vmName_ + ".vmxf", "");
       writeFile(t.src_ + "/" + t.vmName_ + ".vmx.bak", "");
     },
     {"ERROR: No .vmx file found in @ -- this does not look like a VMware VM folder.",
      "ERROR: (Hyper-V and OVF/OVA sources are not supported in this version.)"}},
    {"DanglingVmxLinkDoesNotCount",
     [](ValidateTest& t) {
       t.autoVmx_ = false;
       std::filesystem::create_symlink(t.root_.file("gone.vmx"), t.src_ + "/x.vmx");
     },
     {"ERROR: No .vmx file found in @ -- this does not look like a VMware VM folder.",
      "ERROR: (Hyper-V and OVF/OVA sources are not supported in this version.)"}},
    {"VmxDirectoryDoesNotCount",
     [](ValidateTest& t) {
       t.autoVmx_ = false;
       std::filesystem::create_directory(t.src_ + "/dir.vmx");
     },
     {"ERROR: No .vmx file found in @ -- this does not look like a VMware VM folder.",
      "ERROR: (Hyper-V and OVF/OVA sources are not supported in this version.)"}},
    {"MultipleVmx",
     [](ValidateTest& t) { writeFile(t.src_ + "/b.VMX", "displayName = \"b\"\n"); },
     {"ERROR: Multiple .vmx files found in @; cannot determine which VM to convert."}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValidateFatalTest,
                         ::testing::Combine(::testing::ValuesIn(kFatalCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Dry" : "Real");
                         });

TEST_F(ValidateTest, MissingSourceFolderIsNamedInTheMessage) {
  opts_.path = root_.file("gone") + "/";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, std::vector<std::string>{"ERROR: Source VM folder not found: " + root_.file("gone")});
}

TEST_F(ValidateTest, TrailingSlashIsRemovedEverywhereAfterwards) {
  opts_.path = src_ + "/";
  opts_.verbose = true;
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_TRUE(contains(o.out, "Source path: " + src_ + "/"));  // the banner shows it as typed
  EXPECT_TRUE(contains(o.err, "  VMX file: " + src_ + "/" + vmName_ + ".vmx"));
  EXPECT_TRUE(contains(o.out, "Source:         vmware (" + src_ + ")"));
  EXPECT_TRUE(contains(o.out, "  " + diskPath(0)));
}

TEST_F(ValidateTest, LoneSlashStaysALoneSlash) {
  opts_.path = "/";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.front(),
            "ERROR: No .vmx file found in / -- this does not look like a VMware VM folder.");
}

TEST_F(ValidateTest, UpperCaseVmxNextToVmxfIsTheOne) {
  autoVmx_ = false;
  writeVmx();
  fs::rename(src_ + "/" + vmName_ + ".vmx", src_ + "/Web01.VMX");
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
  fs::rename(src_ + "/" + vmName_ + ".vmx", real);
  fs::create_symlink(real, src_ + "/link.vmx");
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
}

TEST_F(ValidateTest, DryRunCollectsNetworkThenOutputDirAndGoesOn) {
  opts_.dryRun = true;
  world_.networkActive = false;
  opts_.outputDir = root_.file("no-such-dir") + "/";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.out, "Step 1/3: validation passed."));
  EXPECT_TRUE(contains(o.out, "Step 2/3: Reading source VM configuration (vmware)..."));
  const int at = indexOf(o.out, "Issues -- a real run would FAIL:");
  ASSERT_GE(at, 0);
  const std::vector<std::string> expected = {
      "Issues -- a real run would FAIL:",
      "  - libvirt's 'default' network is defined but not active. Start it:",
      "      virsh net-start default && virsh net-autostart default",
      "  - Output directory does not exist or is not a directory: " + root_.file("no-such-dir"),
      "",
      "(Dry run. A real run would FAIL for the reason(s) above.)"};
  EXPECT_EQ(std::vector<std::string>(o.out.begin() + at, o.out.end()), expected);
  EXPECT_TRUE(o.err.empty()) << o.rawErr;
}

struct BlockerCase {
  const char* name;
  std::function<void(ValidateTest&)> setup;
  std::vector<std::string> errors;
};

class ValidateBlockerTest : public ValidateTest,
                            public ::testing::WithParamInterface<BlockerCase> {};

TEST_P(ValidateBlockerTest, RealRunStopsAtTheFirst) {
  GetParam().setup(*this);
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  std::vector<std::string> expected;
  for (const std::string& e : GetParam().errors) expected.push_back(expand(e, src_, out_));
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
       t.world_.networkDefined = false;
       t.world_.networkActive = true;
     },
     {"ERROR: libvirt's 'default' network is not defined; NICs cannot be attached.",
      "ERROR: Define and start it, then retry."}},
    {"OutputDirIsAFile",
     [](ValidateTest& t) {
       std::filesystem::remove_all(t.out_);
       writeFile(t.out_, "");
     },
     {"ERROR: Output directory does not exist or is not a directory: #"}},
    {"OutputDirWithAnAmpersand",
     [](ValidateTest& t) {
       t.opts_.outputDir = t.out_ + "/a&b";
       std::filesystem::create_directory(t.opts_.outputDir);
     },
     {"ERROR: Output directory path contains a character that virt-install cannot pass on"
      " (& < > \" '): #/a&b",
      "ERROR: Choose a different --output-dir."}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValidateBlockerTest, ::testing::ValuesIn(kBlockerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValidateTest, NetworkActivityIsAskedOnlyWhenDefined) {
  world_.networkDefined = false;
  opts_.dryRun = true;
  run();
  EXPECT_EQ(world_.count("networkActive"), 0);
  EXPECT_EQ(world_.calls[0], "isReachable");
  EXPECT_EQ(world_.calls[1], "networkDefined default");
}

TEST_F(ValidateTest, DefaultPoolPathIsUsedWithoutOutputDir) {
  opts_.outputDir.clear();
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
  world_.poolPath = out_;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("defaultPoolPath"), 0);
  EXPECT_EQ(world_.count("refreshPool"), 0);
  const int at = indexOf(o.out, "Step 6/7: Registering images with the storage pool...");
  ASSERT_GE(at, 0);
  EXPECT_EQ(o.out.at(at + 1), "  Explicit output directory; no pool refresh needed.");
  EXPECT_EQ(o.out.at(at + 2), "Step 7/7: Preparing the conversion summary...");
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
