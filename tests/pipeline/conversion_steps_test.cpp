// Steps 3 to 6: conversion, boot fix, definition, pool refresh, and the rollback of each.
#include <filesystem>
#include <functional>

#include "pipeline_fixture.hpp"
#include "host/domain_origin.hpp"
#include "support/operator_texts.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// Drives whole pipeline runs against the recording fake and checks what they print, record and
// leave in the output folder. A test scripts `world_` with conversion results, a boot fix outcome,
// tool errors or a hook on calls, then calls run() and compares the exit code, the operator's
// lines, the run's record and the calls the fake counted. Options, VMX settings and the output
// folder keep their state within a test, so one that runs the pipeline repeatedly resets whatever
// would spill into the next pass. Rollback is judged both by its printed lines and by the files
// that remain.
class StepsTest : public PipelineTest {
 protected:
  // Images carry the device suffix only when the VM has several disks: "vm-sda.qcow2" and
  // "vm-sdb.qcow2" after setDisks(2), but plain "vm.qcow2" for one disk. Single-disk tests
  // therefore spell the path out instead of calling this.
  std::string target(const std::string& dev) const {
    return out_ + "/" + vmName_ + "-" + dev + ".qcow2";
  }
  // Joins both streams into one list: the stderr warnings in printed order, then the marker
  // "rolled back" for the closing sentence on stdout. Comparing the whole list pins the number and
  // order of the undo steps, and an empty list means that neither was printed.
  std::vector<std::string> rollbackLines(const Outcome& o) const {
    std::vector<std::string> lines;
    for (const std::string& l : o.err) {
      if (l.rfind("WARN:  Rolling back", 0) == 0) lines.push_back(l);
    }
    // The sentence for a rollback that could not undefine the VM is worded differently and gives
    // no marker.
    if (contains(o.out, "Partial conversion rolled back; no Tarvolin VM left behind.")) {
      lines.push_back("rolled back");
    }
    return lines;
  }
};

TEST_F(StepsTest, SecondOfThreeConversionsFails) {
  setDisks(3);
  // One script per conversion, in disk order. The empty one succeeds; the second exits with 1, and
  // its last field, true, makes the fake leave a partial file at the target.
  world_.convertScripts = {{}, {1, "", "qemu-img: error while writing: No space left on device\n", true}};
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // Two calls for three disks: the run stops at the first failure and never tries sdc.
  ASSERT_EQ(world_.conversions.size(), 2u);
  const int at = indexOf(o.out, "Step 3/7: Converting 3 disk(s) to qcow2...");
  // indexOf is negative for a missing line, and the iterators below would then start before
  // begin().
  ASSERT_GE(at, 0);
  const std::vector<std::string> expected = {
      "Step 3/7: Converting 3 disk(s) to qcow2...", "  sda: " + diskPath(0),
      "         -> " + target("sda"), "  sdb: " + diskPath(1), "         -> " + target("sdb")};
  EXPECT_EQ(std::vector<std::string>(o.out.begin() + at, o.out.begin() + at + 5), expected);
  ASSERT_GE(o.err.size(), 1u);
  EXPECT_EQ(o.err[0], "ERROR: qemu-img conversion failed for " + diskPath(1) +
                          ": qemu-img: error while writing: No space left on device");
  // The image converted first, then the partial image the failed run left behind.
  EXPECT_EQ(rollbackLines(o), (std::vector<std::string>{
                                  "WARN:  Rolling back: deleting " + target("sda"),
                                  "WARN:  Rolling back: deleting " + target("sdb"), "rolled back"}));
  // fs::is_empty throws on a missing path, so the folder itself has to survive the rollback; only
  // the images go.
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_EQ(world_.count("ensureEfiFallback"), 0);
  EXPECT_NE(record().find(" result=failure stage=disk_convert "), std::string::npos) << record();
}

