// The guest check of a Windows guest in the pipeline, over the recording fake: the disk
// driver's blocker and --fix-guest's hive edits in step 4's one launch, the NIC fallback,
// each warning, and the launch that never starts.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// Hands the pipeline made-up inspections of a Windows guest and follows the findings through a
// run: the readiness section on stdout, the warnings on stderr, the exit code, the plan for the
// writing launch, the NIC model of the domain and the run's record. server2019() builds the guest,
// a test may then alter its facts, and world_.inspection carries them into run(). A fake without
// an inspection stands for a disk on which no guest was found. The hive path below goes in with
// the inspection and must come out unchanged in the fix plan.
const char kHive[] = "/Windows/System32/config/SYSTEM";

// A Windows Server 2019 guest, both control sets with storahci at `start` (and a
// StartOverride that disables it with `override`), its INF files naming `ids`.
GuestInspection server2019(std::uint32_t start, bool override,
                           std::set<std::string> ids = {"VEN_8086&DEV_100E",
                                                        "VEN_8086&DEV_10D3"}) {
  WindowsFacts f;
  f.systemHive = HiveStatus::kRead;
  f.softwareHive = HiveStatus::kRead;
  f.productName = "Windows Server 2019 Standard";
  // Windows 10 and the servers of its generation keep CurrentVersion at 6.3 and give the real
  // version in the major and minor numbers, so the two disagree in a genuine guest as well.
  f.currentVersion = "6.3";
  f.buildNumber = "17763";
  f.majorVersion = 10;
  f.minorVersion = 0;
  f.installationType = "Server";
  f.systemRoot = "/Windows";
  // Marks ControlSet001 as the current one. ControlSet002 gets the same drivers, so a bad start
  // value is reported, and fixed, once per set.
  f.currentControlSet = 1;
  for (const char* name : {"ControlSet001", "ControlSet002"}) {
    WindowsControlSet set;
    set.name = name;
    for (const std::string& driver : kWindowsStorageDrivers) {
      WindowsDriver d;
      d.name = driver;
      d.present = true;
      // Only storahci, the driver behind the sata bus, takes the requested value. The others stay
      // at 0, boot-start, so a driver finding can come from storahci alone; 3 means that it is
      // started on demand, too late for the boot disk.
      d.start = driver == "storahci" ? start : 0u;
      if (driver == "storahci" && override) {
        d.hasStartOverride = true;
        // Shown to the operator as "it held 0 = 3" when the fix deletes the key.
        d.startOverride = {{"0", 3}};
      }
      d.imagePath = "System32\\drivers\\" + driver + ".sys";
      d.driverFile = "/Windows/System32/drivers/" + driver + ".sys";
      set.drivers.push_back(d);
    }
    f.controlSets.push_back(set);
  }
  GuestInspection in;
  in.inspected = true;
  in.facts.mounts = {{"/", "/dev/sda2"}};
  WindowsInspection w;
  w.facts = f;
  w.systemHive = kHive;
  // These IDs decide the NIC model: with DEV_100E the guest has a driver for e1000, with DEV_10D3
  // alone it gets e1000e.
  w.infPciIds = ids;
  // Only C: comes over, so a paging file on D: counts as left behind.
  w.drivesComingOver = std::set<char>{'C'};
  w.driverFiles = std::set<std::string>{"storahci.sys", "intelide.sys", "atapi.sys"};
  in.windows = w;
  return in;
}

// Gives the base VMX a Windows guest type and one NIC with a generated address. What the guest
// holds on its disk comes from each test's inspection instead.
class WindowsCheckPipelineTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    setVmx("guestOS", "windows2019srv-64");
    setVmx("ethernet0.present", "TRUE");
    setVmx("ethernet0.addressType", "generated");
    setVmx("ethernet0.generatedAddress", "00:50:56:3a:00:21");
  }
  // The fixture has one disk, so the image name has no device suffix.
  std::string image() const { return out_ + "/" + vmName_ + ".qcow2"; }
};

