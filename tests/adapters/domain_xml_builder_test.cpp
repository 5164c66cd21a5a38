/*
 * Checks how a DomainSpec turns into a virt-install command line and, from there, into libvirt
 * domain XML. The first half needs no tools: it builds specs, passes them to buildVirtInstallArgv
 * and compares the whole argument vector with a handwritten one. The VirtInstallLive tests run the
 * builder and read single attributes out of the returned XML; one of them also hands that XML to
 * libvirt. Those that need virt-install take the host lock first and hold it to the end of the
 * test. Expected vectors share a fixed head and tail, so a change to the base spec must be matched
 * there.
 */
#include "host/domain_xml_builder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "host/domain_origin.hpp"
#include "support/test_support.hpp"
#include "host/libvirt_backend.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {
namespace {

using Argv = std::vector<std::string>;

// The base spec that the table cases copy and then alter. Its name, CPU count, memory, osinfo and
// clock are spelled out again in kHead, so change both together. The empty MAC means that no mac=
// part is written.
DomainSpec web01() {
  DomainSpec spec;
  spec.vmName = "web01";
  spec.vcpus = 2;
  spec.memoryMb = 4096;
  spec.osinfo = "detect=on,require=off";
  spec.clockOffset = "utc";
  spec.uefi = true;
  spec.disks = {{"/var/lib/libvirt/images/web01-disk0.qcow2", "sata"}};
  spec.nics = {{"e1000", ""}};
  return spec;
}

// Holds the options present for every spec. Index 4 is the value after --vcpus, and the CPU layout
// cases overwrite it by that position, so inserting a word before it breaks them.
const Argv kHead = {"virt-install", "--name", "web01", "--vcpus", "2", "--memory", "4096",
                    "--osinfo", "detect=on,require=off", "--clock", "offset=utc"};
// The group for UEFI without an IDE disk. Secure boot is switched off by name, and the machine is
// q35.
const Argv kUefi = {"--boot",
                    "uefi,firmware.feature0.name=secure-boot,firmware.feature0.enabled=no",
                    "--machine", "q35"};
const Argv kTail = {"--video", "vga", "--graphics", "vnc", "--import", "--print-xml"};

// Joins the parts in the order given; an option group that a case does not expect is simply left
// out.
Argv concat(std::initializer_list<Argv> parts) {
  Argv all;
  for (const Argv& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct ArgvCase {
  const char* label;
  DomainSpec spec;
  Argv expected;
};

// Several cases are copies of earlier ones: legacy starts from bios, while numbers, layout and
// places start from bare. Editing a spec in the middle therefore changes the cases below it too.
std::vector<ArgvCase> argvCases() {
  std::vector<ArgvCase> cases;
  cases.push_back({"UEFI, one disk, NIC without MAC", web01(),
                   concat({kHead, kUefi,
                           {"--disk", "path=/var/lib/libvirt/images/web01-disk0.qcow2,format=qcow2,bus=sata",
                            "--network", "network=default,model=e1000"},
                           kTail})});

  DomainSpec bios = web01();
  bios.uefi = false;
  cases.push_back({"BIOS has no boot or machine option", bios,
                   concat({kHead,
                           {"--disk", "path=/var/lib/libvirt/images/web01-disk0.qcow2,format=qcow2,bus=sata",
                            "--network", "network=default,model=e1000"},
                           kTail})});

  // Vector order is command line order, with all disks before all NICs. One IDE disk out of two is
  // enough to turn q35 into pc, while the --boot option stays, so this case spells the group out
  // instead of using kUefi. Here the MACs are set, and each ends its --network value.
  DomainSpec two = web01();
  two.disks = {{"/srv/a.qcow2", "virtio"}, {"/srv/b.qcow2", "ide"}};
  two.nics = {{"virtio", "00:50:56:aa:00:01"}, {"e1000", "00:50:56:aa:00:02"}};
  // An IDE disk takes the i440fx machine even under UEFI: q35 has no IDE controller.
  cases.push_back({"disks and NICs in order after the UEFI group", two,
                   concat({kHead,
                           {"--boot",
                            "uefi,firmware.feature0.name=secure-boot,firmware.feature0.enabled=no",
                            "--machine", "pc", "--disk", "path=/srv/a.qcow2,format=qcow2,bus=virtio", "--disk",
                            "path=/srv/b.qcow2,format=qcow2,bus=ide", "--network",
                            "network=default,model=virtio,mac=00:50:56:aa:00:01", "--network",
                            "network=default,model=e1000,mac=00:50:56:aa:00:02"},
                           kTail})});

  // Shows that the machine option does not depend on UEFI alone: BIOS with a SATA disk gets none,
  // BIOS with IDE disks gets pc. No --boot appears in either.
  DomainSpec legacy = bios;
  legacy.disks = {{"/srv/xp-hda.qcow2", "ide"}, {"/srv/xp-hdb.qcow2", "ide"}};
  cases.push_back({"BIOS on IDE: the i440fx machine, whatever virt-install picks for the OS", legacy,
                   concat({kHead,
                           {"--machine", "pc", "--disk", "path=/srv/xp-hda.qcow2,format=qcow2,bus=ide",
                            "--disk", "path=/srv/xp-hdb.qcow2,format=qcow2,bus=ide", "--network",
                            "network=default,model=e1000"},
                           kTail})});

  // With firmware, disks and NICs gone only kHead and kTail remain, which makes this a short base
  // for the cases that follow.
  DomainSpec bare = web01();
  bare.uefi = false;
  bare.disks.clear();
  bare.nics.clear();
  cases.push_back({"no disks and no NICs", bare, concat({kHead, kTail})});

  DomainSpec numbers = bare;
  // A negative count goes through as -1: building the arguments formats the number and does not
  // check its range.
  numbers.vcpus = -1;
  numbers.memoryMb = 17179869184;  // 16 PiB: needs the 64-bit member
  numbers.clockOffset = "localtime";
  numbers.osinfo = "name=win2k19,require=off";
  cases.push_back({"numbers in decimal, other clock and osinfo", numbers,
                   concat({{"virt-install", "--name", "web01", "--vcpus", "-1", "--memory",
                            "17179869184", "--osinfo", "name=win2k19,require=off", "--clock",
                            "offset=localtime"},
                           kTail})});

  DomainSpec layout = bare;
  layout.vcpus = 4;
  layout.sockets = 1;
  layout.cores = 4;
  Argv layoutArgv = concat({kHead, kTail});
  // Replaces the plain 2 from kHead. One socket with four cores gives
  // 4,sockets=1,cores=4,threads=1; the thread count is written out although the spec sets none.
  layoutArgv[4] = "4,sockets=1,cores=4,threads=1";
  cases.push_back({"sockets x cores", layout, layoutArgv});
  DomainSpec half = layout;
  half.sockets = 0;  // no layout unless both are set
  Argv plain = concat({kHead, kTail});
  plain[4] = "4";
  cases.push_back({"no layout: the plain count", half, plain});

  // The last two NIC fields are the network and the bridge. A bridge that is set wins, so default
  // with br0 gives bridge=br0 and no network= part; an empty bridge falls back to the network.
  // Both kinds of name are quoted when they hold a comma.
  DomainSpec places = bare;
  places.nics = {{"e1000", "00:50:56:aa:00:01", "lan", ""},
                 {"virtio", "", "default", "br0"},
                 {"e1000", "", "a,b", ""},
                 {"e1000", "", "", "br,x"}};
  cases.push_back({"networks and bridges", places,
                   concat({kHead,
                           {"--network", "network=lan,model=e1000,mac=00:50:56:aa:00:01",
                            "--network", "bridge=br0,model=virtio", "--network",
                            "network='a,b',model=e1000", "--network", "bridge='br,x',model=e1000"},
                           kTail})});
  return cases;
}

TEST(VirtInstallArgv, FollowsTheSpecOrder) {
  for (const ArgvCase& c : argvCases()) {
    // Compares whole vectors, so an extra, missing or moved word fails the case, and the label
    // tells which one.
    EXPECT_EQ(buildVirtInstallArgv(c.spec), c.expected) << c.label;
  }
}

// virt-install splits --disk and --network values like a shell word list at
// commas, so a value carrying , ' " or \ has to arrive as one quoted word.
struct QuotingCase {
  const char* label;
  DomainSpec::Disk disk;
  DomainSpec::Nic nic;
  // The exact word expected after --disk, quotes included; networkArg is the same for --network.
  const char* diskArg;
  const char* networkArg;
};

TEST(VirtInstallArgv, QuotesValuesThatVirtInstallWouldSplit) {
  // Only the value is quoted, never the key or the whole option. Inside single quotes a single
  // quote is written by closing, adding an escaped quote and reopening: the MAC m' becomes
  // 'm'\'''. The first row guards the other side, that blanks, # and $ alone cause no quoting. The
  // last two rows show that MAC, bus and model follow the same rule as the path.
  const QuotingCase cases[] = {
      {"plain values stay as they are", {"/srv/a b=c#d$e;f&.qcow2", "sata"}, {"e1000", "00:50:56:01:02:03"},
       "path=/srv/a b=c#d$e;f&.qcow2,format=qcow2,bus=sata",
       "network=default,model=e1000,mac=00:50:56:01:02:03"},
      {"comma in the path", {"/srv/a,b.qcow2", "sata"}, {"e1000", ""},
       "path='/srv/a,b.qcow2',format=qcow2,bus=sata", "network=default,model=e1000"},
      {"single quote in the path", {"/srv/o'brien.qcow2", "sata"}, {"e1000", ""},
       "path='/srv/o'\\''brien.qcow2',format=qcow2,bus=sata", "network=default,model=e1000"},
      {"double quote in the path", {"/srv/say\"hi\".qcow2", "sata"}, {"e1000", ""},
       "path='/srv/say\"hi\".qcow2',format=qcow2,bus=sata", "network=default,model=e1000"},
      {"backslash in the path", {"/srv/a\\b.qcow2", "sata"}, {"e1000", ""},
       "path='/srv/a\\b.qcow2',format=qcow2,bus=sata", "network=default,model=e1000"},
      {"crafted MAC", {"/srv/a.qcow2", "sata"}, {"e1000", "00:50:56:01:02:03,model=virtio"},
       "path=/srv/a.qcow2,format=qcow2,bus=sata",
       "network=default,model=e1000,mac='00:50:56:01:02:03,model=virtio'"},
      {"crafted bus and model", {"/srv/a.qcow2", "sata,xpath.set=x"}, {"e1000,mac=1", "m'"},
       "path=/srv/a.qcow2,format=qcow2,bus='sata,xpath.set=x'",
       "network=default,model='e1000,mac=1',mac='m'\\'''"},
  };
  for (const QuotingCase& c : cases) {
    DomainSpec spec = web01();
    // Without UEFI and with a SATA bus there is no boot or machine group, so the disk option
    // follows kHead directly.
    spec.uefi = false;
    spec.disks = {c.disk};
    spec.nics = {c.nic};
    Argv expected = concat({kHead, {"--disk", c.diskArg, "--network", c.networkArg}, kTail});
    EXPECT_EQ(buildVirtInstallArgv(spec), expected) << c.label;
  }
}

// ---- the real virt-install --------------------------------------------------

DomainSpec liveSpec(const std::string& name) {
  // Leaves firmware, disks and NICs at their defaults for the caller to fill in. With require=off
  // virt-install carries on when it cannot tell which OS is on the disk.
  DomainSpec spec;
  spec.vmName = name;
  spec.vcpus = 2;
  spec.memoryMb = 512;
  spec.osinfo = "detect=on,require=off";
  spec.clockOffset = "utc";
  return spec;
}

TEST(VirtInstallLive, BiosDomainXml) {
  // The lock must be a named variable: a temporary would be released at the end of this statement.
  // Being declared first, it is also destroyed last, after the image.
  const HostLock lock = holdHostLock();
  const std::string name = uniqueName("xml-bios");
  PoolImage image(name + ".qcow2");
  DomainSpec spec = liveSpec(name);
  spec.disks = {{image.path(), "sata"}};
  spec.nics = {{"e1000", uniqueMac(0x21)}};
  RecordingObserver observer;
  const std::string xml = VirtInstallDomainXmlBuilder().buildDomainXml(spec, &observer);
  EXPECT_EQ(observer.finishes, 1);

  EXPECT_NE(xml.find("<name>" + name + "</name>"), std::string::npos);
  EXPECT_NE(xml.find("<vcpu>2</vcpu>"), std::string::npos);
  // The spec counts in MiB and libvirt's default unit is KiB, so 512 * 1024 = 524288.
  EXPECT_NE(xml.find("<memory>524288</memory>"), std::string::npos);
  // This and the next search cover the whole text, guest name and disk path included, so the name
  // chosen above must not contain efi or q35.
  EXPECT_EQ(xml.find("efi"), std::string::npos);
  EXPECT_EQ(xml.find("q35"), std::string::npos);
  EXPECT_EQ(xmlAttrs(xml, "clock", "offset"), (std::vector<std::string>{"utc"}));
  // Disks and NICs both have a source element. Asking for the file attribute lists the disks, and
  // asking for network further down lists the NICs.
  EXPECT_EQ(xmlAttrs(xml, "source", "file"), (std::vector<std::string>{image.path()}));
  EXPECT_EQ(xmlAttrs(xml, "driver", "type"), (std::vector<std::string>{"qcow2"}));
  EXPECT_EQ(xmlAttrs(xml, "target", "bus"), (std::vector<std::string>{"sata"}));
  EXPECT_EQ(xmlAttrs(xml, "mac", "address"), (std::vector<std::string>{uniqueMac(0x21)}));
  EXPECT_EQ(xmlAttrs(xml, "source", "network"), (std::vector<std::string>{"default"}));
  // The video device has a model element as well, so vga from the fixed --video option follows the
  // NIC models in this list.
  EXPECT_EQ(xmlAttrs(xml, "model", "type"), (std::vector<std::string>{"e1000", "vga"}));
  EXPECT_EQ(xmlAttrs(xml, "graphics", "type"), (std::vector<std::string>{"vnc"}));
}

TEST(VirtInstallLive, UefiDomainXmlWithTwoDisksAndTwoNics) {
  const HostLock lock = holdHostLock();
  const std::string name = uniqueName("xml-uefi");
  PoolImage first(name + "-sda.qcow2");
  PoolImage second(name + "-sdb.qcow2");
  DomainSpec spec = liveSpec(name);
  spec.uefi = true;
  spec.clockOffset = "localtime";
  spec.disks = {{first.path(), "sata"}, {second.path(), "sata"}};
  // Both NICs have the same model, so only their different MACs can show that the order was kept.
  spec.nics = {{"virtio", uniqueMac(0x22)}, {"virtio", uniqueMac(0x23)}};
  const std::string xml = VirtInstallDomainXmlBuilder().buildDomainXml(spec, nullptr);

  EXPECT_EQ(xmlAttrs(xml, "os", "firmware"), (std::vector<std::string>{"efi"}));
  // Without this libvirt picks OVMF with Secure Boot and Microsoft's keys.
  EXPECT_EQ(xmlAttrs(xml, "feature", "name"), (std::vector<std::string>{"secure-boot"}));
  EXPECT_EQ(xmlAttrs(xml, "feature", "enabled"), (std::vector<std::string>{"no"}));
  std::vector<std::string> machine = xmlAttrs(xml, "type", "machine");
  // Stops the test here if the count is wrong, since the next line indexes the vector. The machine
  // is matched as a substring, so a longer name that contains q35 passes too.
  ASSERT_EQ(machine.size(), 1u);
  EXPECT_NE(machine[0].find("q35"), std::string::npos) << machine[0];
  EXPECT_EQ(xmlAttrs(xml, "clock", "offset"), (std::vector<std::string>{"localtime"}));
  EXPECT_EQ(xmlAttrs(xml, "source", "file"),
            (std::vector<std::string>{first.path(), second.path()}));
  EXPECT_EQ(xmlAttrs(xml, "target", "dev"), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_EQ(xmlAttrs(xml, "mac", "address"),
            (std::vector<std::string>{uniqueMac(0x22), uniqueMac(0x23)}));
  EXPECT_EQ(xmlAttrs(xml, "model", "type"), (std::vector<std::string>{"virtio", "virtio", "vga"}));
}

struct AwkwardPath {
  const char* label;
  // Becomes part of a file name, so it must not contain a slash.
  const char* fragment;
};

TEST(VirtInstallLive, AwkwardDiskPathsArriveAsOnePath) {
  const HostLock lock = holdHostLock();
  const AwkwardPath cases[] = {
      {"comma", "a,b"}, {"single quote", "o'brien"}, {"backslash", "a\\b"},
      {"double quote", "say\"hi\""}, {"blanks and shell characters", "a b;$(x)#=y"},
  };
  for (const AwkwardPath& c : cases) {
    const std::string name = uniqueName("xml-path");
    PoolImage image(name + "-" + c.fragment + ".qcow2");
    DomainSpec spec = liveSpec(name);
    spec.disks = {{image.path(), "sata"}};
    std::string xml;
    try {
      xml = VirtInstallDomainXmlBuilder().buildDomainXml(spec, nullptr);
    } catch (const V2vError& e) {
      ADD_FAILURE() << c.label << ": " << e.what();
      // An exception fails only this case and the loop goes on to the next path, whereas the
      // ASSERT below ends the whole test.
      continue;
    }
    std::vector<std::string> sources = xmlAttrs(xml, "source", "file");
    ASSERT_EQ(sources.size(), 1u) << c.label;
    // virt-install 4.1 escapes ' " & < > in the path twice; the word it
    // received was still the whole path.
    EXPECT_TRUE(sources[0] == xmlEscape(image.path()) ||
                sources[0] == xmlEscape(xmlEscape(image.path())))
        << c.label << ": " << sources[0];
    // In the --disk value, format and bus come after the path. If the path were split or swallowed
    // what follows it, these two attributes would be the ones to change.
    EXPECT_EQ(xmlAttrs(xml, "target", "bus"), (std::vector<std::string>{"sata"})) << c.label;
    EXPECT_EQ(xmlAttrs(xml, "driver", "type"), (std::vector<std::string>{"qcow2"})) << c.label;
  }
}

// A MAC from a crafted VMX must not add a model of its own: virt-install takes
// the whole word as the MAC and libvirt refuses to define it.
TEST(VirtInstallLive, CraftedMacDoesNotChangeTheNic) {
  const HostLock lock = holdHostLock();
  const std::string name = uniqueName("xml-mac");
  PoolImage image(name + ".qcow2");
  // Unlike the other live tests this one asks libvirt to define the domain, so it holds a guard on
  // the name before that call.
  DomainGuard guard(name);
  DomainSpec spec = liveSpec(name);
  spec.disks = {{image.path(), "sata"}};
  spec.nics = {{"e1000", "00:50:56:01:02:03,model=virtio"}};
  const std::string xml = VirtInstallDomainXmlBuilder().buildDomainXml(spec, nullptr);
  // Had the comma split the value, the NIC model would read virtio here instead of e1000.
  EXPECT_EQ(xmlAttrs(xml, "model", "type"), (std::vector<std::string>{"e1000", "vga"}));
  EXPECT_EQ(xmlAttrs(xml, "mac", "address"),
            (std::vector<std::string>{"00:50:56:01:02:03,model=virtio"}));
  try {
    VirshLibvirtBackend().defineDomain(xml, nullptr);
    // Reached only when defineDomain returns normally, which is the failure this test looks for.
    ADD_FAILURE() << "libvirt accepted the crafted MAC";
  } catch (const V2vError& e) {
    EXPECT_NE(std::string(e.what()).find("unable to parse mac address"), std::string::npos)
        << e.what();
  }
}

TEST(VirtInstallLive, FailureCarriesItsStandardError) {
  const HostLock lock = holdHostLock();
  const std::string name = uniqueName("xml-fail");
  PoolImage image(name + ".qcow2");
  DomainSpec spec = liveSpec(name);
  spec.osinfo = "name=" + uniqueName("no-such-os");
  spec.disks = {{image.path(), "sata"}};
  // Runs the same command directly to learn its error text. The text can include the made-up OS
  // name, so both runs must use this one spec and not call uniqueName again.
  const std::string expected = run(buildVirtInstallArgv(spec)).stderrText;
  ASSERT_FALSE(expected.empty());
  RecordingObserver observer;
  try {
    VirtInstallDomainXmlBuilder().buildDomainXml(spec, &observer);
    ADD_FAILURE() << "an unknown OS name was accepted";
  } catch (const V2vError& e) {
    // The exception must carry the tool's standard error unchanged, with no prefix, no stage and
    // not marked as already reported.
    EXPECT_EQ(e.what(), expected);
    EXPECT_NE(expected.find("Unknown OS name"), std::string::npos) << expected;
    EXPECT_EQ(e.stage(), "");
    EXPECT_FALSE(e.alreadyReported());
  }
  // A failed run still reports its finish to the observer, and only once.
  EXPECT_EQ(observer.finishes, 1);
}

TEST(VirtInstallLive, MissingToolThrowsAnEmptyMessage) {
  TempDir emptyDir;
  // PATH now points to an empty folder, so virt-install cannot be found. The folder is declared
  // first and so outlives the override.
  PathOverride path(emptyDir.path());
  try {
    VirtInstallDomainXmlBuilder().buildDomainXml(liveSpec(uniqueName("xml-notool")), nullptr);
    ADD_FAILURE() << "no exception without virt-install";
  } catch (const V2vError& e) {
    // With no process started there is no standard error to pass on, hence the empty message.
    // what() returns a char pointer, so the STREQ form is needed to compare text rather than
    // addresses.
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.stage(), "");
  }
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
