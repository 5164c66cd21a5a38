// Fatal findings of steps 1 and 2: each stops dry and real runs alike, with its own error
// lines, before anything is written or converted.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <tuple>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {

// One row of the table below. The name becomes part of a GoogleTest test name, so it must be
// unique and made of letters and digits only.
struct FatalCase {
  const char* name;
  // Compared as text: it must equal the stage= value in the run's record, and "validation" also
  // decides whether the step 1 success line is expected.
  const char* stage;  // the step that stops: "validation" or "ingest"
  // Runs on the fixture after dryRun is set and just before run(), so it can change options,
  // files, environment and the fakes' answers.
  std::function<void(PipelineTest&)> setup;
  // Expected stderr lines; "@" stands for the source folder, "#" for the output dir.
  std::vector<std::string> errors;
};

// The bool of the tuple selects a dry run. WithParamInterface adds the parameter to a fixture that
// already has its own test base class.
class FatalFindingTest : public PipelineTest,
                         public ::testing::WithParamInterface<std::tuple<FatalCase, bool>> {};

TEST_P(FatalFindingTest, StopsWithItsLinesInDryAndRealRuns) {
  const FatalCase& c = std::get<0>(GetParam());
  const std::string stage = c.stage;
  opts_.dryRun = std::get<1>(GetParam());
  c.setup(*this);
  const Outcome o = run();
  std::vector<std::string> expected;
  // Expanded after setup and run, so a case that points src_ elsewhere gets its new path in place
  // of "@".
  for (const std::string& e : c.errors) expected.push_back(expandPlaceholders(e, src_, out_));
  EXPECT_EQ(o.code, 1);
  // The whole list is compared, so an extra, missing or reordered error line fails the case, not
  // just a wrong text.
  EXPECT_EQ(o.err, expected);
  // The two sides must agree: an ingest case has to show that step 1 passed, a validation case
  // must not. The total differs by mode, so a dry run prints "Step 1/3: validation passed." and a
  // real one "Step 1/7: validation passed."
  EXPECT_EQ(contains(o.out, "Step 1/" + std::string(opts_.dryRun ? "3" : "7") +
                                ": validation passed."),
            stage != "validation");
  // A dry run that hits a fatal finding must stop before its summary, which would otherwise look
  // like a usable result.
  EXPECT_EQ(countPrefix(o.out, "=== DRY RUN SUMMARY"), 0);
  // Together these show that a real run stopped early as well: no convert call reached the fake,
  // and nothing was left in the output folder.
  EXPECT_TRUE(world_.conversions.empty());
  EXPECT_TRUE(std::filesystem::is_empty(out_));
  const std::string rec = record();
  // Only the record of a real run is checked for the stage, as in " result=failure stage=ingest ".
  // The closing space makes the value match as a whole word.
  EXPECT_NE(rec.find(opts_.dryRun ? " result=dry_run_failed " : " result=failure stage=" + stage + " "),
            std::string::npos)
      << rec;
}

