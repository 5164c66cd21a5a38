// The C-locale text helpers, above all the three ways of cutting a text into lines.
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvolin {
namespace test {
namespace {

using Lines = std::vector<std::string>;

// One input, what each splitter makes of it. A mix-up of two of them changes a row.
TEST(SplitLinesTest, EachBehaviourOnTheSameInputs) {
  // Keeping empties gives one item more than there are line feeds, so even "" yields one. The
  // second splitter drops a single empty item at the end: "a\n\n" still keeps one. The third cuts
  // white space from the right of each line and drops those left empty, which is why " a \t"
  // becomes " a" and a CR before the LF vanishes.
  const struct {
    const char* name;
    std::string text;
    Lines keepEmpty;
    Lines noTrailingEmpty;
    Lines nonEmpty;
  } rows[] = {
      {"empty", "", {""}, {}, {}},
      {"no line feed", "a", {"a"}, {"a"}, {"a"}},
      {"trailing LF", "a\n", {"a", ""}, {"a"}, {"a"}},
      {"two trailing LFs", "a\n\n", {"a", "", ""}, {"a", ""}, {"a"}},
      {"lone LF", "\n", {"", ""}, {""}, {}},
      {"interior empty line", "a\n\nb", {"a", "", "b"}, {"a", "", "b"}, {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a\r", "b\r", ""}, {"a\r", "b\r"}, {"a", "b"}},
      {"CR only line", "a\r\n\r\nb", {"a\r", "\r", "b"}, {"a\r", "\r", "b"}, {"a", "b"}},
      {"padded", " a \t\n  \n b", {" a \t", "  ", " b"}, {" a \t", "  ", " b"}, {" a", " b"}},
      {"lone CR is no line break", "a\rb", {"a\rb"}, {"a\rb"}, {"a\rb"}},
      {"NUL byte kept", std::string("a\0b\n", 4), {std::string("a\0b", 3), ""},
       {std::string("a\0b", 3)}, {std::string("a\0b", 3)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(splitLinesKeepEmpty(row.text), row.keepEmpty);
    EXPECT_EQ(splitLinesNoTrailingEmpty(row.text), row.noTrailingEmpty);
    EXPECT_EQ(nonEmptyLines(row.text), row.nonEmpty);
  }
}

TEST(TextSpaceTest, TheSixCLocaleSpacesOnly) {
  // The failure message prints the character's number, since most of these have no visible form.
  for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(isSpace(c)) << int(c);
  // Not in the C locale: NUL, other controls, NBSP and NEL bytes of Latin-1.
  for (char c : std::string("\0\x1f\x7f\xa0\x85x", 6)) EXPECT_FALSE(isSpace(c)) << int(c);

  // White space inside the text stays, as in "a b", and the byte 0xa0 is not cut from either end.
  const std::pair<std::string, std::string> trims[] = {
      {"", ""}, {" \t\n\v\f\r", ""}, {" a b ", "a b"}, {"\r\nkey\r\n", "key"},
      {"\xa0x\xa0", "\xa0x\xa0"}, {"a", "a"}};
  for (const auto& t : trims) EXPECT_EQ(trim(t.first), t.second) << t.first;
  // The leading space stays: this trims one side.
  EXPECT_EQ(trimRight(" a \r\n"), " a");
  EXPECT_EQ(trimRight(" \t"), "");
  EXPECT_EQ(withoutLineEnds("error\r\n\n"), "error");
  EXPECT_EQ(withoutLineEnds("a\nb \n"), "a\nb ");  // only CRs and LFs, only at the end
  EXPECT_EQ(withoutLineEnds("\n"), "");
}

TEST(TextCaseTest, OnlyAsciiLettersChange) {
  // The characters @ [ ` { sit directly before A, after Z, before a and after z in ASCII, so a
  // range that is one too wide fails here. The last two bytes are an accented letter in UTF-8 and
  // must come through unchanged.
  EXPECT_EQ(toLower("AbZ-09@[`{\xc3\x89"), "abz-09@[`{\xc3\x89");
  EXPECT_EQ(toUpper("aBz-09@[`{\xc3\xa9"), "ABZ-09@[`{\xc3\xa9");
}

TEST(TextAffixTest, StartsAndEndsByteForByte) {
  // An empty affix matches both ends, and an affix longer than the text, "ethernet" against "eth",
  // matches neither. Case counts.
  const struct {
    const char* s;
    const char* affix;
    bool starts;
    bool ends;
  } rows[] = {{"ethernet0", "ethernet", true, false}, {"a.vmdk", ".vmdk", false, true},
              {"x", "", true, true},                  {"eth", "ethernet", false, false},
              {"Ethernet0", "ethernet", false, false}, {"a.VMDK", ".vmdk", false, false},
              {"abab", "ab", true, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(startsWith(row.s, row.affix), row.starts) << row.s << " " << row.affix;
    EXPECT_EQ(endsWith(row.s, row.affix), row.ends) << row.s << " " << row.affix;
  }
}

TEST(EndsWithLowerTest, LowersOnlyTheTail) {
  EXPECT_TRUE(endsWithLower("WEB01.VMX", ".vmx"));
  EXPECT_TRUE(endsWithLower(".vmx", ".vmx"));
  // The text is shorter than the suffix, so there is no full tail to compare.
  EXPECT_FALSE(endsWithLower("vmx", ".vmx"));
  EXPECT_FALSE(endsWithLower("web01.vmxf", ".vmx"));
  EXPECT_FALSE(endsWithLower("web01.vmx.bak", ".vmx"));
  EXPECT_FALSE(endsWithLower("web01.vmx", ".VMX"));  // the suffix is not lowered
  // Bytes before the tail play no part, even outside ASCII.
  EXPECT_TRUE(endsWithLower("\xc3\xa9.Vmdk", ".vmdk"));
}

TEST(TextPathTest, BaseDirAndTrailingSlash) {
  // "/top" has the directory "", the same as a bare file name, so a caller cannot tell the root
  // from no directory by dirName(). "dir/" has an empty base name.
  const struct {
    const char* path;
    const char* base;
    const char* dir;
  } rows[] = {{"/EFI/ubuntu/shimx64.efi", "shimx64.efi", "/EFI/ubuntu"},
              {"disk.vmdk", "disk.vmdk", ""},
              {"/top", "top", ""},
              {"dir/", "", "dir"},
              {"", "", ""}};
  for (const auto& row : rows) {
    EXPECT_EQ(baseName(row.path), row.base) << row.path;
    EXPECT_EQ(dirName(row.path), row.dir) << row.path;
  }
}

TEST(StripTrailingSlashTest, RemovesOneSlashOnly) {
  // "/data//" loses one slash and keeps the other. "/" stays whole, since removing its slash would
  // turn the root into an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"/vms/web01/", "/vms/web01"}, {"/data//", "/data/"}, {"/", "/"},
      {"", ""},                      {"a", "a"},            {"rel/", "rel"}};
  for (const auto& c : cases) EXPECT_EQ(stripTrailingSlash(c.first), c.second) << c.first;
}

TEST(JoinSpaceTest, KeepsEmptyItems) {
  EXPECT_EQ(joinSpace({}), "");
  EXPECT_EQ(joinSpace({"a"}), "a");
  // The empty item still gets its separators, hence two spaces after a. An item's own space is not
  // quoted, so the result cannot be split back into the same items.
  EXPECT_EQ(joinSpace({"a", "", "b c"}), "a  b c");
  EXPECT_EQ(joinComma({}), "");
  EXPECT_EQ(joinComma({"storahci"}), "storahci");
  EXPECT_EQ(joinComma({"intelide", "atapi"}), "intelide, atapi");
}

TEST(TextWordsTest, WordsAndUnquote) {
  EXPECT_EQ(words(""), Lines{});
  EXPECT_EQ(words(" \t\v\f\r\n"), Lines{});
  // A run of white space counts as one separator, and the trailing CR leaves no empty word.
  EXPECT_EQ(words("UUID=x\t/ ext4  defaults\r"), (Lines{"UUID=x", "/", "ext4", "defaults"}));
  EXPECT_EQ(words("\"a b\""), (Lines{"\"a", "b\""}));  // no quoting

  // Outer white space goes first, then one pair of equal quotes. Quotes that differ stay, and so
  // does a single quote character, which is no pair; "\"a\"b\"" loses its outer pair and keeps the
  // inner quote.
  const std::pair<const char*, const char*> quoted[] = {
      {" \"ens33\" ", "ens33"}, {"'eth0'", "eth0"}, {"\"mixed'", "\"mixed'"},
      {"\"", "\""},             {"\"\"", ""},       {"plain", "plain"}, {"\"a\"b\"", "a\"b"}};
  for (const auto& q : quoted) EXPECT_EQ(unquote(q.first), q.second) << q.first;
}

// guestfish prints "true\n" or "false\n" (is-dir, is-file, exists; remote or script) and
// nothing when the command fails.
TEST(AnswersTrueTest, GuestfishBooleans) {
  // The answer counts as true when the text, after leading white space and ignoring case, begins
  // with "true". So "truex" passes, while "x true" and "false\ntrue\n" fail because something else
  // comes first.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},      {"true\n", true},  {"  TRUE\r\n", true}, {"True", true},
      {"\n\ntrue\n", true}, {"truex", true},  {"false", false},     {"false\n", false},
      {"", false},          {" \r\n", false}, {"tru", false},       {"yes", false},
      {"x true", false},    {"\ttrue", true}, {"true\r", true},     {"false\ntrue\n", false},
      {"1", false},
  };
  for (const auto& c : cases) {
    // The trace shows the input when a row fails, as the two compared booleans would not tell
    // which one it was.
    SCOPED_TRACE("answer: " + c.first);
    EXPECT_EQ(answersTrue(c.first), c.second);
  }
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
