// Step 2: the VM name, hardware choice, blockers, planning and free space (fatal value
// checks: fatal_findings_test).
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "pipeline_fixture.hpp"
#include "support/operator_texts.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// Feeds altered .vmx keys, disks, files and options to a run over FakeWorld and checks what is
// decided before any disk is converted. Dry runs serve to read the summary and the list of issues
// on stdout; real runs show that a refusal goes to stderr and leaves no conversion behind.
// HardwareTest and LimitTest run tables of cases on the same fixture, a new one per case, whereas
// the loops inside single tests carry opts_ and the .vmx over to the next pass. Hardware choices
// are also followed into the domain spec and the run record.
class IngestTest : public PipelineTest {
 protected:
  bool outDirEmpty() const { return fs::is_empty(out_); }
};

TEST_F(IngestTest, VmNameWithAnyOtherByteIsRefusedAndNothingIsCreated) {
  // Gathers the forbidden bytes from 1 to 255. The allowed set has 26 + 26 + 10 + 4 = 66 members,
  // which leaves 189 names to try.
  std::string bytes;
  for (int b = 1; b < 256; ++b) {
    // Where char is signed, bytes from 128 on turn negative; they fail each range test either way
    // and so land among the forbidden ones.
    const char c = static_cast<char>(b);
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' || c == '-';
    if (!allowed) bytes += c;
  }
  for (const char c : bytes) {
    // Going through unsigned char makes the trace show 233 for byte 0xE9 and not a negative number
    // or a raw control character.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    FakeWorld fresh;
    fresh.poolPath = out_;
    world_ = fresh;
    // The byte stands between valid characters, so the refusal cannot come from a rule about how a
    // name starts or ends.
    opts_.vmName = std::string("tarvolin-test-") + c + "x";
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.rawErr.find("ERROR: bad vm-name\n"), std::string::npos);
    // The name must be refused before it is handed to virsh for a lookup.
    EXPECT_EQ(world_.count("domainExists"), 0);
    EXPECT_TRUE(world_.conversions.empty());
    EXPECT_TRUE(outDirEmpty());
  }
  // The record names the source folder, as the VM name was never settled.
  EXPECT_NE(record().find(" result=failure stage=ingest "), std::string::npos);
}

TEST_F(IngestTest, GivenVmNameIsUsedWithoutLookingAtTheDisplayName) {
  // The space would be refused in a VM name, as the test above shows. A passing run proves that
  // the display name was not consulted.
  setVmx("displayName", "Web Server");
  vmName_ += "-migrated";
  opts_.vmName = vmName_;
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_TRUE(contains(o.out, "VM name:        " + vmName_));
  EXPECT_EQ(world_.count("domainExists " + vmName_), 1);
}

TEST_F(IngestTest, SourceSummaryLines) {
  setVmx("numvcpus", "16");
  setVmx("memsize", "4096");
  setVmx("ethernet0.generatedAddress", "00:50:56:01:02:03");
  // A NIC with an empty MAC still counts, which gives the "NICs : 2" line, but there is no address
  // to compare with other domains.
  setVmx("ethernet1.generatedAddress", "");
  // An empty guest OS is shown as unknown and treated as Linux; sata, auto-detect and utc in the
  // summary follow from that.
  setVmx("guestOS", "");
  setDisks(2);
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  const int at = indexOf(o.out, "Source VM summary:");
  // The slice below starts one line before the heading, so the heading must not be the first line
  // of the output.
  ASSERT_GE(at, 1);
  const std::vector<std::string> expected = {"",
                                             "Source VM summary:",
                                             "  Name (final) : " + vmName_,
                                             "  CPUs         : 16",
                                             "  Memory       : 4096 MB",
                                             "  Guest OS     : unknown (family: linux)",
                                             "  Firmware     : bios",
                                             "  Disks        : 2",
                                             "  NICs         : 2",
                                             "  Storage/Net  : sata / e1000",
                                             "  os-variant   : auto-detect",
                                             "  Clock        : utc",
                                             "  Output dir   : " + out_,
                                             "Step 3/3: Preparing the dry-run summary..."};
  // Takes 14 lines, from the blank one at at - 1 up to but not including at + 13, and so also
  // fixes that step 3 follows the summary directly.
  EXPECT_EQ(std::vector<std::string>(o.out.begin() + at - 1, o.out.begin() + at + 13), expected);
  // The empty MAC is counted but not looked up.
  EXPECT_EQ(world_.count("listDomains"), 1);
}

