// OVF reader on hostile or broken descriptors: what it refuses, and that entities stay unread.
#include "vmware/ovf.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovf_text.hpp"
#include "support/test_support.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

using test::item;
using test::ovfWith;
using test::rasd;

// The message of the V2vError that parsing throws; "" when it parses.
std::string refusal(const std::string& text) {
  try {
    parseOvf(text, "app.ovf");
  } catch (const V2vError& e) {
    EXPECT_EQ(e.stage(), "");
    return e.what();
  }
  return "";
}

std::string withFileHref(const std::string& href) {
  std::string text = ovfWith("");
  const std::string from = "ovf:href=\"disk1.vmdk\"";
  text.replace(text.find(from), from.size(), "ovf:href=\"" + href + "\"");
  return text;
}

std::string envelope(const std::string& inner) {
  return std::string("<Envelope ") + test::kOvfNamespaces + ">" + inner + "</Envelope>";
}

TEST(OvfReaderErrors, RefusedDescriptors) {
  const std::string system = "<VirtualSystem ovf:id=\"a\"><Info>x</Info></VirtualSystem>";
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"empty text", "", "app.ovf is not well-formed XML"},
      {"not XML", "displayName = \"vm\"\n", "app.ovf is not well-formed XML (line 1: "},
      {"cut short", ovfWith("").substr(0, 300), "app.ovf is not well-formed XML"},
      {"another root", "<html><body/></html>", "app.ovf is not an OVF descriptor: its root element is <html>"},
      {"no system", envelope(""), "app.ovf describes no virtual machine (no VirtualSystem)"},
      {"two systems", envelope(system + system), "app.ovf describes 2 virtual machines; export each VM on its own"},
      {"two in a collection",
       envelope("<VirtualSystemCollection>" + system + "<VirtualSystemCollection>" + system +
                "</VirtualSystemCollection></VirtualSystemCollection>"),
       "describes 2 virtual machines"},
      {"absolute href", withFileHref("/etc/passwd"), "File 'file1' has the href '/etc/passwd', which is not a plain"},
      {"URL href", withFileHref("http://example.com/disk1.vmdk"), "has the href 'http://example.com/disk1.vmdk'"},
      {"scheme only", withFileHref("file:disk1.vmdk"), "has the href 'file:disk1.vmdk'"},
      {"folder in href", withFileHref("disks/disk1.vmdk"), "has the href 'disks/disk1.vmdk'"},
      {"parent href", withFileHref(".."), "has the href '..'"},
      {"climbing href", withFileHref("../disk1.vmdk"), "has the href '../disk1.vmdk'"},
      {"backslash href", withFileHref("..\\disk1.vmdk"), "which is not a plain file name"},
      {"empty href", withFileHref(""), "has the href ''"},
      {"chunked file",
       [] {
         std::string t = ovfWith("");
         t.replace(t.find("ovf:size="), 0, "ovf:chunkSize=\"1000\" ");
         return t;
       }(),
       "File 'disk1.vmdk' is split into chunks (ovf:chunkSize 1000), which this tool does not join"},
      {"chunks without a size",
       [] {
         std::string t = ovfWith("");
         const std::string size = "ovf:size=\"1024\"";
         t.replace(t.find(size), size.size(), "ovf:chunkSize=\"1000\"");
         return t;
       }(),
       "is split into chunks"},
      {"disk without fileRef",
       [] {
         std::string t = ovfWith("");
         t.replace(t.find("ovf:fileRef=\"file1\""), 19, "");
         return t;
       }(),
       "app.ovf: disk scsi0:0 (vmdisk1) has no file in the package"},
      {"fileRef not in References",
       [] {
         std::string t = ovfWith("");
         t.replace(t.find("ovf:fileRef=\"file1\""), 19, "ovf:fileRef=\"file9\"");
         return t;
       }(),
       "has no file in the package (no ovf:fileRef, or one References does not list); export the VM again"},
      {"HostResource names no Disk",
       ovfWith(item("17", rasd("ElementName", "Hard disk 2") + rasd("HostResource", "ovf:/disk/nope"))),
       "app.ovf: disk 'Hard disk 2' refers to 'ovf:/disk/nope', which is no Disk of the DiskSection"},
      {"empty HostResource", ovfWith(item("17", rasd("Parent", "3") + rasd("AddressOnParent", "1"))),
       "disk scsi0:1 refers to ''"},
      {"CPU count not a number", ovfWith(item("3", rasd("VirtualQuantity", "many"))),
       "app.ovf: the CPU count 'many' is not a positive whole number"},
      {"no CPUs", ovfWith(item("3", rasd("VirtualQuantity", "0"))), "the CPU count '0'"},
      {"memory overflow", test::ovfMemory("99999999999999999999", "MB"), "the memory size '99999999999999999999'"},
      {"unknown memory units", test::ovfMemory("4", "hertz * 10^6"), "the memory's allocation units 'hertz * 10^6'"},
      {"units past 64 bits", test::ovfMemory("4", "byte * 2^70"), "allocation units 'byte * 2^70'"},
      {"memory past 64 bits", test::ovfMemory("1099511627776", "byte * 2^40"), "is out of range"},
      {"memory past 4 PiB", test::ovfMemory("8589934592", "MB"), "is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = refusal(c.text);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

TEST(OvfReaderErrors, EntitiesAreNeverExpanded) {
  test::TempDir dir;
  // Were it ever loaded, as a parameter entity it would declare ext.
  test::writeFile(dir.file("secret"), "<!ENTITY ext \"SECRET-CONTENT\">");
  const std::string body = ovfWith("", "", "<Name>&ext;</Name>");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"external file entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE Envelope [<!ENTITY ext SYSTEM \"file://" + dir.file("secret") + "\">]>\n" +
           body.substr(body.find("<Envelope"))},
      {"external parameter entity",
       "<!DOCTYPE Envelope [<!ENTITY % p SYSTEM \"file://" + dir.file("secret") + "\"> %p;]>" +
           body.substr(body.find("<Envelope"))},
      {"network DTD", "<!DOCTYPE Envelope SYSTEM \"http://192.0.2.1/ovf.dtd\">" + body.substr(body.find("<Envelope"))},
      {"entity expansion bomb",
       "<!DOCTYPE Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY ext \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>" + body.substr(body.find("<Envelope"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused as a DTD, or earlier as not well-formed when libxml2 finds an entity it did
    // not load or a loop; never with the file's content.
    const std::string message = refusal(c.text);
    EXPECT_TRUE(message.find("has a document type declaration (<!DOCTYPE>), which no OVF descriptor has") !=
                    std::string::npos ||
                message.find("is not well-formed XML") != std::string::npos)
        << message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos);
  }
  // An XInclude element is an unknown element like any other: never followed.
  const std::string xinclude = ovfWith("", "", "<Name><xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" +
                                                   dir.file("secret") + "\" parse=\"text\"/></Name>");
  EXPECT_EQ(parseOvf(xinclude, "x.ovf").name, "vm1");
}

TEST(OvfReaderErrors, OversizeTextRefusedUnparsed) {
  std::string text = ovfWith("<!--" + std::string(kOvfMaxBytes, 'x') + "-->");
  EXPECT_NE(refusal(text).find("app.ovf is larger than 4194304 bytes"), std::string::npos);
  // Just under the bound, the same padding parses.
  text = ovfWith("<!--" + std::string(kOvfMaxBytes - ovfWith("").size() - 16, 'x') + "-->");
  EXPECT_EQ(refusal(text), "");
}

TEST(OvfReaderErrors, ReadsOnlyRegularFilesWithinTheBound) {
  test::TempDir dir;
  test::writeFile(dir.file("app.ovf"), ovfWith(""));
  EXPECT_EQ(readOvfFile(dir.file("app.ovf")), ovfWith(""));
  test::writeFile(dir.file("big.ovf"), std::string(kOvfMaxBytes + 1, ' '));
  ASSERT_EQ(::mkfifo(dir.file("fifo.ovf").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {dir.file("big.ovf"), dir.file("big.ovf") + " is larger than 4194304 bytes, too large for an OVF descriptor"},
      // A FIFO with no writer would block a plain open; it is refused at once.
      {dir.file("fifo.ovf"), dir.file("fifo.ovf") + " is not a regular file"},
      {dir.path(), dir.path() + " is not a regular file"},
      {dir.file("missing.ovf"), "open " + dir.file("missing.ovf") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      readOvfFile(c.path);
      ADD_FAILURE() << "read";
    } catch (const V2vError& e) {
      EXPECT_EQ(std::string(e.what()), c.says);
    }
  }
}

}  // namespace
}  // namespace tarvolin
