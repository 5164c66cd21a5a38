// Tar index of an OVA: archives made by GNU tar in each format, and headers written here to break it.
#include "vmware/ova.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovf_text.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace {

using Strings = std::vector<std::string>;

// Bytes that differ at every offset, so that a wrong offset reads other bytes.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

std::string slice(const std::string& path, std::uint64_t offset, std::uint64_t size) {
  return test::readFile(path).substr(offset, size);
}

Strings names(const TarIndex& index) {
  Strings out;
  for (const TarMember& m : index.members) out.push_back(m.name);
  return out;
}

TEST(TarIndex, ArchivesOfGnuTarInEachFormat) {
  test::TempDir dir;
  const std::string longName(150, 'n');  // past ustar's 100 bytes: pax path, or GNU 'L'
  const std::string folder(60, 'f');     // ustar stores folder/name in prefix and name
  const std::string nested = folder + "/" + std::string(70, 'm') + ".vmdk";
  std::vector<std::pair<std::string, std::string>> files = {
      {"app.ovf", test::ovfWith("")}, {"app.mf", "SHA256(app.ovf)= 00\n"}, {"app-disk1.vmdk", pattern(70000, 1)},
      {"empty.vmdk", ""},             {nested, pattern(513, 2)},             {longName, pattern(1024, 3)},
  };
  ASSERT_EQ(std::system(("mkdir -p '" + dir.file("in/" + folder) + "'").c_str()), 0);
  for (const auto& f : files) test::writeFile(dir.file("in/" + f.first), f.second);
  const struct {
    const char* format;
    bool longNames;
  } formats[] = {{"ustar", false}, {"pax", true}, {"gnu", true}, {"posix", true}};
  for (const auto& format : formats) {
    SCOPED_TRACE(format.format);
    Strings members = {"app.ovf", "app.mf", "app-disk1.vmdk", "empty.vmdk", nested};
    if (format.longNames) members.push_back(longName);
    std::string command = "cd '" + dir.file("in") + "' && tar --format=" + format.format +
                          " --owner=0 --group=0 -cf ../out.ova";
    for (const std::string& m : members) command += " '" + m + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const TarIndex index = indexTar(dir.file("out.ova"));
    EXPECT_EQ(index.problem, "");
    EXPECT_EQ(names(index), members);
    for (const auto& f : files) {
      const TarMember* m = findTarMember(index, f.first);
      if (m == nullptr) continue;
      SCOPED_TRACE(f.first.substr(0, 20));
      EXPECT_EQ(m->size, f.second.size());
      EXPECT_EQ(m->offset % 512, 0u);
      EXPECT_EQ(slice(dir.file("out.ova"), m->offset, m->size), f.second);
    }
  }
  // A folder, a symbolic link and a "./" in front of names.
  ASSERT_EQ(std::system(("cd '" + dir.file("in") + "' && ln -sf app.ovf link.ovf && tar --format=pax -cf ../dot.ova "
                         "./app.ovf ./link.ovf ./" + folder).c_str()),
            0);
  const TarIndex dotted = indexTar(dir.file("dot.ova"));
  EXPECT_EQ(dotted.problem, "");
  EXPECT_EQ(names(dotted), Strings({"app.ovf", nested}));
  EXPECT_EQ(findTarMember(dotted, "missing"), nullptr);
}

// A header block as ustar writes it, with a right checksum unless told otherwise.
std::string header(const std::string& name, std::uint64_t size, char type = '0', bool goodSum = true) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(&h[100], 8, "%07o", 0644);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size & 077777777777ull));
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  std::memcpy(&h[257], "ustar\0" "00", 8);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", goodSum ? sum : sum + 1);
  h[155] = ' ';
  return h;
}

std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

std::string member(const std::string& name, const std::string& data, char type = '0') {
  return header(name, data.size(), type) + padded(data);
}

std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

const std::string kEnd(1024, '\0');