TEST_F(StepsTest, FailureThatLeavesNoFileDeletesOnlyTheEarlierImages) {
  setDisks(2);
  // The same failure as in the test above, but with false the fake leaves no file. There is
  // nothing at the sdb target to delete, so no line names it.
  world_.convertScripts = {{}, {1, "", "boom", false}};
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(rollbackLines(o), (std::vector<std::string>{
                                  "WARN:  Rolling back: deleting " + target("sda"), "rolled back"}));
}

TEST_F(StepsTest, FirstConversionFailingWithoutAFileRollsNothingBack) {
  world_.convertScripts = {{127, "", "", false}};
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // With nothing on either stream the detail is empty and the line ends after the colon and its
  // space; the exit code 127 is not shown. This is all of stderr, so no rollback warning follows.
  EXPECT_EQ(o.err, std::vector<std::string>{"ERROR: qemu-img conversion failed for " +
                                            diskPath(0) + ": "});
  // Nothing had been made, so the closing sentence is missing too: it is printed only when
  // something was undone.
  EXPECT_TRUE(rollbackLines(o).empty());
}

TEST_F(StepsTest, TargetThatAppearedBeforeTheFailingCallIsKept) {
  setDisks(2);
  // The first conversion also puts a file at the second target (someone else's).
  world_.onCall = [this](const std::string& call) {
    if (call == "convert " + diskPath(0)) writeFile(target("sdb"), "not ours");
  };
  world_.convertScripts = {{}, {1, "", "exists", false}};
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // The run fails on sdb's turn, yet only sda is listed: a file that stood at the target before
  // that turn does not belong to this run. Deleting by planned path alone would destroy someone
  // else's image.
  EXPECT_EQ(rollbackLines(o), (std::vector<std::string>{
                                  "WARN:  Rolling back: deleting " + target("sda"), "rolled back"}));
  EXPECT_EQ(readFile(target("sdb")), "not ours");
}

// Another run that planned the same image creates it after this run's step 2 looked: the
// step-2 refusal, at step 3, and the other run's file is neither converted over nor deleted.
TEST_F(StepsTest, ImageCreatedByAnotherRunAfterStepTwoIsRefused) {
  setDisks(2);
  setVmx("ethernet0.generatedAddress", "00:50:56:3a:00:09");
  world_.onCall = [this](const std::string& call) {
    // The count limits the write to a single listDomains call, so the file appears at one fixed
    // point of the run.
    if (call == "listDomains" && world_.count("listDomains") == 1) writeFile(target("sdb"), "theirs");
  };
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // The refusal is built from the shared text helpers, so rewording it there does not break this
  // test. The path of sdb appears in the error but in no rollback line.
  EXPECT_EQ(o.err, (std::vector<std::string>{
                       "ERROR: " + imageExistsLine(target("sdb")),
                       std::string("ERROR: ") + kImageExistsAdviceLine,
                       "WARN:  Rolling back: deleting " + target("sda")}));
  // Only sda was converted: the existing file stops the run before a convert call for sdb is made.
  EXPECT_EQ(world_.conversions.size(), 1u);
  EXPECT_EQ(readFile(target("sdb")), "theirs");
  EXPECT_NE(record().find(" result=failure stage=disk_convert "), std::string::npos) << record();
}

