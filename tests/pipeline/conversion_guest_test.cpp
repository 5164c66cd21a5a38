// The guest check in the pipeline, over the recording fake: when it runs (one launch), what
// its findings do to the run (blockers, warnings, the NIC model), the dry-run section, and
// --fix-guest in step 4 (one launch, with the .link files), its failures and its summary.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// The expected strings in the tests spell this version out by hand, and kInitrd repeats it, so a
// new value has to be carried into all of them.
const char kKver[] = "6.1.0-18-amd64";
const char kInitrd[] = "/boot/initrd.img-6.1.0-18-amd64";
const char kById[] = "/dev/disk/by-id/scsi-36000c29aaaa-part2";

// A Debian guest as the check reads it; its initramfs holds `modules`, its kernel `kernel`.
GuestInspection debian(const std::set<std::string>& modules,
                       const std::set<std::string>& kernel = {"e1000", "e1000e", "ahci"}) {
  // The default `kernel` set has both e1000 and e1000e, so a guest built without a second argument
  // keeps the e1000 model; tests about the model pass their own set.
  GuestInspection in;
  in.inspected = true;
  in.facts.os = {"debian", "12", "Debian GNU/Linux 12 (bookworm)"};
  in.facts.kernel = BootEntry{kKver, std::string("/boot/vmlinuz-") + kKver, kInitrd, "root=UUID=r"};
  InitramfsListing listing;
  listing.status = InitramfsStatus::kRead;
  listing.modules = modules;
  in.facts.initramfs = listing;
  // sd_mod counts as present without being in the initramfs: a listing of ahci and mptspi is
  // reported as "2 modules", yet the disk driver line reads "ready (ahci sd_mod)".
  in.facts.builtin = {"sd_mod"};
  in.facts.kernelModules = kernel;
  in.facts.initramfsTool = "initramfs-tools";
  in.facts.mounts = {{"/", "/dev/sda1"}};
  in.network = GuestNetworkConfig{GuestNetworkStatus::kRead, {"ens33"}};
  return in;
}

// Gives the source one powered-on NIC with a generated MAC. Its PCI slot 33 goes with the
// interface name ens33 that debian() reports, which is what lets a test expect that name to be
// kept for 00:50:56:3a:00:21.
class GuestCheckPipelineTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    setVmx("ethernet0.present", "TRUE");
    setVmx("ethernet0.addressType", "generated");
    setVmx("ethernet0.generatedAddress", "00:50:56:3a:00:21");
    setVmx("ethernet0.pciSlotNumber", "33");
  }
  // Where the converted disk ends up. Tests use it to show that nothing was left behind, or that a
  // fix was applied to the new image and not to the source.
  std::string image() const { return out_ + "/" + vmName_ + ".qcow2"; }
};

// A FIFO as a flat extent is a source only qemu-img may read: guestfish would wait on it.
TEST_F(GuestCheckPipelineTest, AnExtentThatIsAFifoIsNotChecked) {
  // An initramfs without ahci would be a blocker if this answer were used, so exit code 0 below
  // also shows that the check had no say.
  world_.inspection = debian({"mptspi"});
  writeFile(diskPath(0), "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\nRW 8 FLAT \"disk0-flat.vmdk\" 0\n");
  // Nothing ever writes to this FIFO, so opening it for reading would block; a run that tried
  // would hang here instead of failing.
  ASSERT_EQ(mkfifo((src_ + "/disk0-flat.vmdk").c_str(), 0600), 0);
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 0);
  EXPECT_TRUE(contains(o.err, "WARN:  Guest not checked: " + src_ +
                                  "/disk0-flat.vmdk is neither a regular file nor a block device."));
  // indexOf gives -1 for a line that is not there: a skipped check prints no section at all, just
  // the warning.
  EXPECT_LT(indexOf(o.out, "Guest readiness (read-only check of the source):"), 0);
}