TEST_F(IngestTest, MissingCpuCountMeansOne) {
  removeVmx("numvcpus");
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  EXPECT_TRUE(contains(o.out, "  CPUs         : 1"));
}

TEST_F(IngestTest, FirmwareValues) {
  // "EFI" shows that case does not matter. "uefi" is not a known value: it falls back to BIOS with
  // a warning and does not stop the run.
  const struct {
    const char* raw;
    const char* firmware;
    bool warned;
  } cases[] = {{"EFI", "efi", false}, {"bios", "bios", false}, {"uefi", "bios", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    setVmx("firmware", c.raw);
    opts_.dryRun = true;
    const Outcome o = run();
    EXPECT_EQ(o.code, 0) << o.rawErr;
    EXPECT_TRUE(contains(o.out, std::string("  Firmware     : ") + c.firmware));
    EXPECT_EQ(contains(o.err, "WARN:  Unrecognized firmware value 'uefi'; treating as BIOS."),
              c.warned);
  }
}

// One guest and the hardware expected for it. bus and nic are checked in the summary and in the
// domain spec, osinfo in the spec, desc in the summary, and dev0 in the name of the first image.
struct HardwareCase {
  const char* name;
  const char* guestOs;
  bool virtio;
  const char* bus;
  const char* nic;
  const char* dev0;
  const char* osinfo;
  const char* desc;
  const char* clock;
  bool legacy;
  // The record joins bus and NIC model with a plus sign, as in sata+e1000, but writes a single
  // "virtio" when both are virtio.
  const char* hw;
  const char* virtioWarning;  // second warning line, or nullptr
};

class HardwareTest : public IngestTest, public ::testing::WithParamInterface<HardwareCase> {};

TEST_P(HardwareTest, ChoosesBusNicOsinfoAndClock) {
  const HardwareCase& c = GetParam();
  setVmx("guestOS", c.guestOs);
  setVmx("ethernet0.generatedAddress", "00:50:56:0a:0b:0c");
  // Two disks are needed because the image name carries the device, such as -sda, when there is
  // more than one.
  setDisks(2);
  opts_.virtio = c.virtio;
  // This is a real run: the domain spec and the conversions checked below are recorded when those
  // steps are carried out.
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  ASSERT_EQ(world_.specs.size(), 1u);
  const DomainSpec& spec = world_.specs[0];
  EXPECT_EQ(spec.osinfo, c.osinfo);
  EXPECT_EQ(spec.clockOffset, c.clock);
  ASSERT_EQ(spec.disks.size(), 2u);
  EXPECT_EQ(spec.disks[0].bus, c.bus);
  ASSERT_EQ(spec.nics.size(), 1u);
  EXPECT_EQ(spec.nics[0].model, c.nic);
  EXPECT_EQ(spec.nics[0].mac, "00:50:56:0a:0b:0c");
  EXPECT_EQ(world_.conversions.at(0).second, out_ + "/" + vmName_ + "-" + c.dev0 + ".qcow2");
  EXPECT_TRUE(contains(o.out, std::string("  Storage/Net  : ") + c.bus + " / " + c.nic));
  EXPECT_TRUE(contains(o.out, std::string("  os-variant   : ") + c.desc));
  EXPECT_TRUE(contains(o.out, std::string("  Clock        : ") + c.clock));
  EXPECT_EQ(contains(o.out, "                 (IDE: pre-Windows-8 guest, most reliable boot)"),
            c.legacy);
  // The whole of stderr is compared, so a case without --virtio must not warn at all. With it, the
  // middle line depends on whether the guest is Windows or Linux.
  std::vector<std::string> warnings;
  if (c.virtioWarning != nullptr) {
    warnings = {"WARN:  --virtio set: using virtio storage and network. This requires the",
                std::string("WARN:  ") + c.virtioWarning,
                "WARN:  will not boot. Omit --virtio for a guaranteed boot on default hardware."};
  }
  EXPECT_EQ(o.err, warnings);
  EXPECT_NE(record().find(std::string(" hw=") + c.hw + " "), std::string::npos) << record();
}

// Windows 7 gets IDE while Windows 2019 gets SATA; --virtio overrides the bus and NIC but leaves
// the OS name and the clock as they were.
const HardwareCase kHardwareCases[] = {
    {"Linux", "ubuntu-64", false, "sata", "e1000", "sda", "detect=on,require=off", "auto-detect",
     "utc", false, "sata+e1000", nullptr},
    {"Windows2019", "windows2019srv-64", false, "sata", "e1000", "sda", "name=win2k19,require=off",
     "win2k19", "localtime", false, "sata+e1000", nullptr},
    {"Windows7", "windows7-64", false, "ide", "e1000", "hda", "name=win7,require=off", "win7",
     "localtime", true, "ide+e1000", nullptr},
    {"Windows7Virtio", "windows7-64", true, "virtio", "virtio", "vda", "name=win7,require=off",
     "win7", "localtime", true, "virtio",
     "guest to ALREADY have the virtio-win drivers installed, or the VM"},
    {"LinuxVirtio", "rhel9-64", true, "virtio", "virtio", "vda", "detect=on,require=off",
     "auto-detect", "utc", false, "virtio",
     "guest to ALREADY have virtio modules in its initramfs, or the VM"},
};

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HardwareTest, ::testing::ValuesIn(kHardwareCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IngestTest, ExistingDomainBlocksARealRun) {
  world_.domains = {{vmName_, "<domain/>"}};
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // The comparison is exact: there is no rollback line after the error, as nothing had been
  // created.
  EXPECT_EQ(o.err,
            std::vector<std::string>{"ERROR: A VM named '" + vmName_ + "' already exists in Tarvolin."});
  EXPECT_TRUE(world_.conversions.empty());
}

TEST_F(IngestTest, MacCollisionIgnoresCaseAndNeedsSingleQuotes) {
  setVmx("ethernet0.generatedAddress", "00:50:56:AA:BB:CC");
  // The search passes over the first domain, whose address is in double quotes, and skips the one
  // without a name. It then finds the MAC as the second address of tarvolin-test-owner.
  // tarvolin-test-second is never dumped, which makes two dumps in total.
  world_.domains = {
      {"tarvolin-test-quoted", "<mac address=\"00:50:56:aa:bb:cc\"/>"},
      {"", "<mac address='00:50:56:aa:bb:cc'/>"},
      {"tarvolin-test-owner", "<interface><mac address='00:50:56:aa:bb:01'/>"
                              "<mac address='00:50:56:aa:bb:cc'/></interface>"},
      {"tarvolin-test-second", "<mac address='00:50:56:aa:bb:cc'/>"}};
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // The message repeats the MAC as the .vmx writes it, in upper case, although the match was made
  // with the lower-case form.
  EXPECT_EQ(o.err, std::vector<std::string>{
                       "ERROR: " + macInUseLine("00:50:56:AA:BB:CC", "tarvolin-test-owner")});
  EXPECT_EQ(world_.count("dumpDomainXml "), 2);  // the empty name is skipped, the search stops
  EXPECT_TRUE(world_.conversions.empty());
}

TEST_F(IngestTest, EveryMacListsTheDomainsAgain) {
  setVmx("ethernet0.generatedAddress", "00:50:56:00:00:01");
  setVmx("ethernet1.generatedAddress", "00:50:56:00:00:02");
  // Neither dump holds a MAC, so no search ends early: two MACs give two listings, and two domains
  // dumped per MAC give four dumps.
  world_.domains = {{"tarvolin-test-a", "<x/>"}, {"tarvolin-test-b", ""}};
  opts_.dryRun = true;
  EXPECT_EQ(run().code, 0);
  EXPECT_EQ(world_.count("listDomains"), 2);
  EXPECT_EQ(world_.count("dumpDomainXml "), 4);
}

// What the target hardware cannot take: at most four IDE disks, guestfish for a UEFI guest.
// Each limit has a case just inside it and one that a real run refuses.
class LimitTest;
// The setup takes a LimitTest, while LimitTest needs this struct as its parameter type; the
// forward declaration above breaks that circle.
struct LimitCase {
  const char* name;
  std::function<void(LimitTest&)> setup;
  bool dryRun;
  int code;
  std::vector<std::string> err;  // of a run that fails
  const char* stage;             // of the record; "" for a run that passes
};

class LimitTest : public IngestTest, public ::testing::WithParamInterface<LimitCase> {
 public:
  // Windows XP is a pre-Windows-8 guest and so gets the IDE bus, the one with the limit of four
  // disks.
  void ide(int disks) {
    setVmx("guestOS", "winxppro");
    setDisks(disks);
  }
  // Removes the tool for both firmware types, so that the firmware alone decides whether its
  // absence matters.
  void withoutGuestfish(const char* firmware) {
    fs::remove(bin_ + "/guestfish");
    setVmx("firmware", firmware);
  }
};

TEST_P(LimitTest, RefusesOnlyPastTheLimit) {
  const LimitCase& c = GetParam();
  c.setup(*this);
  opts_.dryRun = c.dryRun;
  const Outcome o = run();
  EXPECT_EQ(o.code, c.code) << o.rawErr;
  if (c.code == 0) {
    // A passing case may still warn, as FiveDisksOnVirtio does about --virtio, so just error lines
    // are ruled out here.
    EXPECT_EQ(countPrefix(o.err, "ERROR: "), 0) << o.rawErr;
  } else {
    EXPECT_EQ(o.err, c.err);
  }
  // The passing cases have an empty stage and skip the record. For the failing ones the stage
  // differs: too many IDE disks end in ingest, missing guestfish in disk_convert.
  if (*c.stage) {
    EXPECT_NE(record().find(" result=failure stage=" + std::string(c.stage) + " "),
              std::string::npos)
        << record();
  }
}

const LimitCase kLimitCases[] = {
    {"FourIdeDisks", [](LimitTest& t) { t.ide(4); }, true, 0, {}, ""},
    {"FiveIdeDisks", [](LimitTest& t) { t.ide(5); }, false, 1,
     {"ERROR: This pre-Windows-8 guest must use the IDE bus, but IDE supports at most 4 disks "
      "and this VM has 5. Not supported."},
     "ingest"},
    {"FiveDisksOnVirtio",
     [](LimitTest& t) {
       // The guest and the five disks are those of the refused case. Choosing virtio moves them
       // off the IDE bus, and the limit no longer applies.
       t.ide(5);
       t.opts_.virtio = true;
     },
     true, 0, {}, ""},
    {"BiosGuestWithoutGuestfish", [](LimitTest& t) { t.withoutGuestfish("bios"); }, true, 0, {},
     ""},
    {"UefiGuestWithoutGuestfish", [](LimitTest& t) { t.withoutGuestfish("efi"); }, false, 1,
     {"ERROR: This is a UEFI guest, which needs guestfish (libguestfs-tools) for the boot fix, "
      "but it isn't installed. Install libguestfs-tools and retry."},
     "disk_convert"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IngestTest, DryRunCollectsSnapshotDomainAndGuestfishInOrder) {
  fs::remove(bin_ + "/guestfish");
  setVmx("firmware", "efi");
  // A parentCID other than ffffffff marks the disk as a delta on a parent, which is how a snapshot
  // is recognized.
  writeFile(diskPath(0), "# Disk DescriptorFile\nparentCID=1a2b3c4d\n");
  world_.domains = {{vmName_, ""}};
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.out, "Source VM summary:"));
  const int at = indexOf(o.out, "Issues -- a real run would FAIL:");
  ASSERT_GE(at, 0);
  const std::vector<std::string> expected = {
      "Issues -- a real run would FAIL:",
      "  - This VM is running on a snapshot (or is a linked clone). These disk(s) are deltas on a "
      "parent chain: disk0.vmdk",
      "    tarvolin-v2v converts only consolidated disks. In vSphere, delete or consolidate all "
      "snapshots for this VM, then re-run.",
      "  - A VM named '" + vmName_ + "' already exists in Tarvolin.",
      "  - This is a UEFI guest, which needs guestfish (libguestfs-tools) for the boot fix, but it "
      "isn't installed. Install libguestfs-tools and retry.",
      "",
      "(Dry run. A real run would FAIL for the reason(s) above.)"};
  // The comparison runs to the end of the output, so it fixes the order of the three issues and
  // also that nothing follows the closing line.
  EXPECT_EQ(std::vector<std::string>(o.out.begin() + at, o.out.end()), expected);
  // Issues found by a dry run get a result of their own in the record and not the "failure" with a
  // stage that a real run writes.
  EXPECT_NE(record().find(" result=dry_run_failed source=vmware firmware=efi hw=sata+e1000 "),
            std::string::npos)
      << record();
}

