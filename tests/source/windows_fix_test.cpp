// The --fix-guest plan for Windows applied as hivexregedit would in the fix launch: merged
// into a copy of each fixture SYSTEM hive, read back with hivexget and the reader, and
// undone to the original.
#include "guest/windows_fix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/windows_check.hpp"
#include "host/process.hpp"
#include "support/hive_fixture.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace {

// Turns a whole hive into text from its root key down, so that two hives can be compared by keys
// and values. Comparing the files' bytes would be too strict, since a merge and its undo may leave
// a different layout behind.
std::string exportHive(const std::string& path) {
  const CommandResult r =
      runCommand({"hivexregedit", "--export", "--prefix", kSystemHivePrefix, path, "\\"});
  EXPECT_TRUE(r.ok()) << r.stderrText;
  return r.stdoutText;
}

// The facts and the check describe the hive before the merge. Both paths lie in the caller's
// TempDir, which must outlive their use.
struct Fixed {
  WindowsFacts facts;
  WindowsCheck check;
  std::string original;  // the fixture hive, unchanged
  std::string changed;   // a copy with the plan merged
};

// The plan is made from the original hive, and only then is a copy taken and merged into, so one
// run leaves both states side by side. The file names follow from the variant; the XP test relies
// on that to find the SOFTWARE hive again.
Fixed applyFix(const test::TempDir& dir, const std::string& variant, const std::string& bus) {
  Fixed f;
  f.original = test::fixtureHive(dir.path(), variant + "-system");
  const std::string software = test::fixtureHive(dir.path(), variant + "-software");
  f.facts = readWindowsFactsFromFiles(f.original, software);
  WindowsCheckInput in;
  in.diskBus = bus;
  in.nicModel = "e1000";
  in.fixGuest = true;
  f.check = checkWindows(f.facts, in);
  f.changed = dir.file(variant + "-fixed.hiv");
  test::writeFile(f.changed, test::readFile(f.original));
  EXPECT_EQ(test::mergeIntoHive(f.changed, windowsFixRegText(f.check.fix), kSystemHivePrefix), "");
  return f;
}

// An empty list means the whole plan is found in the hive. A hive that can't be opened gives a
// non-empty list, so it can't pass for a verified one.
std::vector<std::string> verify(const std::string& hivePath, const WindowsFixPlan& plan) {
  HiveOpenResult r = RegistryHive::open(hivePath);
  EXPECT_EQ(r.status, HiveStatus::kRead);
  return r.hive ? verifyWindowsFix(*r.hive, plan) : std::vector<std::string>{"unreadable"};
}

