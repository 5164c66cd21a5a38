// The Windows decisions over the fixture hives: the boot-start blocker per disk bus, the
// NIC model an in-box INF drives, and the warnings.
#include "guest/windows_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hive_fixture.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace {

WindowsCheckInput input(const std::string& bus, bool fix = false) {
  WindowsCheckInput in;
  in.diskBus = bus;
  in.nicModel = "e1000";
  in.virtio = bus == "virtio";
  in.fixGuest = fix;
  return in;
}

const GuestFinding* blocker(const WindowsCheck& c) {
  for (const GuestFinding& f : c.findings) {
    if (f.level == FindingLevel::kBlocker) return &f;
  }
  return nullptr;
}

std::vector<std::string> warnings(const WindowsCheck& c) {
  std::vector<std::string> out;
  for (const GuestFinding& f : c.findings) {
    if (f.level == FindingLevel::kWarning) out.push_back(f.what);
  }
  return out;
}

TEST(WindowsCheckTest, DiskDriverMustBeBootStartInEverySet) {
  struct Case {
    std::string variant, bus;
    std::vector<std::string> notBootStart;
    bool mendable;
  };
  const std::vector<Case> cases{
      {"server2019", "sata",
       {"storahci in ControlSet001 (Start 3, StartOverride)",
        "storahci in ControlSet002 (Start 3, StartOverride)"},
       true},
      {"win10", "sata", {}, true},
      {"win7", "ide",
       {"intelide in ControlSet001 (Start 3)", "atapi in ControlSet001 (Start 3)",
        "intelide in ControlSet002 (Start 3)", "atapi in ControlSet002 (Start 3)"},
       true},
      // XP's second set lacks intelide: the merge file's service key mends it.
      {"xp", "ide", {"intelide in ControlSet002 (missing)"}, true},
      // No virtio driver installed: nothing in the registry can mend that.
      {"win10", "virtio", {"viostor in ControlSet001 (missing)"}, false},
  };
  for (const Case& c : cases) {
    for (bool fix : {false, true}) {
      SCOPED_TRACE(c.variant + " " + c.bus + (fix ? " --fix-guest" : ""));
      const WindowsCheck check = checkWindows(test::fixtureFacts(c.variant), input(c.bus, fix));
      EXPECT_EQ(check.notBootStart, c.notBootStart);
      const GuestFinding* b = blocker(check);
      const bool expectBlocker = !c.notBootStart.empty() || c.variant == "xp";
      ASSERT_EQ(b != nullptr, expectBlocker);
      if (!b) {
        EXPECT_TRUE(check.fix.empty());
        continue;
      }
      EXPECT_EQ(b->consequence, "Windows will stop with INACCESSIBLE_BOOT_DEVICE");
      EXPECT_EQ(b->fixed, fix && c.mendable);
      EXPECT_EQ(b->fix.rfind(c.mendable ? "Re-run with --fix-guest" : "Install the driver", 0), 0u)
          << b->fix;
      // The plan is made either way, so that a dry run says what --fix-guest would change.
      EXPECT_EQ(check.fix.empty(), !c.mendable);
    }
  }
}

TEST(WindowsCheckTest, BlockerSaysWhichSetAndWhatTheFixChanges) {
  const WindowsCheck check = checkWindows(test::fixtureFacts("server2019"), input("sata"));
  const GuestFinding* b = blocker(check);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(blockerText(*b),
            "The guest's sata disk driver is not boot-start (storahci in ControlSet001 (Start 3, "
            "StartOverride), storahci in ControlSet002 (Start 3, StartOverride)): Windows will "
            "stop with INACCESSIBLE_BOOT_DEVICE.\n"
            "Re-run with --fix-guest to change the converted disk's SYSTEM hive: "
            "ControlSet001\\Services\\storahci: Start 3 -> 0, "
            "ControlSet001\\Services\\storahci\\StartOverride: deleted (it held 0 = 3), "
            "ControlSet002\\Services\\storahci: Start 3 -> 0, "
            "ControlSet002\\Services\\storahci\\StartOverride: deleted (it held 0 = 3).");
}

