// OVF manifest: its lines, digests of byte ranges, and a package checked whole and with a byte changed.
#include "vmware/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ovf_text.hpp"
#include "support/test_support.hpp"
#include "util/v2v_error.hpp"
#include "vmware/ova.hpp"

namespace tarvolin {
namespace {

using Strings = std::vector<std::string>;

// These are the published digests of the three bytes "abc", so fileDigest is held to values from
// outside the program. The parser tests reuse them as text of the right length: 40 hex digits for
// SHA1, 64 for SHA256, 128 for SHA512.
const std::string kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSha512Abc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// What a command prints, for digests computed by coreutils instead of the code under test.
std::string output(const std::string& command) {
  std::string out;
  // popen runs the command through a shell, which the pipelines need and for which callers put
  // paths in single quotes. If no pipe can be opened the result is empty, and the caller's
  // comparison fails.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Turns an entry into one short line such as "SHA256 app.ovf ba7816bf". Eight digits are enough to
// tell the digests apart and keep the expected tables readable.
Strings described(const std::vector<ManifestEntry>& entries) {
  Strings out;
  for (const ManifestEntry& e : entries) out.push_back(digestName(e.kind) + " " + e.name + " " + e.digest.substr(0, 8));
  return out;
}

TEST(Manifest, LinesItReads) {
  std::string upper = kSha1Abc;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // expected entry stays in lower case, so the parser must fold the digits.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Every row has to parse without an error, the empty text giving no entries. In the row with
  // parentheses the name must run to the last ")" before the "=", or "my disk (1).vmdk" would be
  // cut after "(1". The three bytes of the byte-order mark may stand directly before "SHA256",
  // because "S" is no hex digit and ends the last escape.
  const struct {
    const char* name;
    std::string text;
    Strings entries;
  } cases[] = {
      {"ovftool's form", "SHA256(app.ovf)= " + kSha256Abc + "\nSHA256(app-disk1.vmdk)= " + kSha256Abc + "\n",
       {"SHA256 app.ovf ba7816bf", "SHA256 app-disk1.vmdk ba7816bf"}},
      {"spaces, CR LF, upper-case hex, empty lines", "\r\n  SHA1 (disk.vmdk) = " + upper + "  \r\n\r\n",
       {"SHA1 disk.vmdk a9993e36"}},
      {"no final line end, SHA512, lower-case name", "sha512(a.ovf)=" + kSha512Abc, {"SHA512 a.ovf ddaf35a1"}},
      {"a byte-order mark", "\xEF\xBB\xBFSHA256(a.ovf)= " + kSha256Abc + "\n", {"SHA256 a.ovf ba7816bf"}},
      {"spaces and parentheses in a name", "SHA256(my disk (1).vmdk)= " + kSha256Abc + "\n",
       {"SHA256 my disk (1).vmdk ba7816bf"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(parseManifest(c.text, "app.mf")), c.entries);
  }
  // Real manifests (data/ovf/ORIGINS.md); the second has no final line end.
  const std::string dir = test::ovfDataDir();
  EXPECT_EQ(described(parseManifest(test::readFile(dir + "/ganeti-ganeti.mf"), "ganeti.mf")),
            Strings({"SHA1 ganeti.ovf d298200d", "SHA1 new_disk.vmdk 711c48f1"}));
  EXPECT_EQ(described(parseManifest(test::readFile(dir + "/ganeti-wrong_manifest.mf"), "wrong_manifest.mf")),
            Strings({"SHA1 new_disk.vmdk 05003046", "SHA1 wrong_manifest.ovf 05003046"}));
}

TEST(Manifest, LinesItRefuses) {
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"MD5(a.ovf)= 900150983cd24fb0d6963f7d28e17f72\n", "(line 1: the digest 'MD5' is none of SHA1, SHA256, SHA512)"},
      {"\nSHA256(a.ovf) " + kSha256Abc + "\n", "(line 2: not of the form SHA256(name)= digest)"},
      {"SHA256 a.ovf = " + kSha256Abc, "not of the form"},
      {"SHA256()= " + kSha256Abc, "(line 1: no file name)"},
      {"SHA256(a.ovf)= " + kSha1Abc, "(line 1: the SHA256 digest of a.ovf is not 64 hex digits)"},
      {"SHA1(a.ovf)= " + kSha1Abc.substr(0, 39) + "g", "is not 40 hex digits"},
      {"SHA1(a.ovf)= " + kSha1Abc + " extra", "is not 40 hex digits"},
      {std::string(kManifestMaxBytes + 1, '\n'), "The manifest app.mf is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, since the text of the last row is over a million bytes long.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      parseManifest(c.text, "app.mf");
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "parsed";
    } catch (const V2vError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // Whatever the reason, the message must also tell the user what to do next.
      EXPECT_NE(std::string(e.what()).find("export the VM again"), std::string::npos);
    }
  }
}

TEST(Manifest, DigestsOfByteRanges) {
  test::TempDir dir;
  test::writeFile(dir.file("abc"), "xxabcyy");
  // Offset 2 and length 3 pick "abc" out of "xxabcyy"; a range wrong by one byte at either end
  // would take in an "x" or a "y" and change the digest.
  EXPECT_EQ(fileDigest(DigestKind::kSha1, dir.file("abc"), 2, 3), kSha1Abc);
  EXPECT_EQ(fileDigest(DigestKind::kSha256, dir.file("abc"), 2, 3), kSha256Abc);
  EXPECT_EQ(fileDigest(DigestKind::kSha512, dir.file("abc"), 2, 3), kSha512Abc);

  // Across several buffers, against sha256sum over the same bytes cut out by dd.
  std::string big(3 * 1024 * 1024 + 4099, '\0');
  // A varying pattern, so that buffers read twice, skipped or swapped would change the digest,
  // which a file of equal bytes could hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  test::writeFile(dir.file("big"), big);
  // dd counts in blocks of 1000 bytes, so both numbers must be multiples of 1000. The file has
  // 3149827 bytes; less 2000 that is 3147827, rounded down to 3147000, which makes 3147 blocks
  // after the one skipped. The range ends before the file does, so bytes after it must be left out
  // too.
  const std::uint64_t offset = 1000, size = (big.size() - 2000) / 1000 * 1000;
  // sha256sum prints the digest followed by a file mark; the first 64 characters are the digest
  // alone.
  const std::string expected =
      output("dd if='" + dir.file("big") + "' bs=1000 skip=1 count=" + std::to_string(size / 1000) +
             " status=none | sha256sum").substr(0, 64);
  std::vector<std::uint64_t> progress;
  EXPECT_EQ(fileDigest(DigestKind::kSha256, dir.file("big"), offset, size,
                       [&](std::uint64_t n) { progress.push_back(n); }),
            expected);
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(progress.size(), 4u);
  // The callback gets a running total within the range, not a position in the file and not a step,
  // so the last value equals size.
  EXPECT_EQ(progress.back(), size);

  // The file has 7 bytes. From 5 only two of the three wanted bytes exist, from 100 none do. Both
  // must throw, since a digest over fewer bytes would look like a valid one.
  for (const std::uint64_t start : {std::uint64_t{5}, std::uint64_t{100}}) {
    try {
      fileDigest(DigestKind::kSha256, dir.file("abc"), start, 3);
      ADD_FAILURE() << "digest of bytes past the end";
    } catch (const V2vError& e) {
      EXPECT_NE(std::string(e.what()).find("read " + dir.file("abc") + ": the file ends"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(fileDigest(DigestKind::kSha1, dir.file("none"), 0, 1), V2vError);
}

// An OVF folder as an export leaves it: descriptor, disk, certificate, and a manifest
// of the first two written by sha256sum.
struct Package {
  test::TempDir dir;
  std::vector<PackageFile> files;
  std::vector<ManifestEntry> entries;

  // Each test builds a fresh package, so it may change or remove files freely. The entries are
  // parsed once, here, and stay as they were at "export" when a test alters the files later.
  Package() {
    test::writeFile(dir.file("app.ovf"), test::ovfWith(""));
    test::writeFile(dir.file("disk1.vmdk"), std::string(5000, 'd') + "tail");
    test::writeFile(dir.file("app.cert"), "certificate");
    // sha256sum --tag prints "SHA256 (app.ovf) = ..."; the two sed steps drop the blanks to give
    // "SHA256(app.ovf)= ...". Changing to the folder first keeps directory names out of the
    // manifest.
    test::writeFile(dir.file("app.mf"),
                    output("cd '" + dir.path() + "' && sha256sum --tag app.ovf disk1.vmdk | sed 's/ (/(/; s/) = /)= /'"));
    entries = parseManifest(test::readFile(dir.file("app.mf")), "app.mf");
    // The order counts: a later test removes the disk by its index 2.
    for (const char* name : {"app.ovf", "app.mf", "disk1.vmdk", "app.cert"}) {
      files.push_back(PackageFile{name, dir.file(name), 0, test::readFile(dir.file(name)).size()});
    }
  }
};

TEST(Manifest, PackageCheckedWhole) {
  Package p;
  ASSERT_EQ(p.entries.size(), 2u);
  // app.mf and app.cert are in the package but not in the manifest, and no problem is expected:
  // those two kinds of file are exempt from the rule that everything must be listed.
  EXPECT_EQ(checkManifest(p.entries, p.files, "app.mf"), Strings());

  // One byte changed in the disk.
  std::string changed = test::readFile(p.dir.file("disk1.vmdk"));
  // Position 4000 lies within the 5000 "d" characters. The length does not change, so only the
  // digest can reveal the difference.
  changed[4000] = 'e';
  test::writeFile(p.dir.file("disk1.vmdk"), changed);
  EXPECT_EQ(checkManifest(p.entries, p.files, "app.mf"),
            Strings({"disk1.vmdk does not match its SHA256 digest in the manifest app.mf: the package was "
                     "changed or damaged after its export; copy it again or export the VM again"}));

  // The disk gone, an ISO added.
  p.files.erase(p.files.begin() + 2);
  // Only the list entry of the disk was removed; its file is still in the folder. What the package
  // holds is thus decided by the list passed in, not by looking at the directory.
  test::writeFile(p.dir.file("tools.iso"), "iso");
  p.files.push_back(PackageFile{"tools.iso", p.dir.file("tools.iso"), 0, 3});
  // Both problems come back from one call, in a fixed order: first listed files that are absent,
  // then files present but unlisted.
  EXPECT_EQ(checkManifest(p.entries, p.files, "app.mf"),
            Strings({"The manifest app.mf lists disk1.vmdk, which the package does not hold: the package is "
                     "incomplete; copy all of its files again or export the VM again",
                     "tools.iso is in the package but not in its manifest app.mf: the package was changed "
                     "after its export; export the VM again"}));
}

TEST(Manifest, OvaMembersCheckedInPlace) {
  Package p;
  // The order of the names on the command line fixes the member order that the indexes below rely
  // on: 0 is the descriptor, 1 the manifest, 2 the disk.
  ASSERT_EQ(std::system(("cd '" + p.dir.path() + "' && tar --format=ustar -cf app.ova app.ovf app.mf disk1.vmdk").c_str()), 0);
  const std::string ova = p.dir.file("app.ova");
  const TarIndex index = indexTar(ova);
  ASSERT_EQ(index.problem, "");
  std::vector<PackageFile> members;
  for (const TarMember& m : index.members) members.push_back(PackageFile{m.name, ova, m.offset, m.size});
  std::uint64_t last = 0;
  EXPECT_EQ(checkManifest(p.entries, members, "app.mf", [&](std::uint64_t n) { last = n; }), Strings());
  // The manifest itself is not digested, so the size of members[1] is not part of the total.
  EXPECT_EQ(last, members[0].size + members[2].size);  // a running total over the files checked

  std::string bytes = test::readFile(ova);
  // Flips the lowest bit of one byte in the disk's data, turning "d" into "e". The archive keeps
  // its length, so the offsets from the earlier index still hold.
  bytes[findTarMember(index, "disk1.vmdk")->offset + 17] ^= 1;
  test::writeFile(ova, bytes);
  const Strings problems = checkManifest(p.entries, members, "app.mf");
  ASSERT_EQ(problems.size(), 1u);
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with the text.
  EXPECT_EQ(problems[0].rfind("disk1.vmdk does not match its SHA256 digest", 0), 0u) << problems[0];

  // A member cut short by a wrong size reads as a problem, not an exception.
  members[2].size = bytes.size();
  // The disk now claims the size of the whole archive, counted from an offset inside it, so
  // reading runs past the end. The single problem also shows that the descriptor was still checked
  // and found to match.
  const Strings cut = checkManifest(p.entries, members, "app.mf");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].rfind("disk1.vmdk could not be read for its SHA256 check (read " + ova + ": the file ends", 0), 0u)
      << cut[0];
}

TEST(Manifest, FileInChunksCheckedAsItsChunks) {
  test::TempDir dir;
  test::writeFile(dir.file("d.vmdk.000000000"), "ab");
  test::writeFile(dir.file("d.vmdk.000000001"), "c");
  // The manifest's own file is never created here; its entry only has to be accepted without being
  // read. The two chunks are 2 and 1 bytes long.
  const std::vector<PackageFile> files = {{"a.mf", dir.file("a.mf"), 0, 0},
                                          {"d.vmdk.000000000", dir.file("d.vmdk.000000000"), 0, 2},
                                          {"d.vmdk.000000001", dir.file("d.vmdk.000000001"), 0, 1}};
  // Listed under the file's own name only, as the digest of "abc": the chunks joined.
  const std::vector<ManifestEntry> whole = parseManifest("SHA1(d.vmdk)= " + kSha1Abc + "\n", "a.mf");
  // The digest matches only if the chunks are joined in the order of their numbers, "ab" then "c".
  // The chunks are not reported as unlisted either, because the entry for the joined name covers
  // them.
  EXPECT_EQ(checkManifest(whole, files, "a.mf"), Strings());
  test::writeFile(dir.file("d.vmdk.000000001"), "C");
  const Strings problems = checkManifest(whole, files, "a.mf");
  ASSERT_EQ(problems.size(), 1u);
  // The problem names d.vmdk and not a chunk: with one digest for the joined file there is no
  // telling which chunk is wrong.
  EXPECT_EQ(problems[0].rfind("d.vmdk does not match its SHA1 digest", 0), 0u) << problems[0];

  // VirtualCenter's manifest lists the chunk and the whole file, but not the descriptor.
  const std::string head = test::ovfDataDir() + "/photon-tty_tiny-head.ova";
  const TarIndex index = indexTar(head);
  const TarMember* mf = findTarMember(index, "from_out_tty.mf");
  ASSERT_NE(mf, nullptr);
  const std::vector<ManifestEntry> real =
      parseManifest(test::readFile(head).substr(mf->offset, mf->size), "from_out_tty.mf");
  // Both lines show the same leading digits, which fits a file made of a single chunk.
  EXPECT_EQ(described(real), Strings({"SHA1 from_out_tty-disk1.vmdk.000000000 33472dc3",
                                      "SHA1 from_out_tty-disk1.vmdk 33472dc3"}));
  std::vector<PackageFile> members;
  for (const TarMember& m : index.members) members.push_back(PackageFile{m.name, head, m.offset, m.size});
  // The package list holds no disk, so the chunk and the joined file are each reported as absent,
  // in manifest order. The unlisted descriptor comes last.
  EXPECT_EQ(checkManifest(real, members, "from_out_tty.mf"),
            Strings({"The manifest from_out_tty.mf lists from_out_tty-disk1.vmdk.000000000, which the package does "
                     "not hold: the package is incomplete; copy all of its files again or export the VM again",
                     "The manifest from_out_tty.mf lists from_out_tty-disk1.vmdk, which the package does not hold: "
                     "the package is incomplete; copy all of its files again or export the VM again",
                     "from_out_tty.ovf is in the package but not in its manifest from_out_tty.mf: the package was "
                     "changed after its export; export the VM again"}));
}

}  // namespace
}  // namespace tarvolin