TEST_F(WindowsCheckPipelineTest, AReadyGuestChangesNothingButTheSection) {
  world_.inspection = server2019(0, false);
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  // The check reads the source disk, once per run.
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 1);
  EXPECT_EQ(countPrefix(o.err, "WARN:  Guest"), 0);
  const int at = indexOf(o.out, "Guest readiness (read-only check of the source):");
  ASSERT_GE(at, 0);
  const std::vector<std::string> want{
      "  OS:           Windows Server 2019 Standard (build 17763)",
      "  Control sets: ControlSet001 (current), ControlSet002",
      "  Disk driver:  sata: boot-start (storahci)",
      "  NIC driver:   e1000: in-box (VEN_8086&DEV_100E)",
      "  Findings:     none",
  };
  // The section is compared line by line from its heading, so an extra or missing line inside it
  // fails too. at() throws if the output ends early.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(o.out.at(at + 1 + i), want[i]);
  // A negative index means that the line is absent: with nothing to fix, no change is offered.
  EXPECT_LT(indexOf(o.out, "  --fix-guest would change:"), 0);
  EXPECT_NE(record().find(" hw=sata+e1000 "), std::string::npos) << record();
}

// Without the check's answer, a Windows guest comes out as before it was checked.
TEST_F(WindowsCheckPipelineTest, ADiskWithoutAGuestIsAsBefore) {
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 1);
  // No inspection result means no section at all, rather than an empty one, and no warning.
  EXPECT_LT(indexOf(o.out, "Guest readiness (read-only check of the source):"), 0);
  EXPECT_EQ(countPrefix(o.err, "WARN:"), 0);
}

TEST_F(WindowsCheckPipelineTest, ADriverNotBootStartBlocks) {
  world_.inspection = server2019(3, true);
  opts_.dryRun = true;
  Outcome o = run();
  // A blocker ends a dry run with 1, while the real run further down refuses with 2.
  EXPECT_EQ(o.code, 1) << o.rawErr;
  // Both control sets are listed although only the first is current, and each shows its
  // StartOverride as well as its Start value.
  EXPECT_TRUE(contains(o.out, "  Disk driver:  sata: not boot-start: storahci in ControlSet001 "
                              "(Start 3, StartOverride), storahci in ControlSet002 (Start 3, "
                              "StartOverride)"));
  // Four changes are announced: Start and StartOverride in each of the two control sets.
  EXPECT_TRUE(contains(o.out, "      Windows will stop with INACCESSIBLE_BOOT_DEVICE; fix: Re-run "
                              "with --fix-guest to change the converted disk's SYSTEM hive: "
                              "ControlSet001\\Services\\storahci: Start 3 -> 0, "
                              "ControlSet001\\Services\\storahci\\StartOverride: deleted "
                              "(it held 0 = 3), ControlSet002\\Services\\storahci: Start 3 -> 0, "
                              "ControlSet002\\Services\\storahci\\StartOverride: deleted "
                              "(it held 0 = 3)."))
      << o.rawOut;
  EXPECT_TRUE(contains(o.out, "  --fix-guest would change:"));
  EXPECT_TRUE(contains(o.out, "    - ControlSet002\\Services\\storahci: Start 3 -> 0"));

  // A real run refuses before anything is converted.
  opts_.dryRun = false;
  // Skips the confirmation, so it is the blocker that stops the run and not an unanswered prompt.
  opts_.assumeYes = true;
  // Forgets the dry run's calls, so the count below covers the real run only.
  world_.calls.clear();
  o = run();
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(world_.count("convert"), 0);
  EXPECT_FALSE(fs::exists(image()));
  EXPECT_NE(record().find(" result=boot_not_guaranteed "), std::string::npos) << record();
}