TEST_F(GuestCheckPipelineTest, AReadyGuestChangesNothingButTheSection) {
  // ahci serves the sata bus and the default kernel set has e1000, so neither driver gives a
  // finding. mptspi is there to make the module count differ from the number of needed drivers.
  world_.inspection = debian({"ahci", "mptspi"});
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 1);
  EXPECT_EQ(countPrefix(o.err, "WARN:  Guest"), 0);
  const int at = indexOf(o.out, "Guest readiness (read-only check of the source):");
  ASSERT_GE(at, 0);
  // These lines must follow the heading directly and in this order: want[0] is compared with line
  // at + 1, want[5] with line at + 6. The at() call throws if the output ends early.
  const std::vector<std::string> want{
      "  OS:           Debian GNU/Linux 12 (bookworm)",
      "  Kernel:       6.1.0-18-amd64",
      "  Initramfs:    /boot/initrd.img-6.1.0-18-amd64 (2 modules)",
      "  Disk driver:  sata: ready (ahci sd_mod)",
      "  NIC driver:   e1000: ready",
      "  Findings:     none",
  };
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(o.out.at(at + 1 + i), want[i]);
  // The run record joins disk bus and NIC model with a plus sign.
  EXPECT_NE(record().find(" hw=sata+e1000 "), std::string::npos) << record();
}

TEST_F(GuestCheckPipelineTest, WhenTheCheckDoesNotRun) {
  struct Case {
    const char* name;
    std::function<void(GuestCheckPipelineTest&)> setup;
    // Whether the operator is told. Turning the check off is their own choice and stays silent; a
    // missing guestfish is not, so it gets a warning with the package to install.
    bool headsUp;
  };
  const std::vector<Case> cases{
      {"NoGuestCheck", [](GuestCheckPipelineTest& t) { t.opts_.noGuestCheck = true; }, false},
      {"NoGuestfish", [](GuestCheckPipelineTest& t) { fs::remove(t.bin_ + "/guestfish"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call log and the options are rebuilt for each case, so counts start at zero and
    // noGuestCheck from the first case does not reach the second. Path and output directory have
    // to be set again because the new Options object drops them.
    world_ = FakeWorld();
    // This guest lacks ahci and would block the run if it were inspected, so exit code 0 proves
    // more than the call count alone.
    world_.inspection = debian({"mptspi"});
    opts_ = Options{};
    opts_.path = src_;
    opts_.outputDir = out_;
    opts_.dryRun = true;
    setVmx("guestOS", "ubuntu-64");
    c.setup(*this);
    const Outcome o = run();
    EXPECT_EQ(o.code, 0) << o.rawErr;
    EXPECT_EQ(world_.count("inspectGuest"), 0);
    EXPECT_EQ(indexOf(o.out, "Guest readiness (read-only check of the source):"), -1);
    EXPECT_EQ(contains(o.err, "WARN:  Guest not checked: guestfish is not installed. Install "
                              "libguestfs-tools to check whether the guest will boot on the new "
                              "hardware."),
              c.headsUp);
    // Puts back what the NoGuestfish case deleted. The run after the loop expects one inspection
    // and so needs the program to be found; the stub does no work, since the answers come from
    // world_.
    writeScript(bin_ + "/guestfish", "exit 0\n");
  }
  // A disk without an OS: nothing to say, nothing changed.
  world_ = FakeWorld();
  // The other options are still those of the last case, so this is a dry run too.
  opts_.noGuestCheck = false;
  setVmx("guestOS", "ubuntu-64");
  const Outcome o = run();
  // Here the check does launch; it is its empty answer that keeps the section and the warnings
  // away.
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 1);
  EXPECT_EQ(indexOf(o.out, "Guest readiness (read-only check of the source):"), -1);
  EXPECT_EQ(countPrefix(o.err, "WARN:"), 0);
}

// The check's launch is the NIC-name read too: a guest it could not read is not read again.
TEST_F(GuestCheckPipelineTest, KeepNicNamesUsesTheChecksRead) {
  // Both optionals are filled with default values: the check has answered, and the answer has a
  // network part, but that part holds no names. Leaving network without a value would be a
  // different state from the one tested here.
  world_.inspection.emplace();
  world_.inspection->network.emplace();  // not inspected
  opts_.keepNicNames = true;
  opts_.assumeYes = true;
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 1);
  EXPECT_EQ(world_.count("readGuestNetwork"), 0);
  // With no names known there is nothing to write, so the option ends in a warning and the run
  // still succeeds.
  EXPECT_EQ(world_.count("writeNicLinks") + world_.count("fixGuest"), 0);
  EXPECT_TRUE(contains(o.err, "WARN:  --keep-nic-names: libguestfs could not inspect the guest; "
                              "its NIC names are"));
}

TEST_F(GuestCheckPipelineTest, MissingDiskDriverBlocks) {
  // Both modules drive VMware controllers. The new VM has its disk on sata, which needs ahci, and
  // sd_mod being built in does not make up for that.
  world_.inspection = debian({"mptspi", "vmw_pvscsi"});
  opts_.dryRun = true;
  Outcome o = run();
  // A dry run reports the blocker with exit code 1, while the real run below ends with 2 and a
  // result of its own in the record.
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.out, "  - The guest's initramfs /boot/initrd.img-6.1.0-18-amd64 has no "
                              "driver for the sata disk bus (ahci): the migrated VM will not "
                              "find its root disk."));
  EXPECT_TRUE(contains(o.out, "  --fix-guest would change:"));
  EXPECT_TRUE(contains(o.out, "    - add ahci to the initramfs of kernel 6.1.0-18-amd64 (initramfs-tools)"));

  // A real run refuses before anything is converted: boot is not guaranteed.
  opts_.dryRun = false;
  // Answering yes to every question does not get past this blocker.
  opts_.assumeYes = true;
  // The dry run logged into the same world_, so its calls are dropped to let the counts below
  // speak for the real run alone.
  world_.calls.clear();
  o = run();
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(world_.count("convert"), 0);
  EXPECT_FALSE(fs::exists(image()));
  EXPECT_NE(record().find(" result=boot_not_guaranteed "), std::string::npos) << record();
}