TEST(WindowsCheckTest, XpOnIdeNeedsQemusIdeControllerInTheDatabase) {
  const WindowsCheck check = checkWindows(test::fixtureFacts("xp"), input("ide"));
  // Set 1 has gendisk; set 2 has none of the entries.
  EXPECT_EQ(check.missingCriticalDevices,
            (std::vector<std::string>{
                "ControlSet001: pci#ven_8086&dev_7010", "ControlSet001: pci#ven_8086&dev_7111",
                "ControlSet001: primary_ide_channel", "ControlSet001: secondary_ide_channel",
                "ControlSet002: pci#ven_8086&dev_7010", "ControlSet002: pci#ven_8086&dev_7111",
                "ControlSet002: primary_ide_channel", "ControlSet002: secondary_ide_channel",
                "ControlSet002: gendisk"}));
  // Windows 7 on IDE needs no database entries: Plug and Play finds the controller.
  EXPECT_TRUE(checkWindows(test::fixtureFacts("win7"), input("ide")).missingCriticalDevices.empty());
}

TEST(WindowsCheckTest, NicModelAnInBoxInfNames) {
  using Ids = std::optional<std::set<std::string>>;
  const std::set<std::string> all{"VEN_8086&DEV_100E", "VEN_8086&DEV_10D3", "VEN_10EC&DEV_8139"};
  struct Case {
    std::string chosen;
    WindowsFamily family;
    Ids ids;
    std::string model;
  };
  const std::vector<Case> cases{
      {"e1000", WindowsFamily::kWindows8Up, all, "e1000"},
      {"e1000", WindowsFamily::kWindows8Up, std::set<std::string>{"VEN_8086&DEV_10D3"}, "e1000e"},
      {"e1000", WindowsFamily::kXp2003, std::set<std::string>{"VEN_10EC&DEV_8139"}, "rtl8139"},
      {"e1000", WindowsFamily::kWindows8Up, std::nullopt, "e1000"},
      // Without the INFs, XP and 2003 get the model they are known to drive.
      {"e1000", WindowsFamily::kXp2003, std::nullopt, "rtl8139"},
      {"e1000", WindowsFamily::kVista7, std::set<std::string>{}, "e1000"},
      {"virtio", WindowsFamily::kWindows8Up, std::set<std::string>{"VEN_8086&DEV_10D3"}, "virtio"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseWindowsNicModel(c.chosen, c.family, c.ids), c.model) << c.chosen;
  }
}

TEST(WindowsCheckTest, ReadsPciIdsFromAnsiAndUnicodeInfs) {
  const std::string ansi =
      "[Intel.NTamd64.10.0]\n%E10D3.DeviceDesc% = E10D3.ndi, PCI\\VEN_8086&DEV_10D3\n"
      "; PCI\\VEN_8086&DEV_10 (cut short), pci\\ven_10ec&dev_8139&subsys_1\n"
      "PCI\\VEN_80G6&DEV_1000\n";
  std::string unicode = "\xff\xfe";
  for (char c : std::string("%E100E% = E100E.ndi, PCI\\VEN_8086&DEV_100E\r\n")) {
    unicode += c;
    unicode += '\0';
  }
  EXPECT_EQ(infPciIds({ansi}), (std::set<std::string>{"VEN_8086&DEV_10D3", "VEN_10EC&DEV_8139"}));
  EXPECT_EQ(infPciIds({unicode, ansi.substr(0, 20)}), std::set<std::string>{"VEN_8086&DEV_100E"});

  // A guest whose INFs lack e1000 but have e1000e gets e1000e, and the reason says why.
  WindowsCheckInput in = input("sata");
  in.infPciIds = infPciIds({ansi});
  const WindowsCheck check = checkWindows(test::fixtureFacts("win10"), in);
  EXPECT_EQ(check.nicModel, "e1000e");
  EXPECT_EQ(check.nicReason, "the guest's INF files name no VEN_8086&DEV_100E (e1000)");
  in.infPciIds = std::set<std::string>{};
  const WindowsCheck none = checkWindows(test::fixtureFacts("win10"), in);
  EXPECT_EQ(none.nicModel, "e1000");
  EXPECT_EQ(warnings(none).at(0).rfind("No INF file in the guest names the e1000 NIC", 0), 0u);
}