TEST_F(StepsTest, FailureDetail) {
  // Each row gives the tool's two streams and the detail expected from them. A non-empty stderr is
  // preferred to stdout, and trailing carriage returns and line feeds are all removed:
  // "one\ntwo\n\n" loses its last two characters but keeps the line feed in the middle.
  const struct {
    const char* name;
    const char* out;
    const char* err;
    const char* detail;
  } cases[] = {
      {"StdoutWhenStderrIsEmpty", "only on stdout\n", "", "only on stdout"},
      {"StderrWins", "on stdout", "on stderr", "on stderr"},
      {"CrLfStripped", "", "bad\r\n", "bad"},
      {"InnerLineFeedKept", "", "one\ntwo\n\n", "one\ntwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake drops the previous row's script and recorded calls. The output folder needs no
    // reset, because these scripts leave no file.
    world_ = FakeWorld();
    world_.convertScripts = {{2, c.out, c.err, false}};
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    // The raw text is compared because a detail with an inner line feed would be spread over two
    // entries of `err`. The search skips the log prefix, which ends with "] ", hence the 2.
    EXPECT_EQ(o.rawErr.substr(o.rawErr.find("] ") + 2),
              "ERROR: qemu-img conversion failed for " + diskPath(0) + ": " + c.detail + "\n");
  }
}

TEST_F(StepsTest, ObserversArePassedToEveryToolCall) {
  setVmx("firmware", "efi");
  opts_.outputDir.clear();
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  // The guest check, the conversion, the boot fix, the XML and the definition.
  EXPECT_EQ(world_.progressGiven, (std::vector<bool>{true, true, true, true, true, true}));
}

// One row of the table for step 4: `outcome` and `note` are what the fake boot fix answers, the
// other fields are what the run must make of them.
struct BootCase {
  const char* name;
  BootFixOutcome outcome;
  const char* note;
  // 2 when the boot cannot be guaranteed, 1 when the fix itself failed.
  int code;
  // Only the step's own lines. The test appends the rollback warnings, which are the same for
  // every row.
  std::vector<std::string> errors;
  // Compared with the text right after " result=" in the record. The trailing space in the rows
  // makes the last word match whole, not as the start of a longer one.
  const char* result;
};

class BootFixTest : public StepsTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootFixTest, RefusalsRollBackTheImages) {
  const BootCase& c = GetParam();
  setVmx("firmware", "efi");
  setDisks(2);
  world_.bootFix = {c.outcome, c.note};
  const Outcome o = run();
  EXPECT_EQ(o.code, c.code);
  EXPECT_TRUE(contains(o.out, "Step 4/7: Applying UEFI boot fix (libguestfs)..."));
  ASSERT_EQ(world_.bootFixImages.size(), 1u);
  // Both images go to one boot fix call, in disk order, since the ESP may be on either of them.
  EXPECT_EQ(world_.bootFixImages[0], (std::vector<std::string>{target("sda"), target("sdb")}));
  std::vector<std::string> expected = c.errors;
  expected.push_back("WARN:  Rolling back: deleting " + target("sda"));
  expected.push_back("WARN:  Rolling back: deleting " + target("sdb"));
  // All of stderr in order: the reason for the refusal comes first, then the deletions.
  EXPECT_EQ(o.err, expected);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_EQ(world_.count("buildDomainXml"), 0);
  EXPECT_NE(record().find(std::string(" result=") + c.result), std::string::npos) << record();
}