TEST_F(GuestCheckPipelineTest, FixGuestMendsTheImageInOneLaunch) {
  world_.inspection = debian({"mptspi"});
  opts_.assumeYes = true;
  opts_.fixGuest = true;
  opts_.keepNicNames = true;
  // What the fake reports as the initramfs after the fix. It must list ahci, because the run reads
  // this listing back and fails if the added driver is still absent, as
  // FailedFixRollsBackAtBootFix shows.
  InitramfsListing rebuilt;
  rebuilt.status = InitramfsStatus::kRead;
  rebuilt.modules = {"mptspi", "ahci"};
  world_.guestFix.rebuilt = rebuilt;
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.count("inspectGuest vmdk"), 1);
  EXPECT_EQ(world_.count("fixGuest"), 1);
  // The names came with the inspection and the .link file goes out with the fix, so neither of the
  // separate network launches takes place.
  EXPECT_EQ(world_.count("readGuestNetwork"), 0);
  EXPECT_EQ(world_.count("writeNicLinks"), 0);
  ASSERT_EQ(world_.fixPlans.size(), 1u);
  EXPECT_EQ(world_.fixPlans[0].addDrivers, std::vector<std::string>{"ahci"});
  // The fix gets the converted qcow2 as its one image; the source was opened just for the
  // inspection.
  EXPECT_EQ(world_.bootFixImages.back(), std::vector<std::string>{image()});
  ASSERT_EQ(world_.writtenLinks.back().size(), 1u);  // the .link file in the same launch
  EXPECT_TRUE(contains(o.out, "  - Initramfs of kernel 6.1.0-18-amd64: added ahci (initramfs-tools)."));
  EXPECT_TRUE(contains(o.out, "    Undo: remove the tarvolin-v2v comment and the drivers below it from "
                              "/etc/initramfs-tools/modules, then rebuild the initramfs."));
  EXPECT_TRUE(contains(o.out, "  - NIC name ens33 kept for 00:50:56:3a:00:21: "
                              "/etc/systemd/network/10-tarvolin-v2v-ens33.link."));
}

