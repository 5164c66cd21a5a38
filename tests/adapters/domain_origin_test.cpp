/*
 * Tests the record of where a domain came from: an XML element in the libvirt metadata with the
 * source folder, the VMX path, a size and time stamp per file, the run start and the tool version.
 * Most tests work on text: withOrigin puts the element into a domain's XML, parseOrigin reads it
 * back, and sameSource compares two records. The rest check the disk paths taken from domain XML
 * and the stamps taken from files. The last test sends the element through a real libvirt and
 * back.
 */
#include "host/domain_origin.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "support/test_support.hpp"
#include "tarvolin/config.hpp"
#include "host/libvirt_backend.hpp"

namespace tarvolin {
namespace test {
namespace {

// The common reference record. Tests that need a different one change a fresh copy.
DomainOrigin sampleOrigin() {
  DomainOrigin o;
  // Every character XML must escape, and blanks.
  o.sourceFolder = "/srv/vmware/R&D <old> 'web' \"01\"";
  o.vmxPath = o.sourceFolder + "/web01.vmx";
  // The last size is 16 GiB, too large for 32 bits, and the last two times are 1 ns apart, so a
  // field that is cut short or goes through a double would not read back the same.
  o.files = {{o.vmxPath, 3100, 1734567890123456789LL},
             {o.sourceFolder + "/web01.vmdk", 512, 1734567000000000000LL},
             {o.sourceFolder + "/web01-flat.vmdk", 17179869184ULL, 1734567000000000001LL}};
  o.runStart = "2026-12-19T03:20:00+0100";
  o.toolVersion = config::kVersion;
  return o;
}

// Compares field by field and not with sameSource, which ignores the run start and the tool
// version.
void expectSameOrigin(const DomainOrigin& got, const DomainOrigin& want) {
  EXPECT_EQ(got.sourceFolder, want.sourceFolder);
  EXPECT_EQ(got.vmxPath, want.vmxPath);
  EXPECT_EQ(got.files, want.files);
  EXPECT_EQ(got.runStart, want.runStart);
  EXPECT_EQ(got.toolVersion, want.toolVersion);
}

// What virt-install --print-xml gives: a <metadata> with libosinfo's element.
const char* const kPrinted =
    "<domain type=\"kvm\">\n  <name>web01</name>\n  <metadata>\n"
    "    <libosinfo:libosinfo xmlns:libosinfo=\"http://libosinfo.org/xmlns/libvirt/domain/1.0\">\n"
    "      <libosinfo:os id=\"http://debian.org/debian/12\"/>\n    </libosinfo:libosinfo>\n"
    "  </metadata>\n  <memory>1048576</memory>\n</domain>\n";

// Each starting document has a different place for the element: an existing metadata element, none
// at all, a self-closing one, and a domain that is itself self-closing. All must end with one
// metadata element that holds the origin and reads back equal.
TEST(DomainOrigin, GoesIntoTheMetadataAndReadsBackWhateverTheText) {
  struct Case {
    const char* label;
    std::string xml;
  } const cases[] = {
      {"next to libosinfo's element", kPrinted},
      {"no metadata yet", "<domain type='kvm'>\n  <name>web01</name>\n</domain>\n"},
      {"empty metadata element", "<domain><name>web01</name><metadata/></domain>"},
      {"a domain element without children", "<domain type='kvm'/>"},
  };
  const DomainOrigin origin = sampleOrigin();
  for (const Case& c : cases) {
    const std::optional<std::string> xml = withOrigin(c.xml, origin);
    ASSERT_TRUE(xml.has_value()) << c.label;
    // One metadata element, inside the domain, holding the origin.
    const std::size_t metadata = xml->find("<metadata>");
    // The search text has no closing bracket, so a leftover "<metadata/>" is found as well. If
    // there was no metadata element at all, the position is npos and the next check fails.
    EXPECT_EQ(xml->find("<metadata", metadata + 1), std::string::npos) << c.label << *xml;
    EXPECT_LT(metadata, xml->find("<tarvolin:origin ")) << c.label;
    EXPECT_LT(xml->find("</tarvolin:origin>"), xml->find("</metadata>")) << c.label;
    EXPECT_LT(xml->find("</metadata>"), xml->find("</domain>")) << c.label;
    // Gets the whole document, so the parser has to find the element among the others.
    const std::optional<DomainOrigin> back = parseOrigin(*xml);
    ASSERT_TRUE(back.has_value()) << c.label << *xml;
    expectSameOrigin(*back, origin);
  }
  // libosinfo's element is kept as it was.
  EXPECT_NE(withOrigin(kPrinted, origin)->find("<libosinfo:os id=\"http://debian.org/debian/12\"/>"),
            std::string::npos);
}

// Input that is empty or lacks a closing tag must give no result, rather than a document with the
// element in a doubtful place.
TEST(DomainOrigin, RefusesXmlItCannotPlaceTheElementIn) {
  for (const char* xml : {"", "<domain><name>x</name>", "<domain><metadata><x:y/></domain>",
                          "<domain><name/>"}) {
    EXPECT_FALSE(withOrigin(xml, sampleOrigin()).has_value()) << xml;
  }
}

TEST(DomainOrigin, ReadsWhatLibvirtPrintsAndNothingElse) {
  // The element as the code writes it; most cases below differ from it in one spot, so a refusal
  // can be traced to that change.
  const std::string good = originElement(sampleOrigin());
  // Replaces the first match only. Text that does not occur makes replace() throw, so a case
  // cannot silently test the unchanged element.
  const auto swap = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A record is read completely or not at all. The ampersand of "R&D" may come back as &#38; or
  // &#x26;, both the same character, while &#233; is above ASCII and refused. The size of twenty
  // nines is above 18446744073709551615, the largest 64-bit value, and must be refused rather than
  // wrapped.
  struct Case {
    const char* label;
    std::string xml;
    bool parsed;
  } const cases[] = {
      {"as written", good, true},
      {"single quotes", swap("=\"urn:tarvolin-v2v:origin:1\"", "='urn:tarvolin-v2v:origin:1'"), true},
      {"numeric entity", swap("&amp;", "&#38;"), true},
      {"hex entity", swap("&amp;", "&#x26;"), true},
      {"another namespace", swap("urn:tarvolin-v2v:origin:1", "urn:someone-else"), false},
      {"no end", good.substr(0, good.find("</tarvolin:origin>")), false},
      {"no vmx", swap("<tarvolin:vmx>", "<tarvolin:vmz>"), false},
      {"no tool version", swap("</tarvolin:tool-version>", ""), false},
      {"unknown entity", swap("&amp;", "&nbsp;"), false},
      {"entity beyond ASCII", swap("&amp;", "&#233;"), false},
      {"size too large", swap("size=\"3100\"", "size=\"99999999999999999999\""), false},
      {"size not a number", swap("size=\"3100\"", "size=\"3k\""), false},
      {"no files", "<tarvolin:origin xmlns:tarvolin=\"urn:tarvolin-v2v:origin:1\">"
                   "<tarvolin:source-folder>/a</tarvolin:source-folder><tarvolin:vmx>/a/b.vmx</tarvolin:vmx>"
                   "<tarvolin:run-start>t</tarvolin:run-start><tarvolin:tool-version>v</tarvolin:tool-version>"
                   "</tarvolin:origin>", false},
      {"nothing", "<domain><metadata/></domain>", false},
  };
  for (const Case& c : cases) {
    const std::optional<DomainOrigin> origin = parseOrigin(c.xml);
    EXPECT_EQ(origin.has_value(), c.parsed) << c.label;
    // Also checks the content, so another spelling of a quote or entity must give the same text as
    // the original.
    if (origin && c.parsed) expectSameOrigin(*origin, sampleOrigin());
  }
}

// Two records are the same source when folder, VMX path and the list of stamps agree. Run start
// and tool version differ between runs over the same files, so they must not count.
TEST(DomainOrigin, SameSourceComparesFolderVmxAndEveryStamp) {
  const DomainOrigin recorded = sampleOrigin();
  struct Case {
    const char* label;
    // Lambdas without a capture convert to a plain function pointer, so these must not capture
    // anything.
    void (*change)(DomainOrigin&);
    bool same;
  } const cases[] = {
      {"unchanged", [](DomainOrigin&) {}, true},
      {"another run and version", [](DomainOrigin& o) { o.runStart = "x"; o.toolVersion = "9"; }, true},
      {"other folder", [](DomainOrigin& o) { o.sourceFolder += "2"; }, false},
      {"other vmx", [](DomainOrigin& o) { o.vmxPath += "2"; }, false},
      {"a file grew", [](DomainOrigin& o) { o.files[2].size += 1; }, false},
      {"a file was written", [](DomainOrigin& o) { o.files[1].mtimeNs += 1; }, false},
      {"a disk more", [](DomainOrigin& o) { o.files.push_back(o.files[1]); }, false},
      {"a disk less", [](DomainOrigin& o) { o.files.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    DomainOrigin now = sampleOrigin();
    c.change(now);
    EXPECT_EQ(sameSource(recorded, now), c.same) << c.label;
  }
}

// A CD-ROM drive without a source adds nothing, and the source of a network interface is not a
// disk. Paths are returned in document order with entities decoded, so "it's &amp; more" becomes
// "it's & more".
TEST(DomainOrigin, DiskFilesAreTheFileSourcesOfDisks) {
  const std::string xml =
      "<domain><devices>\n"
      "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
      "<source file='/var/lib/libvirt/images/a b.qcow2'/><target dev='sda'/></disk>\n"
      "<disk type='file' device='cdrom'><target dev='sdb'/></disk>\n"
      "<disk type=\"file\" device=\"disk\"><source file=\"/srv/it's &amp; more.qcow2\" index=\"2\"/></disk>\n"
      "<interface type='network'><source network='default'/></interface>\n"
      "</devices></domain>";
  EXPECT_EQ(domainDiskFiles(xml),
            (std::vector<std::string>{"/var/lib/libvirt/images/a b.qcow2", "/srv/it's & more.qcow2"}));
  // The document is cut off, so even the complete source element in it is not reported.
  EXPECT_TRUE(domainDiskFiles("<domain><disk type='file'><source file='/x'/>").empty());
}

TEST(DomainOrigin, StampsAreSizeAndNanosecondMtime) {
  TempDir dir;
  const std::string path = dir.path() + "/disk.vmdk";
  // The temporary stream is closed at the end of this statement, so the write is done before the
  // time is set below.
  std::ofstream(path) << "12345";
  // The first entry is the access time, left as it is; the second is the modification time.
  // 1734567890 s and 123456789 ns make the expected 1734567890123456789.
  const timespec times[2] = {{0, UTIME_OMIT}, {1734567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto stamps = stampFiles({path});
  ASSERT_TRUE(stamps.has_value());
  EXPECT_EQ(*stamps, (std::vector<SourceFileStamp>{{path, 5, 1734567890123456789LL}}));
  // One missing file voids the whole result; a shorter list could be taken for a complete one.
  EXPECT_FALSE(stampFiles({path, dir.path() + "/missing.vmdk"}).has_value());
}

// libvirt keeps the element as the tool wrote it (it re-quotes and re-escapes it), and
// the domain's disk is the image it was given.
TEST(DomainOriginLive, VirtInstallXmlWithTheOriginDefinesAndReadsBack) {
  const std::string name = uniqueName("origin");
  PoolImage image(name + ".qcow2");
  // Declared after the image, so it is destroyed before it.
  DomainGuard guard(name);
  const std::optional<std::string> xml =
      withOrigin(virtInstallXml(name, image.path(), uniqueMac(0x31), false), sampleOrigin());
  ASSERT_TRUE(xml.has_value());
  VirshLibvirtBackend virsh;
  virsh.defineDomain(*xml, nullptr);
  const std::optional<std::string> dumped = virsh.dumpDomainXml(name);
  ASSERT_TRUE(dumped.has_value());
  const std::optional<DomainOrigin> origin = parseOrigin(*dumped);
  ASSERT_TRUE(origin.has_value()) << *dumped;
  // Compares decoded values, so the quoting and escaping that libvirt chose do not matter.
  expectSameOrigin(*origin, sampleOrigin());
  EXPECT_EQ(domainDiskFiles(*dumped), std::vector<std::string>{image.path()}) << *dumped;
  // virsh's own query by namespace finds the same element (it prints it unprefixed).
  const CommandResult byUri = run({"virsh", "metadata", name, kOriginNamespace});
  EXPECT_EQ(byUri.exitCode, 0) << byUri.stderrText;
  EXPECT_NE(byUri.stdoutText.find("<vmx>"), std::string::npos) << byUri.stdoutText;
  // A domain that carries the extra metadata must still be removable.
  EXPECT_TRUE(undefines(virsh, name));
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