// Validation rows come first, then ingest rows. With no usable PATH the error names virsh, while
// removing qemu-img alone names qemu-img, so the order of the command checks matters to these
// texts. The two overflow rows hold digits only and so get past the format check: 99999999999 is
// above the int limit of 2147483647, and the memory value is above the 64-bit limit. Their
// expected text is the message of the exception that std::stoi or std::stoll throws, which depends
// on the standard library.
const FatalCase kFatalCases[] = {
    // step 1
    {"SourceMissing", "validation",
     [](PipelineTest& t) {
       t.autoVmx_ = false;
       // src_ and opts_.path change together, so that the path given to the run and the one
       // expected for "@" stay the same.
       t.src_ = t.root_.file("nowhere/" + t.vmName_);
       t.opts_.path = t.src_;
     },
     {"ERROR: Source VM folder not found: @"}},
    {"SourceIsAFile", "validation",
     [](PipelineTest& t) {
       t.autoVmx_ = false;
       // The folder has to go first, since a regular file cannot be written at a path that is
       // still a directory. The path then exists but is not a folder, and must give the same error
       // as a missing one.
       std::filesystem::remove_all(t.src_);
       writeFile(t.src_, "not a folder");
     },
     {"ERROR: Source VM folder not found: @"}},
    {"QemuImgMissing", "validation",
     [](PipelineTest& t) { std::filesystem::remove(t.bin_ + "/qemu-img"); },
     {"ERROR: Required command not found in PATH: qemu-img"}},
    {"QemuImgNotExecutable", "validation",
     [](PipelineTest& t) { ::chmod((t.bin_ + "/qemu-img").c_str(), 0644); },
     {"ERROR: Required command not found in PATH: qemu-img"}},
    {"PathUnset", "validation",
     [](PipelineTest&) { ::unsetenv("PATH"); },
     {"ERROR: Required command not found in PATH: virsh"}},
    {"EmptyPathElementsAreNotTheCurrentDirectory", "validation",
     [](PipelineTest& t) {
       ::setenv("PATH", ("::" + t.root_.file("empty")).c_str(), 1);
       ::chdir(t.bin_.c_str());
     },
     {"ERROR: Required command not found in PATH: virsh"}},
    {"LibvirtUnreachable", "validation",
     [](PipelineTest& t) { t.world_.reachable = false; },
     {"ERROR: Cannot talk to libvirt (virsh). Is libvirtd running and are you root?"}},
    {"NoDefaultPool", "validation",
     [](PipelineTest& t) {
       // Both sources of a target folder must be gone: with either an --output-dir or a default
       // pool path left, this error would not apply.
       t.opts_.outputDir.clear();
       t.world_.poolPath.reset();
     },
     {"ERROR: No libvirt 'default' storage pool found, and no --output-dir given.",
      "ERROR: Specify a target directory with -o, or define a default pool."}},
    {"NoVmx", "validation",
     [](PipelineTest& t) {
       t.autoVmx_ = false;
       // Near misses: ".vmxf" and ".vmx.bak" both contain ".vmx", but neither name ends in it, so
       // a substring search would wrongly accept them.
       writeFile(t.src_ + "/" + t.vmName_ + ".vmxf", "");
       writeFile(t.src_ + "/" + t.vmName_ + ".vmx.bak", "");
     },
     {"ERROR: No .vmx file found in @ -- this does not look like a VMware VM folder.",
      "ERROR: (Nor an .ovf: Hyper-V sources are not supported in this version.)"}},
    {"DanglingVmxLinkDoesNotCount", "validation",
     [](PipelineTest& t) {
       t.autoVmx_ = false;
       // The link's own name ends in .vmx, but its target does not exist, so the entry must be
       // judged by what it points to.
       std::filesystem::create_symlink(t.root_.file("gone.vmx"), t.src_ + "/x.vmx");
     },
     {"ERROR: No .vmx file found in @ -- this does not look like a VMware VM folder.",
      "ERROR: (Nor an .ovf: Hyper-V sources are not supported in this version.)"}},
    {"VmxDirectoryDoesNotCount", "validation",
     [](PipelineTest& t) {
       t.autoVmx_ = false;
       // Here the name matches and the entry exists, so only a check for a regular file rejects
       // it.
       std::filesystem::create_directory(t.src_ + "/dir.vmx");
     },
     {"ERROR: No .vmx file found in @ -- this does not look like a VMware VM folder.",
      "ERROR: (Nor an .ovf: Hyper-V sources are not supported in this version.)"}},
    {"MultipleVmx", "validation",
     [](PipelineTest& t) { writeFile(t.src_ + "/b.VMX", "displayName = \"b\"\n"); },
     {"ERROR: Multiple .vmx files found in @; cannot determine which VM to convert."}},
    // step 2
    {"NoDisks", "ingest", [](PipelineTest& t) { t.setDisks(0); },
     {"ERROR: No VMDK disks found in @.", "ERROR: no vmdk"}},
    {"CpuZero", "ingest", [](PipelineTest& t) { t.setVmx("numvcpus", "0"); },
     {"ERROR: Could not read a valid CPU count from the source (got: '0').", "ERROR: bad cpu"}},
    {"CpuLeadingZero", "ingest", [](PipelineTest& t) { t.setVmx("numvcpus", "08"); },
     {"ERROR: Could not read a valid CPU count from the source (got: '08').", "ERROR: bad cpu"}},
    {"CpuSigned", "ingest", [](PipelineTest& t) { t.setVmx("numvcpus", "+2"); },
     {"ERROR: Could not read a valid CPU count from the source (got: '+2').", "ERROR: bad cpu"}},
    {"CpuWithSpace", "ingest", [](PipelineTest& t) { t.setVmx("numvcpus", "2 "); },
     {"ERROR: Could not read a valid CPU count from the source (got: '2 ').", "ERROR: bad cpu"}},
    {"CpuOverflowsInt", "ingest", [](PipelineTest& t) { t.setVmx("numvcpus", "99999999999"); },
     {"ERROR: Unexpected error: stoi"}},
    {"MemoryMissing", "ingest", [](PipelineTest& t) { t.removeVmx("memsize"); },
     {"ERROR: Could not read a valid memory size (MB) from the source (got: '').",
      "ERROR: bad mem"}},
    {"MemoryNegative", "ingest", [](PipelineTest& t) { t.setVmx("memsize", "-1"); },
     {"ERROR: Could not read a valid memory size (MB) from the source (got: '-1').",
      "ERROR: bad mem"}},
    {"MemoryOverflowsInt64", "ingest", [](PipelineTest& t) { t.setVmx("memsize", "99999999999999999999"); },
     {"ERROR: Unexpected error: stoll"}},
    {"BadVmName", "ingest", [](PipelineTest& t) { t.opts_.vmName = "web 01"; },
     {"ERROR: The name given with --vm-name is not a valid VM name: 'web 01'",
      "ERROR: Use only letters, digits, and _ . + -  (no spaces or special characters).",
      "ERROR: bad vm-name"}},
    {"NoDisplayName", "ingest", [](PipelineTest& t) { t.setVmx("displayName", ""); },
     {"ERROR: No VM name found in the source config, and no --vm-name was given.",
      "ERROR: Re-run with --vm-name to set the VM name.", "ERROR: no vm-name"}},
    {"BadDisplayName", "ingest", [](PipelineTest& t) { t.setVmx("displayName", "Web Server"); },
     {"ERROR: The VM name in the source config is 'Web Server', which is not a",
      "ERROR: compatible VM name (it contains spaces or special characters).",
      "ERROR: Re-run with --vm-name to set a valid name.", "ERROR: bad source vm-name"}},
    // A leading "-" would reach virsh and virt-install as an option.
    {"VmNameLikeAnOption", "ingest", [](PipelineTest& t) { t.opts_.vmName = "--help"; },
     {"ERROR: The name given with --vm-name is not a valid VM name: '--help'",
      "ERROR: Use only letters, digits, and _ . + -  (no spaces or special characters).",
      "ERROR: bad vm-name"}},
    {"VmNameLikeAShortOption", "ingest", [](PipelineTest& t) { t.opts_.vmName = "-c"; },
     {"ERROR: The name given with --vm-name is not a valid VM name: '-c'",
      "ERROR: Use only letters, digits, and _ . + -  (no spaces or special characters).",
      "ERROR: bad vm-name"}},
    {"DisplayNameLikeAnOption", "ingest", [](PipelineTest& t) { t.setVmx("displayName", "-x"); },
     {"ERROR: The VM name in the source config is '-x', which is not a",
      "ERROR: compatible VM name (it contains spaces or special characters).",
      "ERROR: Re-run with --vm-name to set a valid name.", "ERROR: bad source vm-name"}},
};

// Combine pairs every row with false and true, so a new row is tested in both modes without
// further code.
INSTANTIATE_TEST_SUITE_P(Cases, FatalFindingTest,
                         ::testing::Combine(::testing::ValuesIn(kFatalCases), ::testing::Bool()),
                         [](const auto& info) {
                           // The mode suffix keeps the two tests of a row apart, for example
                           // CpuZeroReal and CpuZeroDry; GoogleTest rejects duplicate names.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Dry" : "Real");
                         });

}  // namespace
}  // namespace test
}  // namespace tarvolin
