// --keep-nic-names in the pipeline: when the guest is read and written, what the operator is
// told, and that without the option nothing of it happens.
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// The letter in this address is upper case on purpose: the tests below expect 00:50:56:3a:00:21 in
// the link file and in the messages, so they also prove that the address is lowered on the way.
const char kMac[] = "00:50:56:3A:00:21";
// The name at the end follows from the slot number: slot 33 gives ens33, and the tests expect
// exactly this path in the guest.
const char kLink[] = "/etc/systemd/network/10-tarvolin-v2v-ens33.link";

// Gives each test a source with one NIC that has both a MAC address and PCI slot 33, and a guest
// whose network configuration mentions ens33. So exactly one name is worth keeping, and a test
// takes away or replaces just the part it is about.
class NicNamesTest : public PipelineTest {
 protected:
  // The base set-up goes first, so the NIC keys and the guest's answer are laid over it and not
  // the other way round.
  void SetUp() override {
    PipelineTest::SetUp();
    setVmx("ethernet0.present", "TRUE");
    setVmx("ethernet0.addressType", "generated");
    setVmx("ethernet0.generatedAddress", kMac);
    setVmx("ethernet0.pciSlotNumber", "33");
    // No NIC of the source stands behind lo, so a name is kept only where the two sides meet, here
    // ens33.
    world_.guestNetwork = {GuestNetworkStatus::kRead, {"lo", "ens33"}};
  }
  std::string image() const { return out_ + "/" + vmName_ + ".qcow2"; }
};

// Runs both firmware types because an EFI guest gets a boot fix of its own, which must not bring
// the NIC step along.
TEST_F(NicNamesTest, WithoutTheOptionNothingIsReadOrWritten) {
  for (const char* firmware : {"bios", "efi"}) {
    SCOPED_TRACE(firmware);
    // A new world starts the call counts at zero for each round, and the emptied output directory
    // keeps the image of the round before out of the way.
    world_ = FakeWorld();
    fs::remove_all(out_);
    fs::create_directories(out_);
    setVmx("firmware", firmware);
    const Outcome o = run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(world_.count("readGuestNetwork"), 0);
    EXPECT_EQ(world_.count("writeNicLinks"), 0);
    EXPECT_EQ(countPrefix(o.out, "  NIC names"), 0);
    EXPECT_TRUE(contains(o.out, "    won't apply). Expect to set networking once after first boot."));
  }
  // A BIOS guest still needs no guestfish.
  world_ = FakeWorld();
  fs::remove_all(out_);
  fs::create_directories(out_);
  setVmx("firmware", "bios");
  // Without the option a missing guestfish must not stop a BIOS guest.
  // BiosGuestWithoutGuestfishIsRefused is the counterpart with the option set.
  fs::remove(bin_ + "/guestfish");
  EXPECT_EQ(run().code, 0);
}

TEST_F(NicNamesTest, WritesTheLinkForTheNameTheConfigurationUses) {
  opts_.keepNicNames = true;
  setVmx("firmware", "efi");
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  // After the UEFI fix, on the converted image, before the definition.
  std::vector<std::string> order;
  // Only these four steps are picked out, so other calls may come and go without breaking the
  // check of their order. The read is matched by its beginning because it is recorded with the
  // image format behind it.
  for (const std::string& c : world_.calls) {
    if (c == "ensureEfiFallback" || c.rfind("readGuestNetwork", 0) == 0 ||
        c == "writeNicLinks" || c == "buildDomainXml") {
      order.push_back(c);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ensureEfiFallback", "readGuestNetwork qcow2",
                                             "writeNicLinks", "buildDomainXml"}));
  ASSERT_EQ(world_.networkReads.size(), 1u);
  // The names are read from the converted image, not from the source disk; a dry run has no such
  // image and reads the source instead.
  EXPECT_EQ(world_.networkReads[0].first, std::vector<std::string>{image()});
  ASSERT_EQ(world_.writtenLinks.size(), 1u);
  ASSERT_EQ(world_.writtenLinks[0].size(), 1u);
  EXPECT_EQ(world_.writtenLinks[0][0].path, kLink);
  EXPECT_EQ(world_.writtenLinks[0][0].text, linkFileText("ens33", "00:50:56:3a:00:21"));
  EXPECT_EQ(world_.bootFixImages.back(), std::vector<std::string>{image()});
  // The first two lines come while the step runs, the others belong to the closing notes, which
  // tell the operator how to undo it.
  for (const std::string& line :
       {std::string("  Keeping the guest's NIC names (--keep-nic-names, libguestfs)..."),
        std::string("  NIC names: wrote ") + kLink + " (ens33 for 00:50:56:3a:00:21).",
        std::string("  - NIC name ens33 kept for 00:50:56:3a:00:21: ") + kLink + ".",
        std::string("  - Network: the NIC(s) above keep their VMware names, so the guest's network"),
        std::string("    configuration applies unchanged. Deleting those .link files in the guest"),
        std::string("    lets udev name the NICs again.")}) {
    EXPECT_TRUE(contains(o.out, line)) << line;
  }
  // The usual advice to set up networking again would be wrong once the names are kept, so it has
  // to disappear.
  EXPECT_FALSE(contains(o.out, "    won't apply). Expect to set networking once after first boot."));
}