TEST(WindowsCheckTest, WarningsSayWhatToDo) {
  WindowsCheckInput in = input("sata");
  in.drivesComingOver = std::set<char>{'C'};
  const WindowsCheck win10 = checkWindows(test::fixtureFacts("win10"), in);
  EXPECT_EQ(warnings(win10),
            (std::vector<std::string>{
                "The adapter Ethernet0 {11111111-2222-4333-8444-555555555555} has a static "
                "address: 192.168.10.20, 192.168.10.21 mask 255.255.255.0, 255.255.255.0, "
                "gateway 192.168.10.1, DNS 192.168.10.2, 192.168.10.3",
                "BitLocker is configured by group policy in the guest",
                "The paging file is on drive D:, which does not come over"}));
  for (const GuestFinding& f : win10.findings) {
    EXPECT_FALSE(f.consequence.empty()) << f.what;
    EXPECT_FALSE(f.fix.empty()) << f.what;
  }
  // D: coming over, or not known: no paging file warning.
  in.drivesComingOver = std::set<char>{'C', 'D'};
  EXPECT_EQ(warnings(checkWindows(test::fixtureFacts("win10"), in)).size(), 2u);
  in.drivesComingOver.reset();
  EXPECT_EQ(warnings(checkWindows(test::fixtureFacts("win10"), in)).size(), 2u);

  const WindowsCheck server = checkWindows(test::fixtureFacts("server2019"), input("sata"));
  EXPECT_EQ(warnings(server),
            std::vector<std::string>{
                "VMware Tools are installed (VMTools, vmci, SOFTWARE\\VMware, Inc.\\VMware Tools)"});
}

// What only the file systems tell: a bus driver whose file is gone blocks (no --fix-guest
// brings it back), BitLocker warns, and a hibernated volume warns, or, when --fix-guest has
// a change to make on it, blocks ahead of the disk finding, which is then not fixed.
TEST(WindowsCheckTest, FileSystemFacts) {
  const WindowsFacts win10 = test::fixtureFacts("win10");
  WindowsCheckInput in = input("sata");
  in.driverFiles = std::set<std::string>{"atapi.sys"};
  WindowsCheck c = checkWindows(win10, in);
  ASSERT_NE(blocker(c), nullptr);
  EXPECT_EQ(blocker(c)->consequence, "Windows will stop with INACCESSIBLE_BOOT_DEVICE");
  EXPECT_NE(blocker(c)->what.find("storahci"), std::string::npos) << blocker(c)->what;
  EXPECT_FALSE(blocker(c)->fixed);
  in.driverFiles = std::set<std::string>{"storahci.sys"};
  EXPECT_EQ(blocker(checkWindows(win10, in)), nullptr);
  in.driverFiles.reset();  // not listed: nothing said
  EXPECT_EQ(blocker(checkWindows(win10, in)), nullptr);

  const std::size_t before = warnings(checkWindows(win10, in)).size();
  in.bitLockerVolumes = {"/dev/sdb1"};
  in.hibernatedVolumes = {"/dev/sda2"};
  c = checkWindows(win10, in);
  EXPECT_EQ(blocker(c), nullptr);
  EXPECT_EQ(warnings(c).size(), before + 2);

  // Nothing to change on a ready guest: --fix-guest does not refuse it.
  in.fixGuest = true;
  EXPECT_EQ(blocker(checkWindows(win10, in)), nullptr);

  WindowsCheckInput server = input("sata", true);
  server.hibernatedVolumes = {"/dev/sda2"};
  c = checkWindows(test::fixtureFacts("server2019"), server);
  ASSERT_GE(c.findings.size(), 2u);
  EXPECT_EQ(c.findings[0].level, FindingLevel::kBlocker);
  EXPECT_NE(c.findings[0].what.find("hibernated"), std::string::npos) << c.findings[0].what;
  EXPECT_FALSE(c.findings[1].fixed);
  server.hibernatedVolumes.clear();
  EXPECT_TRUE(blocker(checkWindows(test::fixtureFacts("server2019"), server))->fixed);
}

}  // namespace
}  // namespace tarvolin
