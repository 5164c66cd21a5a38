// The VMDK head: extent lines, the virtual size and the one bounded read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vmware/vmdk.hpp"

namespace tarvolin {
namespace {

using Strings = std::vector<std::string>;

struct ExtentCase {
  const char* name;
  std::string text;
  Strings extents;  // "TYPE sectors file offset"
};

// A type written in lower case comes out in upper case, a missing offset becomes 0, and a carriage
// return at the line end is ignored. Quoted file names may hold blanks.
TEST(VmdkExtents, DescriptorLines) {
  const std::vector<ExtentCase> cases = {
      {"split sparse",
       "# Disk DescriptorFile\ncreateType=\"twoGbMaxExtentSparse\"\n\n# Extent description\n"
       "RW 4192256 SPARSE \"d-s001.vmdk\"\nRW 8192 SPARSE \"d-s002.vmdk\"\n",
       {"SPARSE 4192256 d-s001.vmdk 0", "SPARSE 8192 d-s002.vmdk 0"}},
      {"flat with offset, CRLF", "RW 2048 FLAT \"d-flat.vmdk\" 0\r\nRDONLY 10 FLAT \"/abs/x y.vmdk\" 7\r\n",
       {"FLAT 2048 d-flat.vmdk 0", "FLAT 10 /abs/x y.vmdk 7"}},
      {"ESXi vmfs and zero", "RW 20971520 VMFS \"d-flat.vmdk\"\nNOACCESS 100 ZERO\n",
       {"VMFS 20971520 d-flat.vmdk 0", "ZERO 100  0"}},
      {"lower case and blanks", "  rw 8 flat \"a.vmdk\"\n", {"FLAT 8 a.vmdk 0"}},
      {"not extent lines",
       "RW x SPARSE \"a.vmdk\"\nWR 8 SPARSE \"a.vmdk\"\nRW 8 SPARSE \"open\nRW 8 SPARSE\nddb.adapterType = \"lsilogic\"\n",
       {}},
  };
  for (const ExtentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Strings got;
    for (const VmdkExtent& e : parseVmdkExtents(c.text).extents) {
      // A ZERO extent has no file, so its text shows two blanks in a row where the name would be:
      // "ZERO 100  0".
      got.push_back(e.type + " " + std::to_string(e.sectors) + " " + e.fileName + " " + std::to_string(e.offset));
    }
    EXPECT_EQ(got, c.extents);
  }
}

TEST(VmdkExtents, SelfContainedDisksListNone) {
  test::TempDir dir;
  // KDMV and 508 zero bytes fill one 512-byte sector, and a valid extent line follows. It must not
  // be listed, because the file starts as a binary sparse disk.
  test::writeFile(dir.file("sparse.vmdk"), "KDMV" + std::string(508, '\0') + "RW 8 SPARSE \"old.vmdk\"\n");
  EXPECT_TRUE(readVmdkFile(dir.file("sparse.vmdk")).extents.empty());
  // The same line in a file without the KDMV start is listed, so it is the start of the file that
  // makes the difference.
  test::writeFile(dir.file("text.vmdk"), "RW 8 SPARSE \"old.vmdk\"\n");
  EXPECT_EQ(readVmdkFile(dir.file("text.vmdk")).extents.size(), 1u);
  EXPECT_TRUE(readVmdkFile(dir.file("missing.vmdk")).extents.empty());
  // This flag separates a file that could not be read from one that lists no extents, as both give
  // an empty list.
  EXPECT_FALSE(readVmdkFile(dir.file("missing.vmdk")).readable);
}

// A line that begins with an access word, in any case, but cannot be read sets the flag. Other
// descriptor lines, such as the ddb one, do not.
TEST(VmdkExtents, MalformedExtentLinesAreFlagged) {
  EXPECT_FALSE(parseVmdkExtents("RW 8 FLAT \"a.vmdk\" 0\nddb.x = \"1\"\n").malformed);
  for (const char* line : {"RW x SPARSE \"a.vmdk\"", "rdonly 8 SPARSE \"open", "RW 8 SPARSE", "RW 8"}) {
    EXPECT_TRUE(parseVmdkExtents(std::string(line) + "\n").malformed) << line;
  }
}

TEST(VmdkHead, ReadsAtMostTheFirst64KiB) {
  test::TempDir dir;
  // The filler takes up the whole limit, so the extent line starts at the first byte that must not
  // be read.
  test::writeFile(dir.file("big.vmdk"), std::string(kVmdkHeadBytes, '#') + "RW 8 FLAT \"a\"\n");
  const std::optional<std::string> head = readVmdkHead(dir.file("big.vmdk"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size(), kVmdkHeadBytes);
  EXPECT_TRUE(readVmdkFile(dir.file("big.vmdk")).extents.empty());
  EXPECT_FALSE(readVmdkHead(dir.file("missing.vmdk")).has_value());
}

// The result is 52 bytes: the magic, 8 fixed bytes, the sector count at offset 12 and 32 zero
// bytes.
std::string sparseHeader(std::uint64_t sectors) {
  std::string h = "KDMV";
  // The length is given because the literal contains null bytes and would otherwise end after its
  // first character.
  h += std::string("\x01\x00\x00\x00\x03\x00\x00\x00", 8);
  // The count is written with its lowest byte first. For 2097152, which is 0x200000, the loop
  // writes 00 00 20 and then five zero bytes.
  for (int i = 0; i < 8; ++i) h += static_cast<char>((sectors >> (8 * i)) & 0xff);
  return h + std::string(32, '\0');
}

struct SizeCase {
  const char* name;
  std::string head;
  // An empty optional means that no size can be told, which is not the same as a size of zero.
  std::optional<std::uint64_t> want;
};

class VmdkSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(VmdkSizeTest, Reads) { EXPECT_EQ(vmdkVirtualSize(GetParam().head), GetParam().want); }

// Sizes are sectors times 512, so 2097152 sectors make 1073741824 bytes. The count of 0x100000000
// does not fit into 32 bits and would be cut to 0 there. Extents add up whatever their access
// word: 4192256 + 2048 sectors make 2147483648 bytes. A text with neither the KDMV start nor the
// descriptor line has no size, even if it holds a readable extent line.
const SizeCase kSizeCases[] = {
    {"SparseHeader", sparseHeader(2097152), 1073741824ULL},
    {"SparseHeaderAboveFourGiB", sparseHeader(0x100000000ULL), 0x100000000ULL * 512},
    {"TruncatedHeader", "KDMV\x01", std::nullopt},
    {"DescriptorWithTwoExtents",
     "# Disk DescriptorFile\nversion=1\ncreateType=\"twoGbMaxExtentFlat\"\n\n"
     "RW 4192256 FLAT \"a-f001.vmdk\" 0\nRW 2048 FLAT \"a-f002.vmdk\" 0\n",
     (4192256ULL + 2048) * 512},
    {"ReadOnlyAndNoAccessExtentsCount",
     "# Disk DescriptorFile\nRDONLY 100 SPARSE \"x.vmdk\"\nNOACCESS 28 ZERO\n", 128ULL * 512},
    {"DescriptorWithoutExtents", "# Disk DescriptorFile\nversion=1\n", std::nullopt},
    {"DescriptorWithBadCount", "# Disk DescriptorFile\nRW 12x FLAT \"a.vmdk\" 0\n", std::nullopt},
    {"LowerCaseAccessCounts", "# Disk DescriptorFile\nrw 8 flat \"a.vmdk\" 0\n", 8ULL * 512},
    // One parser for the checks and the size: a line it cannot read voids the size.
    {"ExtentWithoutFileName", "# Disk DescriptorFile\nRW 8 SPARSE\nRW 8 FLAT \"a.vmdk\" 0\n",
     std::nullopt},
    {"NotAVmdk", "RW 100 FLAT \"a\" 0\n", std::nullopt},
    {"Empty", "", std::nullopt},
};

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique.
// That is why the names in this table have no blanks, unlike those in the extent table.
INSTANTIATE_TEST_SUITE_P(Cases, VmdkSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin
