// The dry-run report, the confirmation prompt and the final summary.
#include <filesystem>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// The tests drive a whole run through run() and compare its console lines. Stdout is checked
// mostly as one unbroken block, so a line added, dropped or moved within that block fails the
// test. The raw text is used only where time stamps, or the absence of any output, matter.
class ReportTest : public PipelineTest {
 protected:
  // stdout from `first` to the end.
  static std::vector<std::string> from(const Outcome& o, const std::string& first) {
    // A missing first line yields a marker instead of an iterator before begin(), so the
    // comparison in the calling test fails and names the line that was not printed.
    const int at = indexOf(o.out, first);
    if (at < 0) return {"<" + first + " not found>"};
    return std::vector<std::string>(o.out.begin() + at, o.out.end());
  }
  // The prompt ends without a line feed, so the response is logged on its line.
  static std::string afterPrompt(const Outcome& o) {
    // What follows the prompt on its line still has its own time stamp, as in "Proceed? (yes/no):
    // [stamp] User confirmation response: yes". Splitting the output into lines strips only a
    // leading stamp, so the rest goes through consoleLines() once more.
    const std::string prompt = "Proceed? (yes/no): ";
    for (const std::string& line : o.out) {
      if (line.compare(0, prompt.size(), prompt) == 0) {
        const std::string rest = line.substr(prompt.size());
        // A missing stamp and a missing prompt return different markers, so a failed comparison
        // tells which of the two went wrong.
        return startsWithTimestamp(rest) ? consoleLines(rest).at(0) : "<no time stamp>";
      }
    }
    return "<no prompt>";
  }
};

// A dry run has three steps where a real run has seven. The expected block runs from the last step
// to the end of stdout, so nothing may follow the closing line.
TEST_F(ReportTest, CleanDryRunOfAUefiGuestWithTwoDisks) {
  setVmx("firmware", "efi");
  setVmx("guestOS", "windows2019srv-64");
  setVmx("numvcpus", "4");
  setVmx("memsize", "8192");
  setDisks(2);
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  // With two disks each image name carries its target device, giving "-sda.qcow2" and
  // "-sdb.qcow2". A single disk gets the VM name alone, as the existing-target test below relies
  // on.
  const std::string t = out_ + "/" + vmName_;
  const std::vector<std::string> expected = {
      "Step 3/3: Preparing the dry-run summary...",
      "",
      "=== DRY RUN SUMMARY ===",
      "VM name:        " + vmName_,
      "Source:         vmware (" + src_ + ")",
      "CPUs / Memory:  4 / 8192 MB",
      "Firmware:       efi (OVMF, Secure Boot off)",
      "Storage / Net:  sata / e1000",
      "Clock:          localtime",
      "Output dir:     " + out_,
      "",
      "Disks that would be converted:",
      "  " + diskPath(0),
      "        -> " + t + "-sda.qcow2  (sda)",
      "  " + diskPath(1),
      "        -> " + t + "-sdb.qcow2  (sdb)",
      "",
      "NICs that would be defined:",
      "  new NIC: MAC from libvirt -> network default",
      "",
      "UEFI boot fix would run (libguestfs): ensure \\EFI\\BOOT\\BOOTX64.EFI exists.",
      "",
      "(Dry run. No changes made. A real run would proceed.)"};
  EXPECT_EQ(from(o, "Step 3/3: Preparing the dry-run summary..."), expected);
  // The report lines carry no time stamp; the headline does.
  EXPECT_NE(o.rawOut.find("\n=== DRY RUN SUMMARY ===\n"), std::string::npos);
  EXPECT_TRUE(o.err.empty()) << o.rawErr;
  EXPECT_TRUE(world_.conversions.empty());
  // The dry run must leave the output folder empty, yet it still writes its result record, which
  // is checked next.
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_NE(record().find(" result=dry_run source=vmware firmware=efi hw=sata+e1000 "),
            std::string::npos)
      << record();
}