TEST(TarIndex, HeadersWrittenByHand) {
  test::TempDir dir;
  const std::string disk = pattern(1536, 4);
  // GNU's base-256 size: the first byte 0x80, then the number big-endian.
  std::string base256 = header("big.vmdk", 0);
  std::memset(&base256[124], 0, 12);
  base256[124] = static_cast<char>(0x80);
  base256[135] = static_cast<char>(disk.size() & 0xff);
  base256[134] = static_cast<char>(disk.size() >> 8);
  {
    std::memset(&base256[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : base256) sum += c;
    std::snprintf(&base256[148], 8, "%06o", sum);
  }
  const std::string paxSize = paxRecord("size", std::to_string(disk.size())) + paxRecord("path", "renamed.vmdk") +
                              paxRecord("mtime", "1.5");
  const struct {
    const char* name;
    std::string archive;
    Strings members;
    std::string problem;  // a part of it
  } cases[] = {
      {"pax size and path over the header's", member("PaxHeaders/x", paxSize, 'x') + header("x", 0) + padded(disk) + kEnd,
       {"renamed.vmdk"}, ""},
      {"global header skipped", member("g", paxRecord("path", "ignored"), 'g') + member("a.vmdk", disk) + kEnd,
       {"a.vmdk"}, ""},
      {"base-256 size", base256 + padded(disk) + kEnd, {"big.vmdk"}, ""},
      {"no end blocks", member("a.ovf", "x"), {"a.ovf"}, ""},
      {"one end block and junk after it", member("a.ovf", "x") + std::string(512, '\0') + "junk", {"a.ovf"}, ""},
      {"empty archive", kEnd, {}, ""},
      {"empty file", "", {}, ""},
      {"gzip", "\x1f\x8b\x08" + std::string(600, 'z'), {}, "is compressed with gzip, but an OVA is a plain tar archive"},
      {"not a tar", test::ovfWith("") + std::string(600, ' '), {}, "is not a tar archive (its first header's checksum"},
      {"bad checksum later", member("a.ovf", "x") + header("b.vmdk", 10, '0', false) + padded("0123456789"),
       {"a.ovf"}, "(the header at byte 1024): the header's checksum does not match; the archive is damaged"},
      {"member past the end", member("a.ovf", "x") + header("disk.vmdk", 4096) + std::string(1000, 'd'), {"a.ovf"},
       "(the header at byte 1024): its member's 4096 bytes go past the end of the file; the archive is truncated"},
      {"pax size past the end", member("p", paxRecord("size", "99999999999"), 'x') + header("d", 0) + kEnd, {},
       "its member's 99999999999 bytes go past the end"},
      {"cut inside a header", member("a.ovf", "x") + std::string(100, 'h'), {"a.ovf"}, "ends inside a header"},
      {"malformed pax record", member("p", "12 path-abc\n", 'x') + header("d", 0) + kEnd, {}, "a malformed pax header"},
      {"pax length beyond its data", member("p", "99 path=abc\n", 'x') + header("d", 0) + kEnd, {}, "malformed pax"},
      {"pax header too big", member("p", paxRecord("comment", std::string(kTarMaxPaxBytes, 'c')), 'x') + kEnd, {},
       "a pax header of more than 65536 bytes"},
      {"GNU long name too long", member("././@LongLink", std::string(kTarMaxNameBytes + 10, 'n'), 'L') + kEnd, {},
       "a name longer than 4096 bytes"},
      {"a name held twice", member("a.vmdk", "1") + member("./a.vmdk", "2") + kEnd, {"a.vmdk"},
       "holds two members named a.vmdk; export the VM again"},
      {"a member without a name", member("", "1") + kEnd, {}, "a member with an empty or overlong name"},
      {"size field not a number", [] {
         std::string h = header("a", 0);
         std::memcpy(&h[124], "12x45678901", 11);
         std::memset(&h[148], ' ', 8);
         unsigned sum = 0;
         for (unsigned char c : h) sum += c;
         std::snprintf(&h[148], 8, "%06o", sum);
         return h + kEnd;
       }(), {}, "the size field is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(dir.file("t.ova"), c.archive);
    const TarIndex index = indexTar(dir.file("t.ova"));
    EXPECT_EQ(names(index), c.members);
    if (c.problem.empty()) {
      EXPECT_EQ(index.problem, "");
    } else {
      EXPECT_NE(index.problem.find(c.problem), std::string::npos) << index.problem;
      EXPECT_EQ(index.problem.rfind(dir.file("t.ova"), 0), 0u) << index.problem;
    }
    for (const TarMember& m : index.members) {
      if (m.size == disk.size()) {
        EXPECT_EQ(c.archive.substr(m.offset, m.size), disk);
      }
    }
  }
}

TEST(TarIndex, BoundsAndWhatIsNoArchive) {
  test::TempDir dir;
  std::string many;
  for (std::size_t i = 0; i <= kTarMaxMembers; ++i) many += header("f" + std::to_string(i), 0);
  test::writeFile(dir.file("many.ova"), many + kEnd);
  const TarIndex index = indexTar(dir.file("many.ova"));
  EXPECT_EQ(index.members.size(), kTarMaxMembers);
  EXPECT_NE(index.problem.find("has more than 4096 files"), std::string::npos) << index.problem;

  EXPECT_EQ(indexTar(dir.path()).problem, dir.path() + " is not a regular file");
  EXPECT_EQ(indexTar(dir.file("none.ova")).problem, "open " + dir.file("none.ova") + ": No such file or directory");
  // A real OVA compressed as a whole (see data/ovf/ORIGINS.md).
  const std::string gz = test::ovfDataDir() + "/ganeti-ova.ova";
  EXPECT_EQ(indexTar(gz).problem,
            gz + " is compressed with gzip, but an OVA is a plain tar archive: decompress it or export the VM again");
}

TEST(TarIndex, SparseMembersRefused) {
  // A sparse member's data is a map and the non-zero runs: no offset holds the disk.
  test::TempDir dir;
  ASSERT_EQ(std::system(("cd '" + dir.path() + "' && truncate -s 4M disk.vmdk && printf data | "
                         "dd of=disk.vmdk bs=1 seek=3000000 conv=notrunc status=none")
                            .c_str()),
            0);
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && tar --sparse --format=" + format + " -cf s.ova disk.vmdk").c_str()),
              0);
    EXPECT_EQ(indexTar(dir.file("s.ova")).problem,
              dir.file("s.ova") + " stores disk.vmdk sparse (GNU tar --sparse), so its bytes are not in one piece; "
                                  "make the archive again without --sparse or export the VM again");
  }
}

TEST(TarIndex, HeadOfARealOva) {
  // VirtualCenter's OVA cut inside its disk (data/ovf/ORIGINS.md): the descriptor and the
  // manifest are whole, at the offsets GNU tar lists (blocks 0 and 14, data a block on).
  const std::string head = test::ovfDataDir() + "/photon-tty_tiny-head.ova";
  const TarIndex index = indexTar(head);
  ASSERT_EQ(names(index), Strings({"from_out_tty.ovf", "from_out_tty.mf"}));
  EXPECT_EQ(index.members[0].offset, 512u);
  EXPECT_EQ(index.members[0].size, 6520u);
  EXPECT_EQ(index.members[1].offset, 15u * 512);
  EXPECT_EQ(index.members[1].size, 219u);
  EXPECT_EQ(slice(head, index.members[0].offset, index.members[0].size),
            test::readFile(test::ovfDataDir() + "/photon-from_out_tty.ovf"));
  EXPECT_EQ(index.problem, head + " (the header at byte 8192): its member's 6429696 bytes go past the end of the "
                                  "file; the archive is truncated: copy it again or export the VM again");
}

}  // namespace
}  // namespace tarvolin