const BootCase kBootCases[] = {
    {"NoEsp", BootFixOutcome::kNoEsp, "", 2,
     {"ERROR: Firmware is EFI but no EFI System Partition was found on the",
      "ERROR: converted disk(s); cannot guarantee boot. Refusing."},
     "boot_not_guaranteed "},
    // The note goes with kApplied and kError only: the refusal's lines are the step's.
    {"NoEspNoteIsNotShown", BootFixOutcome::kNoEsp, "no ESP here", 2,
     {"ERROR: Firmware is EFI but no EFI System Partition was found on the",
      "ERROR: converted disk(s); cannot guarantee boot. Refusing."},
     "boot_not_guaranteed "},
    {"Ambiguous", BootFixOutcome::kAmbiguous, "", 2,
     {"ERROR: The ESP has no clear bootloader to make bootable (none found,",
      "ERROR: or several candidates). Refusing rather than ship a VM that",
      "ERROR: may not boot. Inspect the guest's ESP and convert manually."},
     "boot_not_guaranteed "},
    {"ErrorWithNote", BootFixOutcome::kError, "libguestfs could not read the converted disk(s).", 1,
     {"ERROR: libguestfs could not read the converted disk(s).",
      "ERROR: The UEFI boot fix failed. Refusing to continue."},
     "failure stage=boot_fix "},
    {"ErrorWithoutNote", BootFixOutcome::kError, "", 1,
     {"ERROR: The UEFI boot fix failed. Refusing to continue."},
     "failure stage=boot_fix "},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores; GoogleTest rejects anything else.
INSTANTIATE_TEST_SUITE_P(Cases, BootFixTest, ::testing::ValuesIn(kBootCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StepsTest, BootFixApplied) {
  setVmx("firmware", "efi");
  world_.bootFix = {BootFixOutcome::kApplied, "added \\EFI\\BOOT\\BOOTX64.EFI from shimx64.efi"};
  Outcome o = run();
  EXPECT_EQ(o.code, 0);
  // The note from the fake is shown twice, here as a plain line and below as a bullet, each time
  // with a full stop added.
  EXPECT_TRUE(contains(o.out, "  UEFI: added \\EFI\\BOOT\\BOOTX64.EFI from shimx64.efi."));
  EXPECT_TRUE(contains(o.out, "  - UEFI boot: added \\EFI\\BOOT\\BOOTX64.EFI from shimx64.efi."));
  EXPECT_TRUE(world_.specs.at(0).uefi);
}

TEST_F(StepsTest, BiosGuestSkipsTheBootFix) {
  for (const char* firmware : {"bios", ""}) {
    SCOPED_TRACE(firmware);
    world_ = FakeWorld();
    // The first pass succeeds and leaves its image. Without emptying the folder, the second pass
    // would be refused because its target already exists.
    fs::remove_all(out_);
    fs::create_directories(out_);
    setVmx("firmware", firmware);
    const Outcome o = run();
    EXPECT_EQ(o.code, 0);
    EXPECT_TRUE(contains(o.out, "Step 4/7: BIOS guest -- no UEFI boot fix needed."));
    EXPECT_EQ(world_.count("ensureEfiFallback"), 0);
    EXPECT_FALSE(world_.specs.at(0).uefi);
  }
}

TEST_F(StepsTest, DomainSpecAndDefinition) {
  setVmx("numvcpus", "4");
  setVmx("memsize", "8192");
  setVmx("ethernet0.generatedAddress", "00:50:56:00:00:0a");
  setVmx("ethernet1.generatedAddress", "00:50:56:00:00:0b");
  setDisks(2);
  world_.xml = "<domain>generated</domain>";
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  const DomainSpec& spec = world_.specs.at(0);
  EXPECT_EQ(spec.vmName, vmName_);
  EXPECT_EQ(spec.vcpus, 4);
  EXPECT_EQ(spec.memoryMb, 8192);
  ASSERT_EQ(spec.disks.size(), 2u);
  EXPECT_EQ(spec.disks[1].path, target("sdb"));
  ASSERT_EQ(spec.nics.size(), 2u);
  EXPECT_EQ(spec.nics[0].mac, "00:50:56:00:00:0a");
  EXPECT_EQ(spec.nics[1].mac, "00:50:56:00:00:0b");
  EXPECT_EQ(spec.nics[1].model, "e1000");
  // The generated XML, with the source's origin put into its metadata.
  ASSERT_EQ(world_.definedXml.size(), 1u);
  const std::string& defined = world_.definedXml[0];
  EXPECT_EQ(defined.rfind("<domain>generated<metadata>\n<tarvolin:origin ", 0), 0u) << defined;
  // 21 is the length of the expected tail: 11 characters for the closing metadata tag, 1 for the
  // line feed and 9 for the closing domain tag. The origin is thus the last child of the domain,
  // after the generated content.
  EXPECT_EQ(defined.substr(defined.size() - 21), "</metadata>\n</domain>") << defined;
  EXPECT_TRUE(parseOrigin(defined).has_value()) << defined;
  const int at = indexOf(o.out, "Step 5/7: Defining the VM in Tarvolin (it will not be started)...");
  ASSERT_GE(at, 0);
  EXPECT_EQ(o.out.at(at + 1),
            "VM '" + vmName_ + "' defined (powered off; start it when you're ready).");
  EXPECT_TRUE(o.err.empty()) << o.rawErr;  // no trace without --verbose
}

TEST_F(StepsTest, NoMacGivesOneNicWithoutMacAndVerboseTracesTheCommand) {
  opts_.verbose = true;
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  // A VMX without any MAC still gives one NIC. Its empty address means that the --network option
  // below has no mac= part.
  ASSERT_EQ(world_.specs.at(0).nics.size(), 1u);
  EXPECT_EQ(world_.specs[0].nics[0].mac, "");
  EXPECT_TRUE(contains(o.err, "  virt-install --name " + vmName_ +
                                  " --vcpus 2 --memory 2048 --osinfo detect=on,require=off "
                                  "--clock offset=utc --disk path=" +
                                  out_ + "/" + vmName_ +
                                  ".qcow2,format=qcow2,bus=sata --network "
                                  "network=default,model=e1000 --video vga --graphics vnc "
                                  "--import --print-xml"));
}

TEST_F(StepsTest, CoresPerSocketOfOneOrAbsentKeepsThePlainArgv) {
  opts_.verbose = true;
  std::vector<std::string> traces;
  // The empty value has to come first: setVmx lasts for the rest of the test, so after "1" the key
  // could no longer be absent.
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    world_ = FakeWorld();
    world_.poolPath = out_;
    fs::remove_all(out_);
    fs::create_directories(out_);
    if (*value != '\0') setVmx("cpuid.coresPerSocket", value);
    const Outcome o = run();
    ASSERT_EQ(o.code, 0) << o.rawErr;
    // 0 means that no topology was asked for, which leaves --vcpus as the bare count.
    EXPECT_EQ(world_.specs.at(0).sockets, 0);
    const int at = indexOf(o.err, "  virt-install --name " + vmName_ +
                                      " --vcpus 2 --memory 2048 --osinfo detect=on,require=off "
                                      "--clock offset=utc --disk path=" +
                                      out_ + "/" + vmName_ +
                                      ".qcow2,format=qcow2,bus=sata --network "
                                      "network=default,model=e1000 --video vga --graphics vnc "
                                      "--import --print-xml");
    EXPECT_GE(at, 0) << o.rawErr;
  }
}

TEST_F(StepsTest, XmlGenerationFailure) {
  for (const char* text : {"line one\nline two\n", ""}) {
    SCOPED_TRACE(text);
    world_ = FakeWorld();
    world_.xmlError = text;
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    std::vector<std::string> expected = {"ERROR: virt-install (XML generation) failed:"};
    // The tool's text is split so that each line gets its own prefix. An empty text adds nothing,
    // not even a bare "ERROR: " line.
    if (*text != '\0') {
      expected.push_back("ERROR: line one");
      expected.push_back("ERROR: line two");
    }
    expected.push_back("WARN:  Rolling back: deleting " + out_ + "/" + vmName_ + ".qcow2");
    EXPECT_EQ(o.err, expected);
    EXPECT_EQ(world_.count("defineDomain"), 0);
    EXPECT_NE(record().find(" result=failure stage=vm_create "), std::string::npos);
  }
}

TEST_F(StepsTest, DefinitionFailureIsNotUndefined) {
  world_.defineError = "error: Failed to define domain\nerror: bad XML\nline three\n";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, (std::vector<std::string>{
                       "ERROR: virsh define failed:", "ERROR: error: Failed to define domain",
                       "ERROR: error: bad XML", "ERROR: line three",
                       "WARN:  Rolling back: deleting " + out_ + "/" + vmName_ + ".qcow2"}));
  // virsh refused the definition, so there is no domain of this run to undo; only the image is
  // deleted.
  EXPECT_EQ(world_.count("undefineDomain"), 0);
  EXPECT_TRUE(contains(o.out, "Partial conversion rolled back; no Tarvolin VM left behind."));
}