TEST_F(IngestTest, HeadsUpWarnings) {
  setVmx("vtpm.present", "TRUE");
  // Written in lower case, unlike the two keys around it, to show that the value is read without
  // regard to case.
  setVmx("pciPassthru0.present", "true");
  setVmx("serial0.present", "TRUE");
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  // The heading goes to stdout and the warnings to stderr, so the two streams are checked apart
  // from each other.
  const int at = indexOf(o.out, "Heads-up:");
  ASSERT_GE(at, 1);
  EXPECT_EQ(o.out[at - 1], "");
  EXPECT_EQ(o.out[at - 2], "  Output dir   : " + out_);
  EXPECT_EQ(o.out[at + 1], "");
  const std::vector<std::string> expected = {
      "WARN:  Source has a virtual TPM. We do NOT add one. If BitLocker is enabled,",
      "WARN:    SUSPEND OR DECRYPT IT ON THE SOURCE BEFORE MIGRATING -- otherwise the",
      "WARN:    converted VM will stop at the BitLocker recovery-key prompt on first",
      "WARN:    boot (a lockout if you don't have the key).",
      "WARN:  Source uses PCI passthrough (VMDirectPath). Physical host hardware",
      "WARN:    cannot migrate; the guest may carry drivers expecting a device that",
      "WARN:    won't be present.",
      "WARN:  Source has a serial port; it is not recreated. If an application or",
      "WARN:    license depends on it, add a serial device after conversion."};
  EXPECT_EQ(o.err, expected);
}