// The hive's edits go to step 4's one writing launch, on the converted image, each listed
// with its undo; the report lists them too.
TEST_F(WindowsCheckPipelineTest, FixGuestEditsTheHiveInOneLaunch) {
  world_.inspection = server2019(3, true);
  opts_.assumeYes = true;
  opts_.fixGuest = true;
  opts_.keepNicNames = true;
  opts_.reportPath = root_.file("report.json");
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 1);
  EXPECT_EQ(world_.count("fixGuest"), 1);
  ASSERT_EQ(world_.fixPlans.size(), 1u);
  const GuestFixPlan& plan = world_.fixPlans[0];
  EXPECT_EQ(plan.systemHive, kHive);
  // The mounts found by the inspection are passed on, so the writing launch finds the hive under
  // the same root.
  EXPECT_EQ(plan.mounts, (std::vector<std::pair<std::string, std::string>>{{"/", "/dev/sda2"}}));
  // Two control sets with two edits each: Start from 3 to 0, and the StartOverride key deleted.
  EXPECT_EQ(plan.windows.edits.size(), 4u);
  EXPECT_TRUE(plan.addDrivers.empty());
  // The launch that writes is given the converted image, not the source disk.
  EXPECT_EQ(world_.bootFixImages.back(), std::vector<std::string>{image()});
  // The finding that blocked the run without --fix-guest is now only a warning, because the same
  // run repairs it.
  EXPECT_TRUE(contains(o.err, "WARN:  Guest: The guest's sata disk driver is not boot-start "
                              "(storahci in ControlSet001 (Start 3, StartOverride), storahci in "
                              "ControlSet002 (Start 3, StartOverride)): Windows will stop with "
                              "INACCESSIBLE_BOOT_DEVICE."))
      << o.rawErr;
  EXPECT_TRUE(contains(o.out, "  Guest: ControlSet001\\Services\\storahci: Start 3 -> 0 (the old "
                              "hive is kept as /Windows/System32/config/SYSTEM.tarvolin-v2v-orig)."))
      << o.rawOut;
  // The undo offers two ways: setting the single value back, or restoring the whole hive from the
  // copy kept beside it. The second would also take back the other edits.
  EXPECT_TRUE(contains(o.out, "    Undo: set Start back to 3, or move "
                              "/Windows/System32/config/SYSTEM.tarvolin-v2v-orig back over "
                              "/Windows/System32/config/SYSTEM."))
      << o.rawOut;
  const nlohmann::json report = nlohmann::json::parse(readFile(opts_.reportPath));
  EXPECT_EQ(report["guest"]["os"], "Windows Server 2019 Standard (build 17763)");
  // A repaired finding stays in the report and is marked as fixed, so the report still tells what
  // was wrong.
  EXPECT_EQ(report["guest"]["findings"].at(0)["fixed"], true);
  EXPECT_EQ(report["guest"]["fix_changes"].size(), 4u);
}

TEST_F(WindowsCheckPipelineTest, AFailedHiveEditRollsBackAtBootFix) {
  // With no StartOverride the plan would change only the Start values, which is enough to reach
  // the writing launch.
  world_.inspection = server2019(3, false);
  world_.guestFixError = "the SYSTEM hive read back from the guest lacks: x\n";
  opts_.assumeYes = true;
  opts_.fixGuest = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.err, "ERROR: libguestfs failed to change the converted guest:"));
  EXPECT_TRUE(contains(o.err, "ERROR: the SYSTEM hive read back from the guest lacks: x"))
      << o.rawErr;
  // The conversion had already succeeded, so the rollback has to remove its image, and step 5 is
  // never reached.
  EXPECT_FALSE(fs::exists(image()));
  EXPECT_EQ(world_.count("buildDomainXml"), 0);
  EXPECT_NE(record().find("result=failure stage=boot_fix"), std::string::npos) << record();
}