// None of these cases is an error: the run succeeds and the VM is defined. A guest that was read
// but offers nothing to keep gets a plain line, while one that could not be used gets a warning.
TEST_F(NicNamesTest, NothingToWriteOrNothingToRead) {
  struct Case {
    const char* name;
    GuestNetworkConfig guest;
    const char* slot;  // nullptr: no pciSlotNumber key
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  // The first case computes ens33 from slot 33, but the guest uses eth0. The second has a matching
  // guest name, but without a slot number no name can be computed. The last would match in full,
  // so it shows that the guest's status outweighs the names listed with it.
  const std::vector<Case> cases = {
      {"eth names", {GuestNetworkStatus::kRead, {"lo", "eth0"}}, "33",
       {"  NIC names: the guest's network configuration uses none of ens33; nothing to keep."},
       {}},
      {"no slot", {GuestNetworkStatus::kRead, {"ens33"}}, nullptr,
       {"  NIC names: no NIC has both a MAC address and a PCI slot number; nothing",
        "  to keep."},
       {}},
      {"not inspected", {GuestNetworkStatus::kNotInspected, {}}, "33", {},
       {"WARN:  --keep-nic-names: libguestfs could not inspect the guest; its NIC names are",
        "WARN:    left as they are."}},
      {"not systemd", {GuestNetworkStatus::kNotSystemdLinux, {"ens33"}}, "33", {},
       {"WARN:  --keep-nic-names: the guest is not a Linux guest with systemd-udev; its NIC",
        "WARN:    names are left as they are."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = FakeWorld();
    world_.guestNetwork = c.guest;
    fs::remove_all(out_);
    fs::create_directories(out_);
    opts_.keepNicNames = true;
    if (c.slot != nullptr) {
      setVmx("ethernet0.pciSlotNumber", c.slot);
    } else {
      // The key is still there from SetUp or from an earlier case, so leaving it unset would not
      // be enough.
      removeVmx("ethernet0.pciSlotNumber");
    }
    const Outcome o = run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(world_.count("readGuestNetwork"), 1);
    EXPECT_EQ(world_.count("writeNicLinks"), 0);
    for (const std::string& line : c.out) EXPECT_TRUE(contains(o.out, line)) << line;
    // Compared as a whole, so the first two cases also prove that no warning is printed.
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(countPrefix(o.out, "  - NIC name "), 0);
    EXPECT_TRUE(contains(o.out, "    won't apply). Expect to set networking once after first boot."));
    EXPECT_EQ(world_.specs.size(), 1u);
  }
}

// Turning assumeYes off makes the run ask, and the answer no ends it after the plan is printed.
// The plan is compared without and with the option.
TEST_F(NicNamesTest, ThePlanNamesTheStep) {
  const std::string line =
      "  - Keep the NIC names the guest's network configuration uses (libguestfs)";
  opts_.assumeYes = false;
  EXPECT_FALSE(contains(run("no\n").out, line));
  opts_.keepNicNames = true;
  const Outcome o = run("no\n");
  const int at = indexOf(o.out, line);
  // The neighbours are checked by position, so the line must not be the first one.
  ASSERT_GE(at, 1) << o.rawOut;
  EXPECT_EQ(o.out.at(at - 1), "  - Hardware: sata storage, e1000 network");
  EXPECT_EQ(o.out.at(at + 1), "  - Define the VM in Tarvolin (you can then start it)");
}

// A failed write comes after the conversion, so the finished image has to be deleted again and the
// VM must not be defined.
TEST_F(NicNamesTest, FailedWriteRollsBack) {
  opts_.keepNicNames = true;
  world_.writeLinksOk = false;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.err, "ERROR: libguestfs failed to write the NIC .link file(s) into the guest."));
  EXPECT_TRUE(contains(o.err, "WARN:  Rolling back: deleting " + image()));
  EXPECT_FALSE(fs::exists(image()));
  EXPECT_EQ(world_.count("buildDomainXml"), 0);
  // The NIC step has no stage of its own in the record; its failure is filed under boot_fix.
  EXPECT_NE(record().find(" result=failure stage=boot_fix "), std::string::npos) << record();
}

TEST_F(NicNamesTest, BiosGuestWithoutGuestfishIsRefused) {
  opts_.keepNicNames = true;
  fs::remove(bin_ + "/guestfish");
  const std::string text =
      "--keep-nic-names needs guestfish (libguestfs-tools) to write into the guest, but it "
      "isn't installed. Install libguestfs-tools and retry.";
  Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.err, "ERROR: " + text));
  // The missing tool is found before any disk is converted, so there is nothing to roll back.
  EXPECT_TRUE(world_.conversions.empty());

  opts_.dryRun = true;
  o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.out, "  - " + text));
  // The world is not reset between the two runs, so this zero covers the real run as well as the
  // dry one.
  EXPECT_EQ(world_.count("readGuestNetwork"), 0);
  EXPECT_TRUE(contains(o.out, "NIC names (--keep-nic-names): nothing would be written into the guest."));
}

// With no converted image to look into, a dry run reads the names from the source disk as vmdk and
// only lists the files it would write.
TEST_F(NicNamesTest, DryRunReadsTheSourceAndNamesTheFiles) {
  opts_.keepNicNames = true;
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(world_.networkReads.size(), 1u);
  EXPECT_EQ(world_.networkReads[0].first, std::vector<std::string>{diskPath(0)});
  EXPECT_EQ(world_.networkReads[0].second, "vmdk");
  EXPECT_EQ(world_.count("writeNicLinks"), 0);
  EXPECT_TRUE(world_.conversions.empty());
  const int at =
      indexOf(o.out, "NIC names would be kept (--keep-nic-names); files written into the guest:");
  ASSERT_GE(at, 0) << o.rawOut;
  // One NIC gives one line, so the blank line and the closing sentence follow at fixed distances
  // from the heading.
  EXPECT_EQ(o.out.at(at + 1), std::string("  ") + kLink + "  (ens33 for 00:50:56:3a:00:21)");
  EXPECT_EQ(o.out.at(at + 2), "");
  EXPECT_EQ(o.out.at(at + 3), "(Dry run. No changes made. A real run would proceed.)");
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