// The guest type alone moves storage from sata to ide here. The explanation takes a line of its
// own between storage and clock, so the neighbours are checked by their offset from the storage
// line.
TEST_F(ReportTest, DryRunOfALegacyGuestShowsTheIdeLine) {
  setVmx("guestOS", "winxppro");
  opts_.dryRun = true;
  const Outcome o = run();
  const int at = indexOf(o.out, "Storage / Net:  ide / e1000");
  // This has to stop the test: with an index of -1 the offsets below would read unrelated lines or
  // throw.
  ASSERT_GE(at, 0);
  EXPECT_EQ(o.out.at(at + 1), "                (IDE: pre-Windows-8 guest)");
  EXPECT_EQ(o.out.at(at + 2), "Clock:          localtime");
  EXPECT_EQ(o.out.at(at - 1), "Firmware:       bios");
}

// Two independent problems are set up to show that the dry run collects them all instead of
// stopping at the first, and lists the network before the image.
TEST_F(ReportTest, DryRunWithInactiveNetworkAndExistingTarget) {
  world_.networkActive = false;
  const std::string existing = out_ + "/" + vmName_ + ".qcow2";
  writeFile(existing, "x");
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  const std::vector<std::string> expected = {
      "Issues -- a real run would FAIL:",
      "  - libvirt's 'default' network is defined but not active. Start it:",
      "      virsh net-start default && virsh net-autostart default",
      "  - Target image already exists (it will not be overwritten): " + existing,
      "    Remove or rename it, or choose a different --output-dir / --vm-name, then re-run.",
      "",
      "(Dry run. A real run would FAIL for the reason(s) above.)"};
  EXPECT_EQ(from(o, "Issues -- a real run would FAIL:"), expected);
  EXPECT_FALSE(contains(o.out, "(Dry run. No changes made. A real run would proceed.)"));
  // The issues are part of the report and go to stdout. Only the exit code and the record mark the
  // dry run as failed, so stderr stays empty.
  EXPECT_TRUE(o.err.empty()) << o.rawErr;
  EXPECT_EQ(readFile(existing), "x");
  const std::string rec = record();
  EXPECT_NE(rec.find(" result=dry_run_failed source="), std::string::npos) << rec;
}

// The plan and the prompt appear only when yes is not assumed. The argument of run() is what the
// run reads as the operator's input.
TEST_F(ReportTest, ConfirmationShowsThePlanAndAsks) {
  opts_.assumeYes = false;
  setVmx("firmware", "efi");
  setDisks(2);
  const Outcome o = run("yes\n");
  EXPECT_EQ(o.code, 0) << o.rawErr;
  const std::vector<std::string> plan = {
      "",
      "About to convert '" + src_ + "' into Tarvolin VM '" + vmName_ + "':",
      "  - Convert 2 disk(s) to qcow2 in " + out_,
      "  - Hardware: sata storage, e1000 network",
      "  - Apply the UEFI fallback-bootloader fix as needed (libguestfs)",
      "  - Define the VM in Tarvolin (you can then start it)",
      ""};
  // The search uses the second plan line because the first is empty and would match an earlier
  // blank line. The index must be at least 1, since the block starts one line before it.
  const int at = indexOf(o.out, plan[1]);
  ASSERT_GE(at, 1);
  // The seven plan lines occupy at-1 to at+5. The prompt with the logged answer is at+6, which is
  // why step 3 is expected at at+7.
  EXPECT_EQ(std::vector<std::string>(o.out.begin() + at - 1, o.out.begin() + at + 6), plan);
  EXPECT_EQ(afterPrompt(o), "User confirmation response: yes");
  EXPECT_EQ(o.out.at(at + 7), "Step 3/7: Converting 2 disk(s) to qcow2...");
  // The prompt goes to the console only, while the answer is logged with a time stamp. The plan is
  // logged without stamps, so its last item directly follows a line feed.
  const std::string log = readFile(runLog());
  EXPECT_EQ(log.find("Proceed?"), std::string::npos);
  EXPECT_NE(log.find("] User confirmation response: yes\n"), std::string::npos);
  EXPECT_NE(log.find("\n  - Define the VM in Tarvolin (you can then start it)\n"), std::string::npos);
}

// Only the exact lower-case word counts: other case, a short form or a space on either side
// aborts. The answer is logged as typed, spaces included, and in "no\nyes\n" only the first line
// is read.
TEST_F(ReportTest, AnythingButYesAborts) {
  opts_.assumeYes = false;
  const struct {
    // An empty line and an input that ends at once are separate cases, but both abort and log an
    // empty answer.
    const char* input;
    const char* answer;
  } cases[] = {{"YES\n", "YES"}, {"y\n", "y"},          {"\n", ""},        {"", ""},
               {"yes \n", "yes "}, {" yes\n", " yes"}, {"no\nyes\n", "no"}, {"Yes\n", "Yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // All cases share one world and one output folder without a reset. That works because an
    // aborted run converts nothing and leaves nothing for the next case to trip over.
    const Outcome o = run(c.input);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(afterPrompt(o), std::string("User confirmation response: ") + c.answer);
    EXPECT_TRUE(contains(o.out, "Aborted by user."));
    EXPECT_TRUE(o.err.empty()) << o.rawErr;  // already reported: no extra error line
    EXPECT_TRUE(world_.conversions.empty());
    // Nothing had been created when the operator declined, so claiming a rollback would be false.
    // The record still names disk_convert as the stage, since the question belongs to it.
    EXPECT_FALSE(contains(o.out, "Partial conversion rolled back; no Tarvolin VM left behind."));
    EXPECT_NE(record().find(" result=failure stage=disk_convert "), std::string::npos);
  }
}

// End of input closes the line just as a line feed does, so a piped "yes" without one is accepted.
TEST_F(ReportTest, YesAtEndOfInputWithoutLineFeedProceeds) {
  opts_.assumeYes = false;
  EXPECT_EQ(run("yes").code, 0);
}

// No option is set here because the fixture already assumes yes. Tests of the prompt have to
// switch that off themselves.
TEST_F(ReportTest, AssumeYesSkipsPlanAndPrompt) {
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.rawOut.find("About to convert"), std::string::npos);
  EXPECT_EQ(o.rawOut.find("Proceed?"), std::string::npos);
  EXPECT_EQ(o.rawOut.find("User confirmation response"), std::string::npos);
}

// A case holds only the parts of the summary that depend on the guest, the firmware and --virtio.
// The fixed lines around them are added in the test body.
struct SummaryCase {
  const char* name;
  const char* guestOs;
  const char* firmware;
  bool virtio;
  // The boot fix's note without a full stop, which the summary adds. An empty note means that no
  // "UEFI boot" line is printed at all.
  const char* note;
  std::vector<std::string> changed;  // after "What we changed (for boot compatibility):"
  std::vector<std::string> next;     // after the "virsh start" line
};

// The tests come from the fixture base. The second base only adds GetParam().
class SummaryTest : public ReportTest, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(SummaryTest, ConditionalLines) {
  const SummaryCase& c = GetParam();
  setVmx("guestOS", c.guestOs);
  setVmx("firmware", c.firmware);
  opts_.virtio = c.virtio;
  // The outcome is set for BIOS cases as well, where the expected lines contain nothing about UEFI
  // boot.
  world_.bootFix = {BootFixOutcome::kApplied, c.note};
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  const std::string rule(57, '=');
  std::vector<std::string> expected = {"Step 7/7: Preparing the conversion summary...",
                                       "",
                                       rule,
                                       " Conversion complete: " + vmName_,
                                       rule,
                                       "",
                                       "What we changed (for boot compatibility):"};
  // Order matters in the whole vector: the guest-dependent changes come before the display line,
  // and the network and performance advice comes after the start command.
  expected.insert(expected.end(), c.changed.begin(), c.changed.end());
  expected.push_back("  - Display: standard VGA with a VNC console (compatible default).");
  expected.push_back("");
  expected.push_back("Recommended next steps:");
  expected.push_back("  - Review the VM, then start it:  virsh start " + vmName_);
  expected.insert(expected.end(), c.next.begin(), c.next.end());
  expected.push_back("");
  expected.push_back("Full log: " + runLog());
  EXPECT_EQ(from(o, "Step 7/7: Preparing the conversion summary..."), expected);
}

// This list and the next must stay above the case table. The table's initializer copies them, and
// objects in one source file are initialized in the order they are defined.
const std::vector<std::string> kLinuxNet = {
    "  - Network: the new NIC is a different model than VMware's, so the kernel",
    "    sees a new interface and may rename it (the old connection profile",
    "    won't apply). Expect to set networking once after first boot."};
// Windows guests get the activation hint on top of the network advice, with virtio as well as with
// the default hardware.
const std::vector<std::string> kWindowsNet = {
    "  - Network: the new NIC is a different model than VMware's, so Windows",
    "    keeps a hidden 'ghost' adapter holding the old IP. Expect to reassign",
    "    networking once after first boot.",
    "  - Activation: the hardware change can prompt Windows/Office to", "    reactivate."};

// The first list is taken by value, so appending to it leaves the shared network lists unchanged
// for the other cases.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The rows cover the choices that change the text. --virtio wins over the IDE choice for an old
// guest, as windows7-64 shows, and drops the performance advice, because there is nothing left to
// move to. An old guest on IDE is told to stay there.
const SummaryCase kSummaryCases[] = {
    {"BiosLinuxSata", "ubuntu-64", "bios", false, "",
     {"  - Storage set to SATA and network to e1000 (default, for guaranteed boot).",
      "  - Hardware clock set to 'utc' (correct for linux guests).", "  - Firmware: BIOS."},
     cat(kLinuxNet,
         {"  - Performance: this VM uses SATA + e1000 for a guaranteed boot. For",
          "    better I/O, move it to virtio once the guest supports it:",
          "      Linux:   ensure virtio modules are in the initramfs",
          "               (e.g. 'dracut --regenerate-all --force'), then change",
          "               the disk bus to virtio and the NIC to virtio."})},
    {"UefiWindowsWithNote", "windows2019srv-64", "efi", false, "fallback bootloader already present (left as-is)",
     {"  - Storage set to SATA and network to e1000 (default, for guaranteed boot).",
      "  - Hardware clock set to 'localtime' (correct for windows guests).",
      "  - Firmware: UEFI (OVMF), Secure Boot disabled.",
      "  - UEFI boot: fallback bootloader already present (left as-is)."},
     cat(kWindowsNet,
         {"  - Performance: this VM uses SATA + e1000 for a guaranteed boot. For",
          "    better I/O, move it to virtio once the guest supports it:",
          "      Windows: install the virtio-win drivers, then change the disk",
          "               bus to virtio and the NIC to virtio."})},
    {"UefiWithoutNote", "windows11-64", "efi", false, "",
     {"  - Storage set to SATA and network to e1000 (default, for guaranteed boot).",
      "  - Hardware clock set to 'localtime' (correct for windows guests).",
      "  - Firmware: UEFI (OVMF), Secure Boot disabled."},
     cat(kWindowsNet,
         {"  - Performance: this VM uses SATA + e1000 for a guaranteed boot. For",
          "    better I/O, move it to virtio once the guest supports it:",
          "      Windows: install the virtio-win drivers, then change the disk",
          "               bus to virtio and the NIC to virtio."})},
    {"LegacyWindows", "winxppro", "bios", false, "",
     {"  - Storage set to IDE and network to e1000. This guest is from the",
      "    pre-Windows-8 era, which boots most reliably on IDE under KVM",
      "    (older Windows has no AHCI driver; Vista/7/2008 risk a stop error",
      "    on AHCI without a registry change we deliberately don't make).",
      "  - Hardware clock set to 'localtime' (correct for windows guests).", "  - Firmware: BIOS."},
     cat(kWindowsNet,
         {"  - This is a pre-Windows-8 guest on IDE; virtio and SATA aren't",
          "    practical for it without driver work, so IDE is the right long-term",
          "    choice -- no performance migration is recommended."})},
    {"VirtioLegacyWindows", "windows7-64", "bios", true, "",
     {"  - Storage and network set to virtio (--virtio).",
      "  - Hardware clock set to 'localtime' (correct for windows guests).", "  - Firmware: BIOS."},
     kWindowsNet},
    {"VirtioLinux", "ubuntu-64", "bios", true, "",
     {"  - Storage and network set to virtio (--virtio).",
      "  - Hardware clock set to 'utc' (correct for linux guests).", "  - Firmware: BIOS."},
     kLinuxNet},
};

// The name field becomes part of the test name, so it must be unique and consist of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, SummaryTest, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tarvolin