TEST_F(IngestTest, NoHeadsUpWithoutThoseDevices) {
  // The key is present but false, which has to count the same as having no serial port.
  setVmx("serial0.present", "FALSE");
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_FALSE(contains(o.out, "Heads-up:"));
  EXPECT_TRUE(o.err.empty());
}

TEST_F(IngestTest, SingleDiskTargetHasNoDeviceInItsName) {
  // This old Windows guest gets IDE, hence hda in brackets; the file name itself stays without a
  // device because there is a single disk.
  setVmx("guestOS", "winnetstandard");
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_TRUE(contains(o.out, "        -> " + out_ + "/" + vmName_ + ".qcow2  (hda)"));
}

TEST_F(IngestTest, DisksPastTheAlphabetAreNumbered) {
  // Indexes 0 to 25 use up the letters a to z, so the last two of the 28 disks, 26 and 27, take
  // their number instead.
  setDisks(28);
  opts_.virtio = true;
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  const std::string base = "        -> " + out_ + "/" + vmName_;
  EXPECT_TRUE(contains(o.out, base + "-vda.qcow2  (vda)"));
  EXPECT_TRUE(contains(o.out, base + "-vdz.qcow2  (vdz)"));
  EXPECT_TRUE(contains(o.out, base + "-vd26.qcow2  (vd26)"));
  EXPECT_TRUE(contains(o.out, base + "-vd27.qcow2  (vd27)"));
}