TEST(WindowsFixTest, BusDriverBootStartInEverySetAfterTheMerge) {
  struct Case {
    std::string variant, bus;
    std::vector<std::string> drivers;
    std::size_t edits;
  };
  // The 4 edits of server2019 are two for each of its two sets: Start goes from 3 to 0, and
  // StartOverride is deleted.
  const std::vector<Case> cases{
      {"server2019", "sata", {"storahci"}, 4},
      {"win7", "ide", {"intelide", "atapi"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    test::TempDir dir;
    const Fixed f = applyFix(dir, c.variant, c.bus);
    EXPECT_EQ(f.check.fix.edits.size(), c.edits);
    // The unfixed hive must produce complaints; otherwise the empty list expected on the next line
    // would prove nothing.
    EXPECT_FALSE(verify(f.original, f.check.fix).empty());
    EXPECT_EQ(verify(f.changed, f.check.fix), std::vector<std::string>{});
    for (const std::string set : {"ControlSet001", "ControlSet002"}) {
      for (const std::string& d : c.drivers) {
        const std::string key = "\\" + set + "\\Services\\" + d;
        EXPECT_EQ(test::hivexget(f.changed, key, "Start"), "0\n") << key;
        // The key itself must be gone, not just emptied: `hivexget` then fails, and the helper's
        // answer begins with "error: ". Searching backwards from position 0 makes `rfind` a prefix
        // test.
        EXPECT_EQ(test::hivexget(f.changed, key + "\\StartOverride").rfind("error: ", 0), 0u)
            << key;
        // The other values of the service stay.
        EXPECT_EQ(test::hivexget(f.changed, key, "Type"), "1\n") << key;
      }
    }
    // Read again, the guest has nothing left to fix.
    const WindowsFacts after = readWindowsFactsFromFiles(f.changed, "");
    // The bus has to be the one the fix was made for, because it decides which drivers must be
    // boot start.
    WindowsCheckInput in;
    in.diskBus = c.bus;
    in.nicModel = "e1000";
    EXPECT_EQ(checkWindows(after, in).notBootStart, std::vector<std::string>{});
  }
}

TEST(WindowsFixTest, XpGetsTheIdeDatabaseEntriesAndTheMissingService) {
  test::TempDir dir;
  const Fixed f = applyFix(dir, "xp", "ide");
  EXPECT_EQ(verify(f.changed, f.check.fix), std::vector<std::string>{});
  for (const std::string set : {"ControlSet001", "ControlSet002"}) {
    const std::string db = "\\" + set + "\\Control\\CriticalDeviceDatabase\\";
    // The '#' stands where the hardware ID has a backslash, which would separate two key levels in
    // the registry.
    EXPECT_EQ(test::hivexget(f.changed, db + "pci#ven_8086&dev_7010", "Service"), "intelide\n");
    EXPECT_EQ(test::hivexget(f.changed, db + "primary_ide_channel", "Service"), "atapi\n");
    EXPECT_EQ(test::hivexget(f.changed, db + "pci#ven_8086&dev_7010", "ClassGUID"),
              "{4D36E96A-E325-11CE-BFC1-08002BE10318}\n");
    // The fixture's own entry stays.
    EXPECT_EQ(test::hivexget(f.changed, db + "pci#ven_1000&dev_0030", "Service"), "symmpi\n");
  }
  // The second set has no intelide service in the fixture, so the fix must create it whole: Start
  // alone would not tell Windows which file to load, hence the ImagePath.
  EXPECT_EQ(test::hivexget(f.changed, "\\ControlSet002\\Services\\intelide", "Start"), "0\n");
  EXPECT_EQ(test::hivexget(f.changed, "\\ControlSet002\\Services\\intelide", "ImagePath"),
            "System32\\DRIVERS\\intelide.sys\n");
  const WindowsFacts after = readWindowsFactsFromFiles(f.changed, dir.file("xp-software.hiv"));
  WindowsCheckInput in;
  in.diskBus = "ide";
  in.nicModel = "rtl8139";
  const WindowsCheck again = checkWindows(after, in);
  EXPECT_TRUE(again.notBootStart.empty());
  EXPECT_TRUE(again.missingCriticalDevices.empty());
  EXPECT_TRUE(again.fix.empty());
}

TEST(WindowsFixTest, UndoRestoresTheOriginalHive) {
  for (const auto& [variant, bus] : std::vector<std::pair<std::string, std::string>>{
           {"server2019", "sata"}, {"win7", "ide"}, {"xp", "ide"}}) {
    SCOPED_TRACE(variant);
    test::TempDir dir;
    const Fixed f = applyFix(dir, variant, bus);
    // If the fix had changed nothing, the comparison after the undo would hold trivially, so a
    // difference is required first.
    ASSERT_NE(exportHive(f.changed), exportHive(f.original));
    // The undo text comes from the same plan and goes into the already changed hive. For xp it
    // must also remove the keys the fix created, or the exports would differ.
    ASSERT_EQ(test::mergeIntoHive(f.changed, windowsUndoRegText(f.check.fix), kSystemHivePrefix),
              "");
    EXPECT_EQ(exportHive(f.changed), exportHive(f.original));
  }
}

TEST(WindowsFixTest, EachChangeSaysHowToUndoIt) {
  test::TempDir dir;
  const Fixed f = applyFix(dir, "server2019", "sata");
  std::vector<std::pair<std::string, std::string>> listed;
  for (const RegistryEdit& e : f.check.fix.edits) listed.push_back({e.what, e.undo});
  // Once merged, the hive no longer holds the old values, so the undo text must carry them itself:
  // 3 for Start, and "0 = 3" for the deleted key.
  EXPECT_EQ(listed[0], (std::pair<std::string, std::string>{
                           "ControlSet001\\Services\\storahci: Start 3 -> 0", "set Start back to 3"}));
  EXPECT_EQ(listed[1], (std::pair<std::string, std::string>{
                           "ControlSet001\\Services\\storahci\\StartOverride: deleted (it held 0 = 3)",
                           "create ControlSet001\\Services\\storahci\\StartOverride again with 0 = 3"}));
  const std::string reg = windowsFixRegText(f.check.fix);
  // Only the beginning of the text is pinned down, up to the end of the first edit. Its
  // description is repeated as a ';' comment above the key.
  EXPECT_EQ(reg.rfind("Windows Registry Editor Version 5.00\n\n"
            "; ControlSet001\\Services\\storahci: Start 3 -> 0\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\storahci]\n"
            "\"Start\"=dword:00000000\n\n",
                      0),
            0u)
      << reg;
}

TEST(WindowsFixTest, NothingToDoWhenTheDriverIsBootStart) {
  test::TempDir dir;
  // Here storahci already has Start 0 and no StartOverride. The text of the empty plan is merged
  // all the same, so `hivexregedit` must accept it and leave the hive's content alone.
  const Fixed f = applyFix(dir, "win10", "sata");
  EXPECT_TRUE(f.check.fix.empty());
  EXPECT_EQ(exportHive(f.changed), exportHive(f.original));
}

TEST(WindowsFixTest, RendersValuesForRegFiles) {
  // A dword is written as a number, in eight hex digits with the highest first, not as its
  // little-endian bytes.
  EXPECT_EQ(regValueText(registryDwordValue("Start", 0x1234abcd)), "dword:1234abcd");
  // An expandable string is written as its UTF-16LE bytes with a two-byte terminator: "ab" becomes
  // 61,00,62,00 and then 00,00.
  EXPECT_EQ(regValueText(registryStringValue("S", "ab", RegistryType::kExpandString)),
            "hex(2):61,00,62,00,00,00");
  RegistryValue big;
  big.type = static_cast<std::uint32_t>(RegistryType::kDwordBigEndian);
  // The length is given because the literal starts with a NUL and would otherwise make an empty
  // string. The bytes are written in stored order, so they come out as 00,00,00,01.
  big.data = std::string("\0\0\0\1", 4);
  EXPECT_EQ(regValueText(big), "hex(5):00,00,00,01");
}

}  // namespace
}  // namespace tarvolin
