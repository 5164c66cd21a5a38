// The hive reader over hives made here (the generated empty one, filled by hivexregedit),
// broken files, and its limits.
#include "guest/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/hive_fixture.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace {

constexpr const char kSystem[] = "HKEY_LOCAL_MACHINE\\SYSTEM";

std::unique_ptr<RegistryHive> openOk(const std::string& path, const RegistryLimits& limits = {}) {
  HiveOpenResult r = RegistryHive::open(path, limits);
  EXPECT_EQ(r.status, HiveStatus::kRead) << path;
  return std::move(r.hive);
}

// One key of each value type the facts read, and a REG_DWORD where a string is expected.
const char kValues[] =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\Types\\Inner]\n"
    "@=\"default\"\n"
    "\"Sz\"=\"plain text\"\n"
    "\"Expand\"=str(2):\"%SystemRoot%\\\\System32\"\n"
    // "a", "bc", an empty string in between (dropped), then the terminating empty one.
    "\"Multi\"=hex(7):61,00,00,00,00,00,62,00,63,00,00,00,00,00\n"
    "\"Dword\"=dword:0000002a\n"
    "\"Binary\"=hex:01,02,03\n"
    "\"Big\"=hex(5):00,00,01,00\n"
    "\n";

TEST(RegistryTest, GeneratedEmptyHiveOpens) {
  test::TempDir dir;
  test::writeFile(dir.file("empty"), test::emptyHive());
  auto hive = openOk(dir.file("empty"));
  ASSERT_TRUE(hive);
  EXPECT_EQ(hive->subkeys(hive->root()), std::vector<std::string>{});
  EXPECT_EQ(hive->valueNames(hive->root()), std::vector<std::string>{});
  ASSERT_TRUE(hive->find(""));
  EXPECT_EQ(hive->find("")->node, hive->root().node);
  EXPECT_FALSE(hive->find("Select"));
}

TEST(RegistryTest, ReadsEachValueType) {
  test::TempDir dir;
  ASSERT_EQ(test::makeHive(dir.file("h"), kValues, kSystem), "");
  auto hive = openOk(dir.file("h"));
  ASSERT_TRUE(hive);
  // Windows compares key and value names without case.
  const std::optional<RegistryKey> k = hive->find("types\\INNER");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->depth, 2u);
  EXPECT_EQ(hive->string(*k, ""), "default");
  EXPECT_EQ(hive->string(*k, "sz"), "plain text");
  EXPECT_EQ(hive->string(*k, "Expand"), "%SystemRoot%\\System32");
  EXPECT_EQ(hive->strings(*k, "Multi"), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(hive->strings(*k, "Sz"), std::vector<std::string>{"plain text"});
  EXPECT_EQ(hive->dword(*k, "Dword"), 42u);
  EXPECT_EQ(hive->dword(*k, "Big"), 256u);
  EXPECT_EQ(hive->value(*k, "Binary")->data, std::string("\x01\x02\x03"));
  // The wrong type or a missing name is no answer, not a default.
  EXPECT_EQ(hive->dword(*k, "Sz"), std::nullopt);
  EXPECT_EQ(hive->string(*k, "Dword"), std::nullopt);
  EXPECT_EQ(hive->dword(*k, "Absent"), std::nullopt);
  EXPECT_FALSE(hive->find("Types\\Inner\\Deeper"));
}

TEST(RegistryTest, RefusesWhatIsNoHive) {
  test::TempDir dir;
  const std::string good = test::emptyHive();
  std::string badSum = good;
  badSum[0x30] = 'x';  // inside the checksummed header
  std::string badBin = good;
  badBin.replace(0x1000, 4, "hbix");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty", ""},
      {"magic only", "regf"},
      {"bad checksum", badSum},
      {"bad hbin", badBin},
      {"header only", good.substr(0, 0x1000)},
      {"text", std::string(9000, 'a')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    test::writeFile(dir.file("h"), bytes);
    const HiveOpenResult r = RegistryHive::open(dir.file("h"));
    EXPECT_EQ(r.status, HiveStatus::kUnreadable);
    EXPECT_FALSE(r.hive);
  }
}

TEST(RegistryTest, RefusesLinksOtherFilesAndLargeHives) {
  test::TempDir dir;
  test::writeFile(dir.file("h"), test::emptyHive());
  ASSERT_EQ(symlink(dir.file("h").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(RegistryHive::open(dir.file("link")).status, HiveStatus::kNotAFile);
  EXPECT_EQ(RegistryHive::open(dir.path()).status, HiveStatus::kNotAFile);
  EXPECT_EQ(RegistryHive::open(dir.file("missing")).status, HiveStatus::kNotAFile);
  RegistryLimits small;
  small.maxHiveBytes = 8191;  // the empty hive is 8192 bytes
  EXPECT_EQ(RegistryHive::open(dir.file("h"), small).status, HiveStatus::kTooLarge);
  small.maxHiveBytes = 8192;
  EXPECT_EQ(RegistryHive::open(dir.file("h"), small).status, HiveStatus::kRead);
}

TEST(RegistryTest, StopsAtItsLimits) {
  test::TempDir dir;
  const char reg[] =
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\A\\B\\C\\D]\n\"V\"=dword:00000001\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\Wide\\1]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Wide\\2]\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\Wide\\3]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Wide\\4]\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\Vals]\n\"a\"=dword:00000001\n\"b\"=dword:00000002\n"
      "\"c\"=dword:00000003\n\"long\"=hex:01,02,03,04,05,06,07,08,09\n\n";
  ASSERT_EQ(test::makeHive(dir.file("h"), reg, kSystem), "");
  RegistryLimits limits;
  limits.maxDepth = 3;
  limits.maxChildren = 3;
  limits.maxValues = 4;
  limits.maxValueBytes = 8;
  auto hive = openOk(dir.file("h"), limits);
  ASSERT_TRUE(hive);
  EXPECT_TRUE(hive->find("A\\B\\C"));
  EXPECT_FALSE(hive->find("A\\B\\C\\D"));  // depth 4
  const std::optional<RegistryKey> wide = hive->find("Wide");
  ASSERT_TRUE(wide);
  EXPECT_EQ(hive->subkeys(*wide), std::nullopt);  // 4 children, 3 allowed
  EXPECT_FALSE(hive->child(*wide, "1"));
  const std::optional<RegistryKey> vals = hive->find("Vals");
  ASSERT_TRUE(vals);
  EXPECT_EQ(hive->valueNames(*vals), (std::vector<std::string>{"a", "b", "c", "long"}));
  EXPECT_EQ(hive->dword(*vals, "b"), 2u);
  EXPECT_EQ(hive->value(*vals, "long"), std::nullopt);  // 9 bytes, 8 allowed
  limits.maxValues = 3;
  auto fewer = openOk(dir.file("h"), limits);
  EXPECT_EQ(fewer->valueNames(*fewer->find("Vals")), std::nullopt);
  EXPECT_EQ(fewer->dword(*fewer->find("Vals"), "a"), std::nullopt);
}

TEST(RegistryTest, DecodesUtf16) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string("A\0\xe9\0", 4), "A\xc3\xa9"},
      {std::string("\x3d\xd8\x00\xde", 4), "\xf0\x9f\x98\x80"},  // a surrogate pair
      {std::string("\x3d\xd8" "A\0", 4), "\xef\xbf\xbd" "A"},    // a lone high surrogate
      {std::string("\x00\xdc", 2), "\xef\xbf\xbd"},              // a lone low one
      {std::string("A\0B", 3), "A"},                             // an odd last byte
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf16leToUtf8(in), out);
}

}  // namespace
}  // namespace tarvolin