TEST_F(StepsTest, FailureAfterDefinitionUndefinesBeforeDeleting) {
  setDisks(2);
  // Without an output folder the run uses the default pool, whose refresh is the call made to fail
  // below.
  opts_.outputDir.clear();
  // How the undefine ends: it works, it throws, virsh fails it.
  for (const char* undefine : {"works", "throws", "fails"}) {
    SCOPED_TRACE(undefine);
    const bool works = std::string(undefine) == "works";
    world_ = FakeWorld();
    world_.poolPath = out_;
    world_.undefineThrows = std::string(undefine) == "throws";
    world_.undefineFails = std::string(undefine) == "fails";
    // The refresh comes after the definition, so at this failure both the images and the domain
    // exist and have to be undone.
    world_.refreshThrows = "pool went away";
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    std::vector<std::string> expected = {"ERROR: Unexpected error: pool went away",
                                         "WARN:  Rolling back: undefining VM '" + vmName_ + "'."};
    if (!works) {
      expected.push_back("WARN:  Could not undefine VM '" + vmName_ +
                         "'; it is still defined (virsh undefine " + vmName_ + ").");
    }
    expected.push_back("WARN:  Rolling back: deleting " + target("sda"));
    expected.push_back("WARN:  Rolling back: deleting " + target("sdb"));
    EXPECT_EQ(o.err, expected);
    // The attempt is recorded in all three cases, even when it throws or fails.
    EXPECT_EQ(world_.undefined, std::vector<std::string>{vmName_});
    // One undefine, made while the images were still there. The domain goes first, so that a
    // working rollback never leaves a defined VM whose disks are already deleted.
    EXPECT_EQ(world_.imagesPresentAtUndefine, std::vector<bool>{true});
    EXPECT_TRUE(fs::is_empty(out_));
    // The two closing sentences exclude each other: the first promises that no VM is left, which
    // holds only if the undefine worked.
    EXPECT_EQ(contains(o.out, "Partial conversion rolled back; no Tarvolin VM left behind."), works);
    EXPECT_EQ(contains(o.out, "Partial conversion rolled back, except VM '" + vmName_ +
                                  "', which is still defined."),
              !works);
    EXPECT_NE(record().find(" result=failure stage=post_create "), std::string::npos);
  }
}