TEST_F(IngestTest, ExistingTargetIsNeverOverwritten) {
  setDisks(2);
  // Just the second target is taken. The run must look at all planned paths before it converts the
  // first disk, or it would leave a stray image behind.
  const std::string second = out_ + "/" + vmName_ + "-sdb.qcow2";
  writeFile(second, "precious");
  opts_.dryRun = true;
  Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(countPrefix(o.out, "  - " + imageExistsLine("")), 1);
  EXPECT_TRUE(contains(o.out, "  - " + imageExistsLine(second)));
  EXPECT_TRUE(contains(o.out, std::string("    ") + kImageExistsAdviceLine));

  opts_.dryRun = false;
  o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, (std::vector<std::string>{"ERROR: " + imageExistsLine(second),
                                              std::string("ERROR: ") + kImageExistsAdviceLine}));
  EXPECT_TRUE(world_.conversions.empty());
  // The file was there before the run, so neither the conversion nor a rollback may touch it.
  EXPECT_EQ(readFile(second), "precious");
  EXPECT_FALSE(contains(o.err, "WARN:  Rolling back: deleting " + second));
}

// A link at the planned path, even one to nowhere, is an entry that qemu-img would write
// through: it blocks like an image and nothing appears at its target.
TEST_F(IngestTest, AnyEntryAtATargetPathBlocks) {
  const std::string target = out_ + "/" + vmName_ + ".qcow2";
  const std::string elsewhere = root_.file("elsewhere/" + vmName_ + ".qcow2");
  // A test that follows links, as fs::exists does, reports a dangling link as absent. The cases
  // therefore need a look at the entry itself.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"DanglingLink", [&] { fs::create_symlink(elsewhere, target); }},
      {"DanglingRelativeLink", [&] { fs::create_symlink("../nowhere.qcow2", target); }},
      {"LinkToAFile", [&] {
         // This link leads to a real file; its content is read again at the end to show that
         // nothing was written through the link.
         writeFile(root_.file("file.qcow2"), "precious");
         fs::create_symlink(root_.file("file.qcow2"), target);
       }},
      {"LinkLoop", [&] { fs::create_symlink(target, target); }},
      {"Directory", [&] { fs::create_directory(target); }},
  };
  // The folder must exist, since a write through the dangling link could not succeed without it
  // and the emptiness check in the loop would prove nothing.
  fs::create_directories(root_.file("elsewhere"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Both modes meet the same entry: the dry run lists the issue on stdout, the real run refuses
    // with an error on stderr.
    for (const bool dry : {true, false}) {
      opts_.dryRun = dry;
      const Outcome o = run();
      EXPECT_EQ(o.code, 1);
      const std::string text = imageExistsLine(target);
      EXPECT_TRUE(dry ? contains(o.out, "  - " + text) : contains(o.err, "ERROR: " + text))
          << o.rawOut << o.rawErr;
      EXPECT_TRUE(world_.conversions.empty());
    }
    EXPECT_TRUE(fs::is_empty(root_.file("elsewhere")));
    std::error_code ec;
    // Removes the link and not what it points to, so that the next case can put its own entry at
    // the same path.
    fs::remove(target, ec);
  }
  EXPECT_EQ(readFile(root_.file("file.qcow2")), "precious");
}

