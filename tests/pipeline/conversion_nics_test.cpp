// NICs of the new VM in whole runs: where each connects, MACs libvirt cannot use, static
// MACs in use, the target checks; the CPU layout; the disk-file checks of step 2; the
// heads-up line. The pure NIC-plan functions: tests/source/nic_plan_test.cpp.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run/nic_plan.hpp"
#include "pipeline_fixture.hpp"
#include "support/operator_texts.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Helpers for setting up source NICs and for reading back what a run made of them: from the domain
// spec after a real run, from the issue list after a dry run.
class NicsTest : public PipelineTest {
 protected:
  // Sets keys and removes none, so NICs written for one case of a loop are still in the .vmx for
  // the next unless the test takes them out.
  void nic(int i, const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& kv : keys) setVmx("ethernet" + std::to_string(i) + "." + kv.first, kv.second);
  }
  // One "MAC place" string per NIC. A NIC without a MAC yields a leading space, as in " network
  // natnet". The at(0) call throws if the run built no domain.
  Strings places() const {
    Strings out;
    for (const DomainSpec::Nic& n : world_.specs.at(0).nics) out.push_back(n.mac + " " + nicPlace(n));
    return out;
  }
  // The lines of the dry-run report from "Issues" on.
  static Strings issues(const Outcome& o) {
    const int at = indexOf(o.out, "Issues -- a real run would FAIL:");
    return at < 0 ? Strings() : Strings(o.out.begin() + at + 1, o.out.end() - 2);
  }
};

TEST_F(NicsTest, EveryNicWithItsMacAndTarget) {
  // "VM Network" has no entry in the maps, so this NIC goes to the network given with --network.
  nic(0, {{"present", "TRUE"}, {"addressType", "generated"}, {"generatedAddress", "00:0c:29:00:00:01"},
          {"networkName", "VM Network"}});
  // A static NIC uses `address`; the generated address beside it must not show up in the result.
  nic(1, {{"present", "TRUE"}, {"addressType", "static"}, {"address", "00:50:56:00:00:02"},
          {"generatedAddress", "00:0c:29:00:00:99"}, {"networkName", "DMZ"}});
  // Not present, so it is neither defined nor counted, although it has an address.
  nic(2, {{"present", "FALSE"}, {"generatedAddress", "00:0c:29:00:00:03"}});
  // No network name here: the map entry is found through the connection type "nat". There is no
  // address either, so the MAC stays empty.
  nic(3, {{"present", "TRUE"}, {"connectionType", "nat"}});
  opts_.networkMaps = {"DMZ=bridge:br-dmz", "nat=network:natnet"};
  opts_.network = "lan";
  world_.bridges = {"br-dmz"};
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(places(), (Strings{"00:0c:29:00:00:01 network lan", "00:50:56:00:00:02 bridge br-dmz",
                               " network natnet"}));
  EXPECT_TRUE(contains(o.out, "  NICs         : 3"));
  // Each target once, in NIC order; the default network is never asked about.
  EXPECT_EQ(world_.count("networkDefined lan"), 1);
  EXPECT_EQ(world_.count("networkActive lan"), 1);
  EXPECT_EQ(world_.count("hostBridgeExists br-dmz"), 1);
  EXPECT_EQ(world_.count("networkDefined natnet"), 1);
  EXPECT_EQ(world_.count("networkDefined default"), 0);
  // The static MAC is looked up like the generated one.
  EXPECT_EQ(world_.count("listDomains"), 2 + 1);  // two in step 2, one under the lock
}

TEST_F(NicsTest, DryRunListsEachNicAndCountsTheDefinedOnes) {
  nic(0, {{"present", "TRUE"}});  // never powered on: no address yet
  nic(1, {{"present", "TRUE"}, {"addressType", "static"}, {"address", "00:50:56:00:00:02"}});
  // Neither NIC has a map entry, so both fall back to this bridge.
  opts_.bridge = "br0";
  world_.bridges = {"br0"};
  opts_.dryRun = true;
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_TRUE(contains(o.out, "  NICs         : 2"));
  const int at = indexOf(o.out, "NICs that would be defined:");
  ASSERT_GE(at, 0);
  // The MAC column says "from libvirt" for a NIC without an address, where the domain spec simply
  // holds an empty MAC.
  EXPECT_EQ(Strings(o.out.begin() + at, o.out.begin() + at + 3),
            (Strings{"NICs that would be defined:", "  ethernet0: MAC from libvirt -> bridge br0",
                     "  ethernet1: MAC 00:50:56:00:00:02 -> bridge br0"}));
  // Two NICs share the bridge, yet it is looked up once.
  EXPECT_EQ(world_.count("hostBridgeExists br0"), 1);
  EXPECT_EQ(world_.count("networkDefined"), 0);
}