// Covers two ways to fail after the disk is converted: the tool itself reports an error, or it
// succeeds but the listing it returns shows that the driver did not get in. Both must leave no
// image and no domain behind.
TEST_F(GuestCheckPipelineTest, FailedFixRollsBackAtBootFix) {
  struct Case {
    const char* name;
    GuestFixWrite answer;
    // Without a value fixGuest returns `answer`; with one it throws, and `answer` plays no part.
    std::optional<std::string> toolError;  // fixGuest throws with it
    const char* error;
  };
  InitramfsListing stillWithout;
  // The listing counts as read, so the absence of ahci is a known fact here and not a gap in what
  // could be read.
  stillWithout.status = InitramfsStatus::kRead;
  stillWithout.modules = {"mptspi"};
  const std::vector<Case> cases{
      {"ToolFails", {}, "update-initramfs: failed\n",
       "ERROR: libguestfs failed to change the converted guest:"},
      {"RebuiltWithoutTheDriver", {stillWithout}, std::nullopt,
       "ERROR: The rebuilt initramfs /boot/initrd.img-6.1.0-18-amd64 still lacks ahci."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = FakeWorld();
    world_.inspection = debian({"mptspi"});
    world_.guestFix = c.answer;
    world_.guestFixError = c.toolError;
    opts_.assumeYes = true;
    opts_.fixGuest = true;
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(contains(o.err, c.error)) << o.rawErr;
    // The tool's own message follows the operator line.
    if (c.toolError) {
      EXPECT_TRUE(contains(o.err, "ERROR: update-initramfs: failed")) << o.rawErr;
    }
    EXPECT_FALSE(fs::exists(image()));
    // The failure comes before the domain is described, so there is no definition to undo.
    EXPECT_EQ(world_.count("buildDomainXml"), 0);
    EXPECT_NE(record().find("result=failure stage=boot_fix"), std::string::npos) << record();
  }
}

TEST_F(GuestCheckPipelineTest, KernelWithoutE1000GetsE1000e) {
  // The initramfs has ahci, so the disk is fine and the kernel set alone decides. Unlike a missing
  // disk driver, a missing e1000 does not stop the run: the model changes to e1000e and the
  // summary says why.
  world_.inspection = debian({"ahci"}, {"e1000e", "ahci"});
  opts_.assumeYes = true;
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  ASSERT_EQ(world_.specs.size(), 1u);
  EXPECT_EQ(world_.specs[0].nics.at(0).model, "e1000e");
  EXPECT_TRUE(contains(o.out, "  Guest kernel has no e1000 driver: the NIC model is e1000e."));
  EXPECT_TRUE(contains(o.out, "  Storage/Net  : sata / e1000e"));
  EXPECT_TRUE(contains(o.out, "  - Storage set to SATA and network to e1000e (the guest kernel "
                              "has no e1000 driver)."));
  EXPECT_NE(record().find(" hw=sata+e1000e "), std::string::npos) << record();
}

// The NIC model is decided once, after the check, which starts from the model the hardware
// rules prefer; every place that names the model reads that one decision.
TEST_F(GuestCheckPipelineTest, TheNicModelIsOneDecision) {
  struct Case {
    const char* name;
    bool virtio;
    // The drivers the kernel offers, which is the input that varies from case to case.
    std::optional<std::set<std::string>> kernel;  // no value: the guest is not inspected
    const char* bus;
    const char* model;
    const char* reason;  // the check's nic_reason; "" for none
  };
  // In VirtioWithoutVirtioNet the kernel has both Intel drivers and e1000e is taken, not e1000.
  // The disk bus stays virtio there, so bus and NIC model can differ.
  const std::vector<Case> cases{
      {"RulesModelReady", false, std::set<std::string>{"e1000", "ahci"}, "sata", "e1000", ""},
      {"KernelWithoutE1000", false, std::set<std::string>{"e1000e", "ahci"}, "sata", "e1000e",
       "the guest kernel has no e1000 driver"},
      {"VirtioReady", true, std::set<std::string>{"virtio_net", "e1000e"}, "virtio", "virtio", ""},
      {"VirtioWithoutVirtioNet", true, std::set<std::string>{"e1000e", "e1000"}, "virtio",
       "e1000e", "the guest kernel has no virtio_net driver"},
      {"NotInspected", false, std::nullopt, "sata", "e1000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = FakeWorld();
    world_.poolPath = out_;
    // The initramfs holds the drivers for both buses, ahci for sata and the two virtio ones for
    // virtio, so the disk never blocks and the kernel set is left as the sole difference.
    if (c.kernel) world_.inspection = debian({"ahci", "virtio_blk", "virtio_pci"}, *c.kernel);
    opts_.virtio = c.virtio;
    opts_.dryRun = true;
    opts_.reportPath = root_.file("report.json");
    const Outcome o = run();
    ASSERT_EQ(o.code, 0) << o.rawErr << o.rawOut;
    const std::string hw = std::string(c.bus) + " / " + c.model;
    EXPECT_TRUE(contains(o.out, "  Storage/Net  : " + hw)) << o.rawOut;
    EXPECT_TRUE(contains(o.out, "Storage / Net:  " + hw)) << o.rawOut;
    const nlohmann::json report = nlohmann::json::parse(readFile(opts_.reportPath));
    EXPECT_EQ(report["nics"].at(0)["model"], c.model);
    // The record shortens the pair to "virtio" when bus and model are both virtio. A mixed pair is
    // written out, as in "virtio+e1000e".
    const std::string wantHw = std::string(c.bus) == "virtio" && std::string(c.model) == "virtio"
                                   ? std::string("virtio")
                                   : std::string(c.bus) + "+" + c.model;
    EXPECT_NE(record().find(" hw=" + wantHw + " "), std::string::npos) << record();
    if (!c.kernel) {
      // Without an inspection the guest part of the report is null, so there are no further fields
      // to compare.
      EXPECT_TRUE(report["guest"].is_null());
      continue;
    }
    EXPECT_EQ(report["guest"]["nic_model"], c.model);
    // A missing reason is null in the report, not an empty string.
    EXPECT_EQ(report["guest"]["nic_reason"],
              *c.reason ? nlohmann::json(c.reason) : nlohmann::json(nullptr));
    // With a reason the line reads, for example, "  NIC driver:   e1000e: ready (the guest kernel
    // has no e1000 driver)".
    const std::string driver =
        "  NIC driver:   " + std::string(c.model) + ": " +
        (*c.reason ? "ready (" + std::string(c.reason) + ")" : std::string("ready"));
    EXPECT_TRUE(contains(o.out, driver)) << o.rawOut;
  }
}

TEST_F(GuestCheckPipelineTest, DeviceNamesBlockOnlyWhereTheBootNeedsThem) {
  struct Case {
    const char* name;
    bool needed;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"NoNofail", true, 1}, {"Nofail", false, 0}}) {
    SCOPED_TRACE(c.name);
    world_ = FakeWorld();
    // Disk and NIC drivers are in order, so the bound name decides the exit code.
    GuestInspection in = debian({"ahci"});
    BoundName n;
    n.file = "/etc/fstab";
    n.device = kById;
    n.use = "/data";
    // Set by hand: the case names mention the mount option, but no fstab is parsed here. The test
    // covers what the pipeline makes of the flag.
    n.neededAtBoot = c.needed;
    in.facts.boundNames = {n};
    world_.inspection = in;
    opts_.dryRun = true;
    const Outcome o = run();
    EXPECT_EQ(o.code, c.code);
    const std::string line = std::string("/etc/fstab names ") + kById + " for /data, a name bound "
                             "to the VMware hardware that will not exist on the new one";
    // The same sentence must appear under exactly one of the two labels, so each check compares
    // presence with the flag instead of just looking for the expected one.
    EXPECT_EQ(contains(o.out, "    - [blocker] " + line), c.needed);
    EXPECT_EQ(contains(o.out, "    - [warning] " + line), !c.needed);
  }
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