TEST_F(IngestTest, StaleSingleDiskImageDoesNotBlockTwoDisks) {
  // This is the name a single disk would get. With two disks the targets are -sda and -sdb, so the
  // old file is in nobody's way.
  writeFile(out_ + "/" + vmName_ + ".qcow2", "old");
  setDisks(2);
  opts_.dryRun = true;
  EXPECT_EQ(run().code, 0);
}

TEST_F(IngestTest, LowSpaceWarnsAndGoesOn) {
  const fs::space_info space = fs::space(out_);
  // One GiB more than is free, a margin that keeps the warning due even if the free space shifts a
  // little before the run measures it.
  const std::uintmax_t big = space.available + (std::uintmax_t{1} << 30);
  // No .vmx key names this file. It counts toward the total all the same, as the sum covers the
  // folder's .vmdk files, whatever the case of the extension.
  const std::string stray = src_ + "/STRAY-flat.VMDK";
  writeFile(stray, "");
  // Setting the length makes a sparse file that reports the full size without filling the disk; a
  // file system that refuses such a length stops the test here.
  ASSERT_EQ(::truncate(stray.c_str(), static_cast<off_t>(big)), 0);
  const std::uintmax_t total = big + fs::file_size(diskPath(0));
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(o.err.size(), 3u) << o.rawErr;
  // The free space may change between the measurement above and the run, so this line is checked
  // without its figure, while the total below is exact.
  EXPECT_EQ(o.err[0].rfind("WARN:  Low space: " + out_ + " has ~", 0), 0u) << o.err[0];
  EXPECT_NE(o.err[0].find(" MB free; the source disks"), std::string::npos);
  // The division drops the remainder, so the total is given in whole MB, rounded down.
  EXPECT_EQ(o.err[1], "WARN:    total ~" + std::to_string(total / 1048576) +
                          " MB. The conversion may not fit (qcow2 is usually");
  EXPECT_EQ(o.err[2], "WARN:    smaller, so it might still succeed).");
}

TEST_F(IngestTest, NoSpaceWarningWithoutVmdkFilesInTheFolder) {
  const std::string elsewhere = root_.file("disks");
  fs::create_directories(elsewhere);
  writeFile(elsewhere + "/d.vmdk", "# Disk DescriptorFile\n");
  setVmx("scsi0:0.fileName", elsewhere + "/d.vmdk");
  // The source folder now holds no .vmdk file at all, while the disk in the other folder, named by
  // its full path, is still listed for conversion.
  fs::remove(diskPath(0));
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.err.empty()) << o.rawErr;
  EXPECT_TRUE(contains(o.out, "  " + elsewhere + "/d.vmdk"));
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