// A source without NICs still gives a VM with one, without a MAC of its own, and the summary
// counts it.
TEST_F(NicsTest, NoNicInTheSourceGivesOneOnTheFallback) {
  opts_.network = "lan";
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(places(), Strings{" network lan"});
  EXPECT_TRUE(contains(o.out, "  NICs         : 1"));
}

TEST_F(NicsTest, MacsLibvirtCannotUseAreBlockersNamingTheNic) {
  // A usable address among the bad ones: it must not be reported, and it accounts for the single
  // domain lookup below.
  nic(0, {{"present", "TRUE"}, {"generatedAddress", "00:0c:29:00:00:01"}});
  nic(1, {{"present", "TRUE"}, {"addressType", "static"}, {"address", "00:00:00:00:00:00"}});
  // The lowest bit of the first byte marks a multicast address, and 01 has it set.
  nic(2, {{"present", "TRUE"}, {"addressType", "static"}, {"address", "01:00:5E:00:00:01"}});
  // Five groups instead of six.
  nic(3, {{"present", "TRUE"}, {"generatedAddress", "00:0c:29:00:01"}});
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // Builds the expected issue line. The address is quoted as the .vmx spells it, upper-case digits
  // included.
  const auto text = [](const std::string& key, const std::string& mac, const std::string& why) {
    return "  - Source NIC " + key + " has the MAC address '" + mac +
           "', which libvirt cannot use (" + why + "). Correct or remove the address in the .vmx, "
           "then re-run.";
  };
  // One run names every bad NIC, in NIC order, instead of stopping at the first.
  EXPECT_EQ(issues(o), (Strings{text("ethernet1", "00:00:00:00:00:00", "all zeros"),
                                text("ethernet2", "01:00:5E:00:00:01", "multicast"),
                                text("ethernet3", "00:0c:29:00:01", "malformed")}));
  // Only the usable MAC is looked up.
  EXPECT_EQ(world_.count("listDomains"), 1);

  // The same source in a real run: the bad addresses stop it before any disk is converted.
  opts_.dryRun = false;
  const Outcome real = run();
  EXPECT_EQ(real.code, 1);
  EXPECT_TRUE(world_.conversions.empty());
  // Checked with the MACs in use, after the source summary.
  EXPECT_NE(record().find(" result=failure stage=disk_convert "), std::string::npos) << record();
}

TEST_F(NicsTest, StaticMacInUseIsABlocker) {
  // The .vmx has 3A and the existing domain 3a. The match has to ignore case, while the message
  // keeps the spelling of the .vmx.
  nic(0, {{"present", "TRUE"}, {"addressType", "static"}, {"address", "00:50:56:3A:00:07"}});
  world_.domains = {{"tarvolin-test-other", "<interface><mac address='00:50:56:3a:00:07'/>"}};
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(issues(o), Strings{"  - " + macInUseLine("00:50:56:3A:00:07", "tarvolin-test-other")});
}