TEST_F(StepsTest, UndefineAloneStillReportsTheRollback) {
  opts_.outputDir.clear();
  world_.refreshThrows = "gone";
  // The image vanished before the rollback: only the domain is undone.
  world_.onCall = [this](const std::string& call) {
    if (call == "refreshPool default") fs::remove(out_ + "/" + vmName_ + ".qcow2");
  };
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // A missing image is passed over without a line, and the undone domain alone is enough for the
  // closing sentence.
  EXPECT_EQ(o.err, (std::vector<std::string>{"ERROR: Unexpected error: gone",
                                             "WARN:  Rolling back: undefining VM '" + vmName_ + "'."}));
  EXPECT_TRUE(contains(o.out, "Partial conversion rolled back; no Tarvolin VM left behind."));
}

TEST_F(StepsTest, PoolRefresh) {
  opts_.outputDir.clear();
  // A refresh that reports failure costs only a warning, since the VM is already complete. One
  // that throws, as in the tests above, fails the run and rolls everything back.
  world_.refreshOk = false;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, std::vector<std::string>{
                       "WARN:  Could not refresh the 'default' pool (images are still in place)."});
  EXPECT_TRUE(fileExists(out_ + "/" + vmName_ + ".qcow2"));
  EXPECT_NE(record().find(" result=success "), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