// As the Linux e1000 -> e1000e fallback: the INF files choose, the domain gets it, it is said.
TEST_F(WindowsCheckPipelineTest, NoInboxE1000GetsE1000e) {
  // Only the e1000e ID is left in the INF files, so the default e1000 would have no driver in the
  // guest.
  world_.inspection = server2019(0, false, {"VEN_8086&DEV_10D3"});
  opts_.assumeYes = true;
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  ASSERT_EQ(world_.specs.size(), 1u);
  // The replaced model has to agree in the domain's spec, the printed summary and the record; the
  // checks below cover the other two.
  EXPECT_EQ(world_.specs[0].nics.at(0).model, "e1000e");
  EXPECT_TRUE(contains(o.out, "  Guest: the guest's INF files name no VEN_8086&DEV_100E (e1000): "
                              "the NIC model is e1000e."))
      << o.rawOut;
  EXPECT_TRUE(contains(o.out, "  Storage/Net  : sata / e1000e"));
  EXPECT_NE(record().find(" hw=sata+e1000e "), std::string::npos) << record();
}

// Each warning says what, its consequence and what to do, and stops nothing.
TEST_F(WindowsCheckPipelineTest, Warnings) {
  struct Case {
    const char* name;
    // Adds one problem to a guest that otherwise has no findings.
    std::function<void(WindowsInspection&)> setup;
    std::string line;  // the finding's line in the section
  };
  const std::vector<Case> cases{
      {"StaticAddress",
       [](WindowsInspection& w) {
         WindowsInterface i;
         i.guid = "{1B2C}";
         i.name = "Ethernet0";
         i.dhcp = false;
         i.addresses = {"10.0.0.5"};
         i.masks = {"255.255.255.0"};
         i.gateways = {"10.0.0.1"};
         i.nameServers = {"10.0.0.2"};
         w.facts.interfaces.push_back(i);
       },
       "    - [warning] The adapter Ethernet0 {1B2C} has a static address: 10.0.0.5 mask "
       "255.255.255.0, gateway 10.0.0.1, DNS 10.0.0.2"},
      {"BitLocker", [](WindowsInspection& w) { w.bitLockerVolumes = {"/dev/sdb1"}; },
       "    - [warning] The volume /dev/sdb1 is encrypted with BitLocker"},
      {"Hibernated",
       [](WindowsInspection& w) {
         // /dev/sda2 is the guest's system volume. The hiberfil flag below is what adds the remark
         // in brackets to the line.
         w.hibernatedVolumes = {"/dev/sda2"};
         w.hiberfil = true;
       },
       "    - [warning] The NTFS volume(s) /dev/sda2 are hibernated or were left by Fast Startup "
       "(hiberfil.sys is on the system volume)"},
      {"VMwareTools",
       [](WindowsInspection& w) {
         // Both traces are named in the finding: the service by its name, the registry key by its
         // path.
         w.facts.vmwareServices = {"VMTools"};
         w.facts.vmwareToolsKey = true;
       },
       "    - [warning] VMware Tools are installed (VMTools, SOFTWARE\\VMware, Inc.\\VMware Tools)"},
      {"PagingFileOnADriveLeftBehind",
       [](WindowsInspection& w) {
         // The drive letter is what decides: D is not among the drives that come over, which hold
         // only C.
         w.facts.pagingFiles = {"D:\\pagefile.sys 0 0"};
         w.facts.pagingDrives = {'D'};
       },
       "    - [warning] The paging file is on drive D:, which does not come over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = FakeWorld();
    world_.inspection = server2019(0, false);
    c.setup(*world_.inspection->windows);
    // Fresh options keep one case from affecting the next, but they also drop the source and
    // output paths, so both have to be set again.
    opts_ = Options{};
    opts_.path = src_;
    opts_.outputDir = out_;
    opts_.dryRun = true;
    const Outcome o = run();
    // Warnings alone leave a dry run at 0; only blockers make it fail.
    EXPECT_EQ(o.code, 0) << o.rawErr;
    EXPECT_TRUE(contains(o.out, c.line)) << o.rawOut;
    // Exactly one warning and one fix line, so a fact that set off a second finding would fail the
    // case.
    EXPECT_EQ(countPrefix(o.err, "WARN:  Guest: "), 1) << o.rawErr;
    EXPECT_EQ(countPrefix(o.err, "WARN:    Fix: "), 1) << o.rawErr;
  }
}

// --fix-guest refuses a hibernated volume it would change: the run stops before anything
// is converted, the source unchanged.
TEST_F(WindowsCheckPipelineTest, FixGuestRefusesAHibernatedVolume) {
  // Start 3 gives --fix-guest an edit to make. The hibernated volume set below is the one mounted
  // at "/", which holds the hive, so that edit would write to it.
  world_.inspection = server2019(3, false);
  world_.inspection->windows->hibernatedVolumes = {"/dev/sda2"};
  opts_.assumeYes = true;
  opts_.fixGuest = true;
  const Outcome o = run();
  // The refusal ends with 2, like the blocked real run above, and not with 1 as a failed tool
  // does.
  EXPECT_EQ(o.code, 2) << o.rawErr;
  EXPECT_TRUE(contains(o.err, "ERROR: The NTFS volume(s) /dev/sda2 are hibernated or were left "
                              "by Fast Startup: --fix-guest refuses to change such a volume: "
                              "Windows would lose the change or corrupt the volume when it "
                              "resumes."))
      << o.rawErr;
  // Neither the conversion nor the writing launch was called, so no image had to be rolled back.
  EXPECT_EQ(world_.count("convert"), 0);
  EXPECT_EQ(world_.count("fixGuest"), 0);
}

// A launch that never starts: the guest is not checked and the run goes on; with
// --fix-guest, which needs the check, the run fails.
TEST_F(WindowsCheckPipelineTest, ALaunchThatTimesOut) {
  const std::string warning =
      "WARN:  Guest not checked: the libguestfs appliance did not start within 20 s "
      "(--guest-check-timeout) and was stopped. A host whose KVM accepts the appliance but "
      "never runs it (nested virtualization) does this; LIBGUESTFS_BACKEND_SETTINGS=force_tcg "
      "runs it without KVM.";
  for (const bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "FixGuest" : "Check");
    world_ = FakeWorld();
    // An inspection that exists but timed out is not the same as none at all: the first gives the
    // warning, the second passes silently as a disk without a guest.
    world_.inspection.emplace();
    world_.inspection->timedOut = true;
    // The same 20 has to appear in the warning and in the error for --fix-guest.
    opts_.guestCheckTimeoutSecs = 20;
    opts_.assumeYes = true;
    opts_.fixGuest = fix;
    const Outcome o = run();
    // The warning comes in both passes; with --fix-guest the error is added to it.
    EXPECT_TRUE(contains(o.err, warning)) << o.rawErr;
    EXPECT_LT(indexOf(o.out, "Guest readiness (read-only check of the source):"), 0);
    if (fix) {
      EXPECT_EQ(o.code, 1);
      EXPECT_TRUE(contains(o.err, "ERROR: --fix-guest needs the guest check, whose appliance did "
                                  "not start within 20 s. Re-run with a longer "
                                  "--guest-check-timeout, or without --fix-guest."))
          << o.rawErr;
      EXPECT_EQ(world_.count("convert"), 0);
      // The failure belongs to the ingest stage, before any conversion, so there is no image to
      // delete.
      EXPECT_NE(record().find("result=failure stage=ingest"), std::string::npos) << record();
    } else {
      // Without --fix-guest the guest goes through unchecked: it is converted and its domain is
      // built, but nothing inside it is changed.
      EXPECT_EQ(o.code, 0) << o.rawErr;
      EXPECT_EQ(world_.count("fixGuest"), 0);
      EXPECT_EQ(world_.specs.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