TEST_F(NicsTest, TargetChecks) {
  // The option values come first, then what the fake host says about its networks and bridges,
  // then the exact issue lines. An empty issue list also means exit code 0.
  const struct {
    const char* name;
    std::string network, bridge;
    Strings maps;
    Strings missingNets, inactiveNets, bridges;
    Strings issues;
  } cases[] = {
      {"missing network", "lan", "", {}, {"lan"}, {}, {},
       {"  - libvirt's 'lan' network is not defined; NICs cannot be attached.",
        "    Define and start it, then retry."}},
      {"inactive network", "lan", "", {}, {}, {"lan"}, {},
       {"  - libvirt's 'lan' network is defined but not active. Start it:",
        "      virsh net-start lan && virsh net-autostart lan"}},
      {"missing bridge", "", "br7", {}, {}, {}, {},
       {"  - Host bridge 'br7' does not exist; NICs cannot be attached.",
        "    Create it, or choose another with --bridge or --map-network, then retry."}},
      {"every used target of the maps", "", "", {"VM Network=bridge:br8", "x=network:unused"},
       {"default", "unused"}, {}, {},
       {"  - Host bridge 'br8' does not exist; NICs cannot be attached.",
        "    Create it, or choose another with --bridge or --map-network, then retry.",
        "  - libvirt's 'default' network is not defined; NICs cannot be attached.",
        "    Define and start it, then retry."}},
      {"default unused when the maps cover every NIC", "", "", {"VM Network=network:lan"},
       {"default"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host state is new for each case, but the .vmx is not, which is why the end of the loop
    // has to undo the second NIC.
    world_ = FakeWorld();
    world_.poolPath = out_;
    nic(0, {{"present", "TRUE"}, {"networkName", "VM Network"}});
    // The first NIC is covered by the map, so a second, unmapped one is needed to bring the
    // default network into use and get it reported as missing.
    if (std::string(c.name) == "every used target of the maps") nic(1, {{"present", "TRUE"}});
    opts_.network = c.network;
    opts_.bridge = c.bridge;
    opts_.networkMaps = c.maps;
    world_.missingNetworks = c.missingNets;
    world_.inactiveNetworks = c.inactiveNets;
    world_.bridges = c.bridges;
    opts_.dryRun = true;
    const Outcome o = run();
    EXPECT_EQ(o.code, c.issues.empty() ? 0 : 1) << o.rawOut;
    EXPECT_EQ(issues(o), c.issues);
    // A map entry that no NIC matches is never looked up. In the fourth case "unused" is missing
    // on the host and still gives no issue.
    EXPECT_EQ(world_.count("networkDefined unused"), 0);
    // In the last case the default network is missing too. An ethernet1 left over from the case
    // before would land on it and turn the expected success into a failure.
    removeVmx("ethernet1.present");
  }
}

TEST_F(NicsTest, OptionErrorsEndValidation) {
  const struct {
    const char* name;
    std::string network, bridge;
    Strings maps;
    Strings errors;
  } cases[] = {
      {"network and bridge", "lan", "br0", {},
       {"ERROR: --network and --bridge cannot be used together; choose one."}},
      {"bad map", "", "", {"DMZ=br0"},
       {"ERROR: Not a valid --map-network value: 'DMZ=br0'",
        "ERROR: Use SOURCE=network:NAME or SOURCE=bridge:NAME."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.network = c.network;
    opts_.bridge = c.bridge;
    opts_.networkMaps = c.maps;
    opts_.dryRun = true;
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    // The whole error output is compared, so a bad option must not bring further messages with it.
    EXPECT_EQ(o.err, c.errors);
    // The run ends before it asks the host about any network.
    EXPECT_EQ(world_.count("networkDefined"), 0);
  }
}

TEST_F(NicsTest, CoresPerSocketGivesTheLayout) {
  setVmx("numvcpus", "4");
  // Four vCPUs at four cores per socket make one socket.
  setVmx("cpuid.coresPerSocket", "4");
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(world_.specs.at(0).sockets, 1);
  EXPECT_EQ(world_.specs.at(0).cores, 4);
  const int at = indexOf(o.out, "  CPUs         : 4");
  ASSERT_GE(at, 0);
  // The layout line must come straight after the CPU count.
  EXPECT_EQ(o.out.at(at + 1), "  CPU layout   : 1 socket(s) x 4 core(s) x 1 thread");

  // Six is not a multiple of four, so no whole number of sockets fits. The value is dropped with a
  // warning and the run goes on.
  setVmx("numvcpus", "6");
  opts_.dryRun = true;
  // The first run was a real one; its output is cleared away so that the dry runs start with an
  // empty directory.
  fs::remove_all(out_);
  fs::create_directories(out_);
  const Outcome misfit = run();
  EXPECT_EQ(misfit.code, 0);
  EXPECT_EQ(misfit.err, Strings{"WARN:  cpuid.coresPerSocket = '4' does not fit 6 vCPU(s); defining "
                                "them without a socket layout."});
  // The dry-run report leaves the line out when there is no layout to show.
  EXPECT_EQ(countPrefix(misfit.out, "CPU layout:"), 0);

  // Eight vCPUs at four cores per socket make two sockets, and the warning case above does not
  // stick.
  setVmx("numvcpus", "8");
  const Outcome dry = run();
  EXPECT_TRUE(contains(dry.out, "CPU layout:     2 socket(s) x 4 core(s) x 1 thread"));
}

TEST_F(NicsTest, DiskFilesAreCheckedInStepTwo) {
  // Three disks, each broken in another way, so that one dry run has to report them together and
  // in disk order.
  setDisks(3);
  fs::remove(diskPath(0));
  // A split descriptor with one extent gone, and a flat one whose extent is short.
  writeFile(diskPath(1), "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                         "createType=\"twoGbMaxExtentSparse\"\n"
                         "RW 4192256 SPARSE \"disk1-s001.vmdk\"\nRW 8192 SPARSE \"disk1-s002.vmdk\"\n");
  // One byte is enough for this extent although the descriptor gives it 4192256 sectors: a sparse
  // extent has to exist, but its size is not held against the descriptor.
  writeFile(src_ + "/disk1-s001.vmdk", "x");
  writeFile(diskPath(2), "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\nRW 8 FLAT \"disk2-flat.vmdk\" 0\n"
                         "RW 8 ZERO\n");
  // The descriptor says 8 sectors, which at 512 bytes each is 4096, so the file is one byte short.
  // The ZERO extent next to it names no file and must not be reported as missing.
  writeFile(src_ + "/disk2-flat.vmdk", std::string(4095, '\0'));
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(issues(o), (Strings{"  - Source disk not found or not readable: " + diskPath(0),
                                "  - Extent file not found or not readable: " + src_ +
                                    "/disk1-s002.vmdk (listed in " + diskPath(1) + ")",
                                "  - Flat extent " + src_ + "/disk2-flat.vmdk is 4095 bytes, but " +
                                    diskPath(2) + " says 4096."}));

  opts_.dryRun = false;
  const Outcome real = run();
  EXPECT_EQ(real.code, 1);
  // A real run puts the same finding first, as an error.
  EXPECT_EQ(real.err.at(0), "ERROR: Source disk not found or not readable: " + diskPath(0));
  EXPECT_TRUE(world_.conversions.empty());
  // The refusal comes before anything is written to the output directory.
  EXPECT_TRUE(fs::is_empty(out_));
}

// qemu-img reads extents, not the tool: one that is no regular file (a raw device, a FIFO)
// only has to be there, and a directory in its place is missing.
TEST_F(NicsTest, ExtentNeedNotBeARegularFile) {
  writeFile(diskPath(0), "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\nRW 8 FLAT \"disk0-flat.vmdk\" 0\n");
  // A FIFO has no content to measure, so the 4096 bytes from the descriptor must not be compared
  // with its size.
  ASSERT_EQ(mkfifo((src_ + "/disk0-flat.vmdk").c_str(), 0600), 0);
  opts_.dryRun = true;
  EXPECT_EQ(run().code, 0);

  fs::remove(src_ + "/disk0-flat.vmdk");
  fs::create_directory(src_ + "/disk0-flat.vmdk");
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // A directory gets the same message as a file that does not exist.
  EXPECT_EQ(issues(o), Strings{"  - Extent file not found or not readable: " + src_ +
                               "/disk0-flat.vmdk (listed in " + diskPath(0) + ")"});
}

TEST_F(NicsTest, DotNamesAreRefused) {
  // Both names pass as ordinary text but mean a directory when used as a path component, so each
  // is tried through the option and through the source config.
  for (const char* name : {".", ".."}) {
    SCOPED_TRACE(name);
    opts_.vmName = name;
    Outcome o = run();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err.at(0), std::string("ERROR: The name given with --vm-name is not a valid VM name: '") +
                               name + "'");
    // The option is cleared so that the name from the .vmx is the one in use; the two sources have
    // different messages.
    opts_.vmName.clear();
    setVmx("displayName", name);
    o = run();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err.at(0), std::string("ERROR: The VM name in the source config is '") + name +
                               "', which is not a");
    // Restores the usual name, since the .vmx lives on into the next pass.
    setVmx("displayName", vmName_);
  }
}

TEST_F(NicsTest, OneHeadsUpLineForWhatStaysBehind) {
  // Devices of several kinds plus one disk mode, set together to show that they share a single
  // warning.
  setVmx("sata0:1.deviceType", "cdrom-image");
  setVmx("sata0:1.fileName", "/iso/setup.iso");
  setVmx("sata0:1.present", "TRUE");
  setVmx("floppy0.present", "TRUE");
  setVmx("floppy0.fileName", "boot.flp");
  setVmx("usb.present", "TRUE");
  setVmx("sound.present", "TRUE");
  setVmx("sharedFolder0.present", "TRUE");
  // The disk itself is carried over; what is lost is the mode, so the message has to say that it
  // becomes a normal disk.
  setVmx("scsi0:0.mode", "independent-nonpersistent");
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawErr;
  // Comparing the full list pins the wording, the order of the items and the fact that nothing
  // else is warned about.
  EXPECT_EQ(o.err, Strings{"WARN:  Not carried over to the new VM: CD/DVD drive sata0:1 (/iso/setup.iso), "
                           "floppy floppy0 (boot.flp), USB, sound, shared folders, "
                           "independent-nonpersistent mode of disk scsi0:0 (disk0.vmdk; it comes over "
                           "as a normal disk)."});
  const int at = indexOf(o.out, "Heads-up:");
  // At least 1, not 0, because the line before it is read next. The heads-up takes a single line
  // of the report with a blank line on either side.
  ASSERT_GE(at, 1);
  EXPECT_EQ(o.out.at(at - 1), "");
  EXPECT_EQ(o.out.at(at + 1), "");
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
