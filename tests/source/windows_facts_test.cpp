// The Windows facts over the fixture hives (tests/source/fixtures/windows), and the pure
// helpers they rest on: guest paths from values, drive letters, the product name.
#include "guest/windows_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hive_fixture.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace {

// Finds a driver by exact name. A missing name records a non-fatal failure and yields a static
// default entry, so the reference stays valid and the caller's later expectations still run. A
// found entry lives inside `set`, so the facts must stay in a named local while the reference is
// used.
const WindowsDriver& driver(const WindowsControlSet& set, const std::string& name) {
  for (const WindowsDriver& d : set.drivers) {
    if (d.name == name) return d;
  }
  static const WindowsDriver none;
  ADD_FAILURE() << name << " not listed";
  return none;
}

// Keeps the order of the list, so comparing the result checks the order of the sets as well as
// their names.
std::vector<std::string> setNames(const WindowsFacts& f) {
  std::vector<std::string> out;
  for (const WindowsControlSet& s : f.controlSets) out.push_back(s.name);
  return out;
}

TEST(WindowsFactsTest, VersionAndControlSetsOfEachVariant) {
  struct Case {
    std::string variant, product, build;
    WindowsFamily family;
    std::uint32_t current;
    std::vector<std::string> sets;
    std::string systemRoot;
  };
  // Only win7 has a current set other than 1, so code that took the first set for the current one
  // fails on that row. The xp root differs from the others in case alone, and the comparison is
  // case-sensitive.
  const std::vector<Case> cases{
      {"server2019", "Windows Server 2019 Datacenter", "17763", WindowsFamily::kWindows8Up, 1,
       {"ControlSet001", "ControlSet002"}, "/Windows"},
      {"win10", "Windows 10 Pro", "19045", WindowsFamily::kWindows8Up, 1, {"ControlSet001"},
       "/Windows"},
      {"win7", "Windows 7 Professional", "7601", WindowsFamily::kVista7, 2,
       {"ControlSet001", "ControlSet002"}, "/Windows"},
      {"xp", "Microsoft Windows XP", "2600", WindowsFamily::kXp2003, 1,
       {"ControlSet001", "ControlSet002"}, "/WINDOWS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const WindowsFacts f = test::fixtureFacts(c.variant);
    EXPECT_EQ(f.systemHive, HiveStatus::kRead);
    EXPECT_EQ(f.softwareHive, HiveStatus::kRead);
    EXPECT_EQ(f.productName, c.product);
    EXPECT_EQ(f.buildNumber, c.build);
    EXPECT_EQ(windowsFamily(f), c.family);
    EXPECT_EQ(f.currentControlSet, c.current);
    EXPECT_EQ(setNames(f), c.sets);
    // The next line dereferences this pointer, so a null must end the test here instead of
    // crashing the whole test program.
    ASSERT_NE(currentControlSet(f), nullptr);
    EXPECT_EQ(currentControlSet(f)->name, controlSetName(c.current));
    EXPECT_EQ(f.systemRoot, c.systemRoot);
  }
}

TEST(WindowsFactsTest, StorageDriversPerControlSet) {
  const WindowsFacts server = test::fixtureFacts("server2019");
  for (const WindowsControlSet& set : server.controlSets) {
    SCOPED_TRACE(set.name);
    const WindowsDriver& ahci = driver(set, "storahci");
    EXPECT_TRUE(ahci.present);
    EXPECT_EQ(ahci.start, 3u);
    EXPECT_TRUE(ahci.hasStartOverride);
    // Each pair is a value name and its number: the key holds one value, named 0, with data 3.
    EXPECT_EQ(ahci.startOverride, (std::vector<std::pair<std::string, std::uint32_t>>{{"0", 3}}));
    EXPECT_EQ(ahci.driverFile, "/Windows/System32/drivers/storahci.sys");
    // An absent driver must still be listed, or `driver()` would fail the test. Its start is
    // nullopt and not 0, because 0 is a real setting: boot start.
    EXPECT_FALSE(driver(set, "viostor").present);
    EXPECT_EQ(driver(set, "viostor").start, std::nullopt);
  }
  const WindowsFacts win10 = test::fixtureFacts("win10");
  EXPECT_EQ(driver(win10.controlSets.at(0), "storahci").start, 0u);
  EXPECT_FALSE(driver(win10.controlSets.at(0), "storahci").hasStartOverride);
  const WindowsFacts xp = test::fixtureFacts("xp");
  // The same driver is there in the first set and absent from the second, so presence has to be
  // decided for each set and not once per guest.
  EXPECT_TRUE(driver(xp.controlSets.at(0), "intelide").present);
  EXPECT_FALSE(driver(xp.controlSets.at(1), "intelide").present);
  EXPECT_EQ(driver(xp.controlSets.at(1), "atapi").driverFile,
            "/WINDOWS/System32/drivers/atapi.sys");
}

TEST(WindowsFactsTest, CriticalDeviceDatabaseListsOnlyQemuIdeEntries) {
  const WindowsFacts xp = test::fixtureFacts("xp");
  // The size is asserted before the sets are indexed, since an index past the end of a vector is
  // undefined behaviour.
  ASSERT_EQ(xp.controlSets.size(), 2u);
  // The SCSI entry of the fixture is none of QEMU's IDE IDs; gendisk is.
  ASSERT_EQ(xp.controlSets[0].criticalDevices.size(), 1u);
  EXPECT_EQ(xp.controlSets[0].criticalDevices[0].id, "gendisk");
  EXPECT_EQ(xp.controlSets[0].criticalDevices[0].service, "disk");
  EXPECT_TRUE(xp.controlSets[1].criticalDevices.empty());
}

TEST(WindowsFactsTest, NetworkToolsPagingAndPolicy) {
  const WindowsFacts win10 = test::fixtureFacts("win10");
  ASSERT_EQ(win10.interfaces.size(), 2u);
  const WindowsInterface& i = win10.interfaces[0];
  EXPECT_EQ(i.guid, "{11111111-2222-4333-8444-555555555555}");
  EXPECT_EQ(i.name, "Ethernet0");
  EXPECT_FALSE(i.dhcp);
  EXPECT_EQ(i.addresses, (std::vector<std::string>{"192.168.10.20", "192.168.10.21"}));
  // Masks run parallel to the addresses: two addresses give two masks, and equal masks are not
  // merged into one.
  EXPECT_EQ(i.masks, (std::vector<std::string>{"255.255.255.0", "255.255.255.0"}));
  EXPECT_EQ(i.gateways, std::vector<std::string>{"192.168.10.1"});
  EXPECT_EQ(i.nameServers, (std::vector<std::string>{"192.168.10.2", "192.168.10.3"}));
  EXPECT_TRUE(win10.interfaces[1].dhcp);
  EXPECT_EQ(win10.pagingFiles, std::vector<std::string>{"D:\\pagefile.sys 2048 4096"});
  // The drive comes from the paging file entry above: "D:\pagefile.sys 2048 4096" gives D, and the
  // two sizes after the path play no part.
  EXPECT_EQ(win10.pagingDrives, std::set<char>{'D'});
  EXPECT_EQ(win10.hiberbootEnabled, 1u);
  EXPECT_EQ(win10.bitLockerPolicy,
            (std::vector<std::string>{"EncryptionMethodWithXtsOs", "UseTPM"}));
  EXPECT_TRUE(win10.vmwareServices.empty());
  EXPECT_FALSE(win10.vmwareToolsKey);

  const WindowsFacts server = test::fixtureFacts("server2019");
  EXPECT_EQ(server.vmwareServices, (std::vector<std::string>{"VMTools", "vmci"}));
  EXPECT_TRUE(server.vmwareToolsKey);
  // The set can hold '?' in place of a drive letter, so code that uses it must not assume A to Z.
  EXPECT_EQ(server.pagingDrives, std::set<char>{'?'});
  EXPECT_TRUE(server.bitLockerPolicy.empty());
  // Windows 7's Tools driver is in its current set (2) only.
  EXPECT_EQ(test::fixtureFacts("win7").vmwareServices, std::vector<std::string>{"vmhgfs"});
}

TEST(WindowsFactsTest, DriveLettersOfTheVolumesThatComeOver) {
  const WindowsFacts win10 = test::fixtureFacts("win10");
  ASSERT_EQ(win10.mountedDevices.size(), 2u);  // E: names no partition
  EXPECT_EQ(win10.mountedDevices[0].letter, 'C');
  EXPECT_EQ(win10.mountedDevices[0].gptPartition, "0f6a4c1e-3b2d-4e5f-8a9b-0c1d2e3f4a5b");
  // A volume on an MBR disk is known by the disk signature plus the partition's offset in bytes;
  // 65536 is 128 sectors of 512 bytes.
  EXPECT_EQ(win10.mountedDevices[1].mbrSignature, 0x5566aabbu);
  EXPECT_EQ(win10.mountedDevices[1].mbrOffset, 65536u);
  VolumeId c;
  // The same GUID as above but in upper case, so the match must ignore case.
  c.gptPartition = "0F6A4C1E-3B2D-4E5F-8A9B-0C1D2E3F4A5B";
  VolumeId d;
  d.mbrSignature = 0x5566aabb;
  d.mbrOffset = 65536;
  // Same disk signature, other offset: the signature alone must not be enough, or every partition
  // of that disk would claim the letter D.
  VolumeId otherPartition = d;
  otherPartition.mbrOffset = 1048576;
  EXPECT_EQ(lettersComingOver(win10, {c}), std::set<char>{'C'});
  EXPECT_EQ(lettersComingOver(win10, {c, d}), (std::set<char>{'C', 'D'}));
  EXPECT_EQ(lettersComingOver(win10, {otherPartition}), std::set<char>{});
}

TEST(WindowsFactsTest, MissingHivesLeaveTheirPartEmpty) {
  test::TempDir dir;
  // Nothing was written to the new directory, so both opens fail. That must show as a status, and
  // the helpers below must cope with facts that hold no control set.
  const WindowsFacts f = readWindowsFactsFromFiles(dir.file("SYSTEM"), dir.file("SOFTWARE"));
  EXPECT_EQ(f.systemHive, HiveStatus::kNotAFile);
  EXPECT_EQ(f.softwareHive, HiveStatus::kNotAFile);
  EXPECT_TRUE(f.controlSets.empty());
  EXPECT_EQ(windowsFamily(f), WindowsFamily::kUnknown);
  EXPECT_EQ(currentControlSet(f), nullptr);
}

TEST(WindowsFactsTest, GuestPathsStayOnTheSystemVolume) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"System32\\drivers\\storahci.sys", "/Windows/System32/drivers/storahci.sys"},
      {"\\SystemRoot\\System32\\drivers\\atapi.sys", "/Windows/System32/drivers/atapi.sys"},
      {"%SystemRoot%\\system32\\svchost.exe", "/Windows/system32/svchost.exe"},
      {"%windir%\\x.sys", "/Windows/x.sys"},
      {"C:\\pagefile.sys", "/pagefile.sys"},
      {"c:\\Program Files\\.\\VMware\\", "/Program Files/VMware"},
      {"\\??\\C:\\Windows\\x.sys", "/Windows/x.sys"},
      {"D:\\pagefile.sys", std::nullopt},
      {"System32\\..\\..\\etc\\shadow", std::nullopt},
      {"\\SystemRoot\\..\\boot.ini", std::nullopt},
      {"\\\\server\\share\\x.sys", std::nullopt},
      {"\\Device\\HarddiskVolume1\\x.sys", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"%ProgramFiles%\\x", std::nullopt},
      {"System32\\dri*vers", std::nullopt},
      {std::string("System32\\a\0b", 12), std::nullopt},
      {"", std::nullopt},
      {"C:", std::nullopt},
  };
  for (const auto& [value, path] : cases) {
    EXPECT_EQ(windowsGuestPath(value, 'C', "/Windows"), path) << value;
  }
}

TEST(WindowsFactsTest, NamesWindows11ByItsBuild) {
  WindowsFacts f;
  f.productName = "Windows 10 Pro";
  f.installationType = "Client";
  // Windows 11 still has "Windows 10" in its product name, so the build has to decide: 22631 is
  // past the first Windows 11 build, 22000, and 19045 is not.
  f.buildNumber = "22631";
  EXPECT_EQ(windowsName(f), "Windows 11 Pro");
  f.buildNumber = "19045";
  EXPECT_EQ(windowsName(f), "Windows 10 Pro");
  f.productName = "Windows Server 2025 Datacenter";
  f.installationType = "Server";
  // This build is above 22000 too, so the build alone must not trigger the renaming; a server
  // keeps its product name.
  f.buildNumber = "26100";
  EXPECT_EQ(windowsName(f), "Windows Server 2025 Datacenter");
}

}  // namespace
}  // namespace tarvolin
