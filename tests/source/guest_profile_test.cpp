// Guest profile rules: OS family, legacy Windows, osinfo mapping, domain names.
#include "vmware/guest_profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace tarvolin {
namespace {

using namespace std::string_literals;

// The rows pin the deciding rule: a lower-case "win" at the very start. "win" alone is enough,
// "wi" is too short, "Windows9-64" fails on its capital letter, and "darwin" holds the letters
// only at its end. Everything else, the empty string and "freebsd12-64" included, is expected as
// "linux", so the table knows no third value.
TEST(GuestProfile, OsFamily) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"windows9-64", "windows"}, {"winxppro", "windows"},      {"winlonghornguest", "windows"},
      {"win", "windows"},         {"Windows9-64", "linux"},     {"longhorn-64", "linux"},
      {"", "linux"},              {"wi", "linux"},              {"other", "linux"},
      {"darwin", "linux"},        {"freebsd12-64", "linux"},    {"otherlinux-64", "linux"},
  };
  // The identifier is streamed into the message and EXPECT lets the loop go on, so one run names
  // every row that fails.
  for (const auto& c : cases) EXPECT_EQ(osFamily(c.first), c.second) << c.first;
}

// The rows mark both sides of the boundary: "windows7-64" and "windows7srv-64" still count as
// legacy, the windows8 identifiers and later ones do not. "winntguest" is legacy while the bare
// "winnt" is not, and "WINXPPRO" shows that case matters.
TEST(GuestProfile, LegacyWindows) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"winxppro", true},          {"winxphome", true},     {"windowsxp", true},
      {"winnetenterprise", true},  {"win2000serv", true},   {"winntguest", true},
      {"winvista", true},          {"winvista-64", true},   {"winlonghorn", true},
      {"windows7srv-64", true},    {"windows7-64", true},   {"winnt", false},
      {"windows8-64", false},      {"windows8srv-64", false}, {"windows9-64", false},
      {"windows11-64", false},     {"windows2019srv-64", false}, {"", false},
      {"WINXPPRO", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLegacyWindows(c.first), c.second) << c.first;
}

// Guest identifiers and the rows they must reach; the order of the
// rows matters where one identifier holds several of the substrings.
const std::vector<std::pair<std::string, std::string>>& osinfoCases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and two tests share the same rows. An example of overlap: "windows2019srvnext-64" also
  // contains "windows2019srv", yet must give win2k22 and not win2k19. In the same way
  // "windows9srv-64" must give win2k16 although it begins like "windows9". Identifiers that no
  // specific rule takes, such as "winnt" or the empty string, end at win10.
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"windows11-64", "win11"},
      {"windows2019srvnext-64", "win2k22"},
      {"windows2022srvnext-64", "win2k22"},
      {"windows2025srv-64", "win2k22"},
      {"windows2019srv-64", "win2k19"},
      {"windows9srv-64", "win2k16"},
      {"windows2016srv-64", "win2k16"},
      {"windows8srv-64", "win2k12r2"},
      {"windows2012srv-64", "win2k12r2"},
      {"winserver2008enterprise-64", "win2k8r2"},
      {"winlonghorn-64", "win2k8r2"},
      {"windows7srv-64", "win2k8r2"},
      {"windows9-64", "win10"},
      {"windows9_64", "win10"},
      {"windows10-64", "win10"},
      {"windows8-64", "win8"},
      {"windows7-64", "win7"},
      {"windows7", "win7"},
      {"winvista-64", "winvista"},
      {"winnetenterprise-64", "win2k3"},
      {"winnetstandard", "win2k3"},
      {"win2000serv", "win2k"},
      {"winntguest", "winnt4.0"},
      {"winxphome", "winxp"},
      {"winxppro-64", "winxp"},
      {"windows9", "win10"},
      {"winnt", "win10"},
      {"", "win10"},
  };
  return cases;
}

// A row added to osinfoCases() is checked twice: here for its exact value, and in the next test
// for being listed by the installed database.
TEST(GuestProfile, WindowsOsinfo) {
  for (const auto& c : osinfoCases()) EXPECT_EQ(mapWindowsOsinfo(c.first), c.second) << c.first;
}

// virt-install refuses a name the osinfo database does not list, even with
// require=off, so every value the mapping gives must be a known short-id.
TEST(GuestProfile, OsinfoValuesAreKnownToTheDatabase) {
  const std::string dbDir = "/usr/share/osinfo/os";
  // With an error_code the directory check returns false where it would otherwise throw, so a host
  // without the database skips the test and does not fail it.
  std::error_code ec;
  if (!std::filesystem::is_directory(dbDir, ec)) GTEST_SKIP() << "no osinfo database at " << dbDir;
  std::set<std::string> known;
  // If the walk cannot be started, the error goes to ec and the loop body never runs; the check
  // for an empty set further down then reports it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dbDir, ec)) {
    if (entry.path().extension() != ".xml") continue;
    const std::string xml = test::readFile(entry.path().string());
    const std::string open = "<short-id>";
    // A plain text search is enough here, without an XML parser. In "<short-id>win10</short-id>"
    // the opening tag is 10 characters, so the value begins at 10, the next "<" is at 15, and
    // "win10" is stored. The search then resumes one character after the last hit, which picks up
    // files with several short-ids.
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
      size_t begin = at + open.size();
      size_t end = xml.find('<', begin);
      // A tag at the end of a file with no "<" after it has no complete value and adds nothing.
      if (end != std::string::npos) known.insert(xml.substr(begin, end - begin));
    }
  }
  // Stops here if no short-id was found at all; otherwise each row below would fail with a message
  // that blames the mapping.
  ASSERT_FALSE(known.empty());
  for (const auto& c : osinfoCases()) {
    const std::string id = mapWindowsOsinfo(c.first);
    EXPECT_TRUE(known.count(id)) << id << " (from " << c.first << ") is not in the osinfo database";
  }
}

// Letters, digits and the characters ". _ + -" are accepted, with "-" barred from the first place.
// "." and ".." are refused only as whole names, since they mean directories in a path; "..." and
// "..a" pass. The s suffix on "a\0b" keeps the zero byte and the "b" in the string. Without it the
// literal would end at the zero byte and test the valid name "a".
TEST(GuestProfile, DomainNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"web01", true},        {"web01-migrated", true}, {"db.prod_2+x", true}, {"x-", true},
      {".", false},           {"..", false},            {"9", true},           {"AZaz09", true},
      {"...", true},          {"..a", true},
      {"+x", true},           {"_x", true},             {".-", true},
      // A leading "-" would reach virsh and virt-install as an option.
      {"-x", false},          {"-", false},             {"--help", false},     {"-c", false},
      {"", false},            {"web 01", false},        {"web/01", false},     {"a:b", false},
      {"a#b", false},         {"caf\xc3\xa9", false},   {"tab\t", false},      {"line\n", false},
      {"a\0b"s, false},       {"\x7f", false},          {"a,b", false},        {"a@b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidDomainName(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace tarvolin
