// VMX reader: keys and values, disk selection and order, MACs, flags, bad input.
#include "vmware/vmx.hpp"
#include "vmware/vmdk.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "util/v2v_error.hpp"
#include "test_paths.hpp"
#include "vmx_text.hpp"

namespace tarvolin {
namespace {

using test::disk;
using test::nicMacs;
using test::parseText;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

// Checks parseVmx, which turns a .vmx file into a VmxData, and vmdkHasParent, which tells a
// snapshot delta from a base disk. Most tests are tables whose rows go through parseText; it
// writes the text to a scratch folder and passes /src/vm as the VM folder, so relative disk names
// are expected below that path. Other tests read fixture files from the source tree or write
// descriptors to a TempDir. The two halves meet in snapDisks, which parseVmx fills with the disks
// whose descriptor names a parent. Further tests cover errors, binary data and very large input.
std::string fixtureDir() { return std::string(test::kSourceDir) + "/tests/source/fixtures"; }

// Two defaults are not empty: one CPU and BIOS firmware. The rest must be empty or false, which is
// how a file with no usable key is recognised.
void expectDefaults(const VmxData& data) {
  EXPECT_EQ(data.displayName, "");
  EXPECT_EQ(data.numVcpus, "1");
  EXPECT_EQ(data.memSize, "");
  EXPECT_EQ(data.guestOs, "");
  EXPECT_EQ(data.firmware, "bios");
  EXPECT_TRUE(data.macAddresses.empty());
  EXPECT_TRUE(data.nics.empty());
  EXPECT_TRUE(data.vmdkFiles.empty());
  EXPECT_TRUE(data.snapDisks.empty());
  EXPECT_FALSE(data.hasVtpm);
  EXPECT_FALSE(data.hasPassthrough);
  EXPECT_FALSE(data.hasSerial);
}

// Compares field by field instead of as a whole, so that a failure names the field that differs.
void expectSame(const VmxData& a, const VmxData& b) {
  EXPECT_EQ(a.displayName, b.displayName);
  EXPECT_EQ(a.numVcpus, b.numVcpus);
  EXPECT_EQ(a.memSize, b.memSize);
  EXPECT_EQ(a.guestOs, b.guestOs);
  EXPECT_EQ(a.firmware, b.firmware);
  EXPECT_EQ(a.macAddresses, b.macAddresses);
  EXPECT_EQ(a.vmdkFiles, b.vmdkFiles);
  EXPECT_EQ(a.snapDisks, b.snapDisks);
  EXPECT_EQ(a.hasVtpm, b.hasVtpm);
  EXPECT_EQ(a.hasPassthrough, b.hasPassthrough);
  EXPECT_EQ(a.hasSerial, b.hasSerial);
}

// The fixture folder is passed both in the file path and as the VM folder. The disk names then
// resolve to the descriptors stored beside the .vmx, which the snapshot check has to open.
TEST(VmxReader, ReadsVmwareWrittenFile) {
  const std::string dir = fixtureDir();
  VmxData data = parseVmx(dir + "/web01.vmx", dir);
  EXPECT_EQ(data.displayName, "Web01 (prod)");
  EXPECT_EQ(data.numVcpus, "4");
  EXPECT_EQ(data.memSize, "8192");
  EXPECT_EQ(data.guestOs, "windows2019srv-64");
  EXPECT_EQ(data.firmware, "efi");
  // ethernet1 has a static address only; generatedAddressOffset is not an address.
  EXPECT_EQ(data.macAddresses, Strings({"00:0C:29:3a:5b:7c"}));
  // nics also holds the card with a static address, while macAddresses above collects generated
  // addresses only.
  EXPECT_EQ(nicMacs(data), Strings({"ethernet0:00:0C:29:3a:5b:7c", "ethernet1:00:50:56:01:02:03"}));
  // at() throws on an empty list, where operator[] would be undefined behaviour.
  EXPECT_EQ(data.nics.at(0).virtualDev, "vmxnet3");
  EXPECT_EQ(data.nics.at(0).pciSlotNumber, "192");
  // The ISO on sata0:1 is left out; scsi0:1 is a delta on a parent.
  EXPECT_EQ(data.vmdkFiles, Strings({dir + "/web01.vmdk", dir + "/web01_1-000001.vmdk"}));
  // Here a disk is listed by its bare file name; vmdkFiles holds the same disk with its folder.
  EXPECT_EQ(data.snapDisks, Strings({"web01_1-000001.vmdk"}));
  EXPECT_FALSE(data.hasVtpm);
  EXPECT_FALSE(data.hasPassthrough);
  EXPECT_FALSE(data.hasSerial);
}

// A carriage return left on the end of a line must not reach a value or hide a key.
TEST(VmxReader, CrLfLineEndsParseLikeLf) {
  const std::string dir = fixtureDir();
  std::string text = test::readFile(dir + "/web01.vmx");
  // With an empty text there would be no line ends to convert, and the comparison would prove
  // nothing about them.
  ASSERT_FALSE(text.empty());
  std::string crlf;
  for (char c : text) {
    // The carriage return has to go in before the line feed is copied, which turns each LF into CR
    // LF.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The converted copy lies in a scratch folder, so the fixture folder is passed explicitly;
  // otherwise the disk paths would start with /src/vm and the delta would not be found.
  expectSame(parseText(crlf, dir), parseVmx(dir + "/web01.vmx", dir));
}

// The rows fill this by position. All members after the name are strings, so two swapped
// expectations would still compile.
struct ScalarCase {
  const char* name;
  std::string text;
  std::string displayName;
  std::string numVcpus;
  std::string memSize;
  std::string guestOs;
  std::string firmware;
};

// A value is the text between the first two quotes on the line, so "a b" "c" gives a b, and an
// unquoted or unclosed value counts as empty. An empty numvcpus or firmware falls back to its
// default. guestOs and firmware are lowered, displayName is not. A leading # merely becomes part
// of the key, which then matches nothing.
TEST(VmxReader, SingleValuedKeys) {
  const std::vector<ScalarCase> cases = {
      {"empty file", "", "", "1", "", "", "bios"},
      {"key case ignored, value case kept",
       "DISPLAYNAME = \"Mixed Case\"\nGuestOS = \"WinXPPro\"\nFIRMWARE = \"EFI\"\nNumVCPUs = \"2\"\n",
       "Mixed Case", "2", "", "winxppro", "efi"},
      {"first occurrence wins", "numvcpus = \"2\"\nnumvcpus = \"8\"\ndisplayName = \"a\"\ndisplayName = \"b\"\n",
       "a", "2", "", "", "bios"},
      {"unquoted values are empty", "numvcpus = 2\nmemsize = 4096\nfirmware = efi\n", "", "1", "", "", "bios"},
      {"empty quoted values", "memsize = \"\"\nfirmware = \"\"\nnumvcpus = \"\"\n", "", "1", "", "", "bios"},
      {"first of two quoted strings", "displayName = \"a b\" \"c\"\n", "a b", "1", "", "", "bios"},
      {"opening quote only", "displayName = \"abc\nmemsize = \"\n", "", "1", "", "", "bios"},
      {"last line without LF", "memsize = \"1024\"", "", "1", "1024", "", "bios"},
      {"text after the closing quote", "memsize = \"1024\" # MB\n", "", "1", "1024", "", "bios"},
      {"blanks around the key, inner spaces kept", "  \tdisplayName\t =\" x y \"\n", " x y ", "1", "", "", "bios"},
      {"first = separates", "displayName = \"a=b\"\n", "a=b", "1", "", "", "bios"},
      {"hash is no comment", "# displayName = \"x\"\n#memsize = \"1\"\n", "", "1", "", "", "bios"},
      {"lines without = or key", "displayName \"x\"\n = \"y\"\n\n", "", "1", "", "", "bios"},
      {"other firmware passes through", "firmware = \"Weird\"\n", "", "1", "", "", "weird"},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.name);
    VmxData data = parseText(c.text);
    EXPECT_EQ(data.displayName, c.displayName);
    EXPECT_EQ(data.numVcpus, c.numVcpus);
    EXPECT_EQ(data.memSize, c.memSize);
    EXPECT_EQ(data.guestOs, c.guestOs);
    EXPECT_EQ(data.firmware, c.firmware);
  }
}

// Goes further than the empty row in the table above, because the lists and the flags are checked
// as well.
TEST(VmxReader, EmptyFileGivesDefaults) { expectDefaults(parseText("")); }

TEST(VmxReader, DisksInControllerThenUnitOrder) {
  // Controller labels compare as text (scsi10 before scsi2), units as numbers.
  const Strings fileOrder = {"scsi10:0", "scsi0:10", "nvme0:0", "scsi2:0", "scsi0:2",
                             "sata0:0",  "scsi1:0",  "ide1:0",  "scsi0:0", "ide0:0"};
  // Unit 2 comes before unit 10 on scsi0 because units compare as numbers, yet scsi10 comes before
  // scsi2 because the character 1 sorts before 2.
  const Strings sorted = {"ide0:0",  "ide1:0",  "nvme0:0", "sata0:0",  "scsi0:0",
                          "scsi0:2", "scsi0:10", "scsi1:0", "scsi10:0", "scsi2:0"};
  std::string text;
  // Each disk file is named after its device, so the resulting path shows which device it came
  // from.
  for (const std::string& dev : fileOrder) text += disk(dev, dev + ".vmdk");
  Strings expected;
  // These files need not exist: a descriptor that cannot be read counts as having no parent, and
  // the disk stays in the list.
  for (const std::string& dev : sorted) expected.push_back("/src/vm/" + dev + ".vmdk");
  EXPECT_EQ(parseText(text).vmdkFiles, expected);
}

struct DiskCase {
  const char* name;
  std::string text;
  Strings vmdkFiles;
};

// A disk is taken only if present is exactly "true" in any case, the name ends in .vmdk in any
// case, and the device type is no CD-ROM or floppy. A relative name is appended to the VM folder
// as it stands, with ".." left in. Device keys are told apart by their text: scsi0:0 and scsi0:00
// give two disks, while the second fileName of scsi0:0 is ignored.
TEST(VmxReader, DiskSelectionAndPaths) {
  const std::vector<DiskCase> cases = {
      {"relative name", disk("scsi0:0", "disk.vmdk"), {"/src/vm/disk.vmdk"}},
      {"absolute name", disk("scsi0:0", "/vmfs/volumes/ds1/vm/disk.vmdk"), {"/vmfs/volumes/ds1/vm/disk.vmdk"}},
      {"no normalisation", disk("scsi0:0", "../other/./Disk.vmdk"), {"/src/vm/../other/./Disk.vmdk"}},
      {"upper-case suffix", disk("scsi0:0", "DISK.VMDK"), {"/src/vm/DISK.VMDK"}},
      {"upper-case keys", "SATA0:0.FILENAME = \"a.vmdk\"\nSata0:0.Present = \"true\"\n", {"/src/vm/a.vmdk"}},
      {"hard disk device type", disk("scsi0:0", "a.vmdk") + "scsi0:0.deviceType = \"scsi-hardDisk\"\n",
       {"/src/vm/a.vmdk"}},
      {"present key absent", "scsi0:0.fileName = \"a.vmdk\"\n", {}},
      {"present FALSE", "scsi0:0.fileName = \"a.vmdk\"\nscsi0:0.present = \"FALSE\"\n", {}},
      {"present not exactly true", "scsi0:0.fileName = \"a.vmdk\"\nscsi0:0.present = \"true \"\n", {}},
      {"iso image", disk("sata0:1", "/iso/setup.iso"), {}},
      {"raw device", disk("scsi0:1", "/dev/sdb"), {}},
      {"empty file name", disk("scsi0:0", ""), {}},
      {"atapi-cdrom", disk("ide1:0", "a.vmdk") + "ide1:0.deviceType = \"atapi-cdrom\"\n", {}},
      {"cdrom-image", disk("sata0:1", "a.vmdk") + "sata0:1.deviceType = \"CDROM-image\"\n", {}},
      {"floppy", disk("ide0:1", "a.vmdk") + "ide0:1.deviceType = \"floppy\"\n", {}},
      {"duplicate device key, first name wins",
       disk("scsi0:0", "first.vmdk") + "scsi0:0.fileName = \"second.vmdk\"\n", {"/src/vm/first.vmdk"}},
      {"one unit written two ways",
       disk("scsi0:0", "a.vmdk") + disk("scsi0:00", "b.vmdk") + "scsi0:0.fileName = \"c.vmdk\"\n",
       {"/src/vm/a.vmdk", "/src/vm/b.vmdk"}},
      {"keys that only look like disks",
       disk("usb0:0", "a.vmdk") + disk("scsi:0", "b.vmdk") + disk("xscsi0:0", "c.vmdk") +
           "scsi0:0.fileName.bak = \"d.vmdk\"\nscsi0:0.present = \"TRUE\"\n" + disk("scsi0:0x", "e.vmdk"),
       {}},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseText(c.text).vmdkFiles, c.vmdkFiles);
  }
}

// Covers three disks: a base, a delta given by absolute path, and one whose file is missing. The
// missing one remains in vmdkFiles and is not reported as a delta.
TEST(VmxReader, SnapshotDeltasListedByFileName) {
  test::TempDir dir;
  // The value ffffffff marks a disk without a parent, so this one must stay out of snapDisks.
  test::writeFile(dir.file("base.vmdk"), "parentCID=ffffffff\n");
  test::writeFile(dir.file("delta.vmdk"), "parentCID=1a2b3c4d\nparentFileNameHint=\"base.vmdk\"\n");
  // parseText puts the .vmx in a folder of its own, so the folder with the descriptors has to be
  // passed as the VM folder for base.vmdk to resolve.
  VmxData data = parseText(disk("scsi0:0", "base.vmdk") + disk("scsi0:1", dir.file("delta.vmdk")) +
                               disk("scsi0:2", "missing.vmdk"),
                           dir.path());
  EXPECT_EQ(data.vmdkFiles, Strings({dir.file("base.vmdk"), dir.file("delta.vmdk"), dir.file("missing.vmdk")}));
  EXPECT_EQ(data.snapDisks, Strings({"delta.vmdk"}));
}

struct MacCase {
  const char* name;
  std::string text;
  Strings macs;
};

// macAddresses follows other rules than nics: a repeated key adds another entry instead of being
// ignored, and a static address is left out. The key must match in full, so generatedAddressOffset
// and a key without a NIC number add nothing.
TEST(VmxReader, GeneratedMacAddresses) {
  const std::vector<MacCase> cases = {
      {"file order, not NIC order",
       "ethernet1.generatedAddress = \"00:0c:29:00:00:02\"\nethernet0.generatedAddress = \"00:0c:29:00:00:01\"\n",
       {"00:0c:29:00:00:02", "00:0c:29:00:00:01"}},
      {"static address only", "ethernet0.addressType = \"static\"\nethernet0.address = \"00:50:56:00:00:01\"\n", {}},
      {"longer keys", "ethernet0.generatedAddressOffset = \"0\"\nethernet0.generatedAddress2 = \"x\"\n", {}},
      {"no NIC number", "ethernet.generatedAddress = \"00:0c:29:00:00:01\"\n", {}},
      {"upper-case key, value as written", "ETHERNET0.GENERATEDADDRESS = \"00:0C:29:AB:CD:EF\"\n",
       {"00:0C:29:AB:CD:EF"}},
      {"every occurrence counts",
       "ethernet0.generatedAddress = \"00:0c:29:00:00:01\"\nethernet0.generatedAddress = \"00:0c:29:00:00:09\"\n",
       {"00:0c:29:00:00:01", "00:0c:29:00:00:09"}},
  };
  for (const MacCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseText(c.text).macAddresses, c.macs);
  }
}

struct FlagCase {
  const char* name;
  std::string text;
  bool vtpm;
  bool passthrough;
  bool serial;
};

// The flags treat repeats differently. For vtpm the first line decides, so FALSE then TRUE is
// false. For serial ports one true port is enough, whichever order the lines come in. The device
// number is required for passthrough and not allowed for vtpm.
TEST(VmxReader, PresenceFlags) {
  const std::vector<FlagCase> cases = {
      {"vtpm", "vtpm.present = \"TRUE\"\n", true, false, false},
      {"vtpm first occurrence", "vtpm.present = \"FALSE\"\nvtpm.present = \"TRUE\"\n", false, false, false},
      {"passthrough TRUE", "pciPassthru0.present = \"TRUE\"\n", false, true, false},
      {"passthrough false", "pciPassthru0.present = \"false\"\npciPassthru.present = \"TRUE\"\n", false, false,
       false},
      {"serial false then true", "serial0.present = \"FALSE\"\nserial1.present = \"true\"\n", false, false, true},
      {"serial true then false", "serial1.present = \"true\"\nserial0.present = \"FALSE\"\n", false, false, true},
      {"look-alike keys", "serial0.presentx = \"TRUE\"\nserial0.fileType = \"TRUE\"\nvtpm0.present = \"TRUE\"\n",
       false, false, false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    VmxData data = parseText(c.text);
    EXPECT_EQ(data.hasVtpm, c.vtpm);
    EXPECT_EQ(data.hasPassthrough, c.passthrough);
    EXPECT_EQ(data.hasSerial, c.serial);
  }
}

// An unreadable .vmx raises a V2vError that names the path, with an empty stage and not marked as
// already reported.
TEST(VmxReader, MissingFileRaisesUnreportedError) {
  test::TempDir dir;
  const std::string path = dir.file("nope.vmx");
  try {
    parseVmx(path, dir.path());
    // Reached only if parseVmx returns; without it the test would pass when no error is raised.
    FAIL() << "no error";
  } catch (const V2vError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read the VMX file: " + path);
    EXPECT_EQ(e.stage(), "");
    EXPECT_FALSE(e.alreadyReported());
  }
}

// 99999999999 is above the largest int, 2147483647, so converting the unit number fails once two
// keys are compared.
TEST(VmxReader, OverflowingUnitNumber) {
  const std::string big = "scsi0:99999999999";
  // Two device keys: the sort cannot order them and reports it as std::stoi does.
  for (const std::string& other : {std::string("scsi0:0"), std::string("ide0:0"), big}) {
    // With ide0:0 the controller labels already differ and the error is still expected, so a
    // different controller does not spare the unit from conversion. The third round writes the
    // same key twice, and that raises it too.
    SCOPED_TRACE(other);
    try {
      parseText(disk(other, "a.vmdk") + disk(big, "b.vmdk"));
      FAIL() << "no error";
    } catch (const std::out_of_range& e) {
      // This exact text is what libstdc++ stores in the exception; another standard library may
      // word it differently.
      EXPECT_STREQ(e.what(), "stoi");
    }
  }
  // One device key needs no comparison.
  EXPECT_EQ(parseText(disk(big, "b.vmdk")).vmdkFiles, Strings({"/src/vm/b.vmdk"}));
  // The largest int still orders.
  EXPECT_EQ(parseText(disk("scsi0:2147483647", "b.vmdk") + disk("scsi0:0", "a.vmdk")).vmdkFiles,
            Strings({"/src/vm/a.vmdk", "/src/vm/b.vmdk"}));
}

// Random bytes must neither raise an error nor yield a value by chance.
TEST(VmxReader, BinaryGarbageGivesDefaults) {
  // The fixed seed makes each run parse the same bytes, so a failure can be repeated.
  std::mt19937 rng(20250307);
  std::string text(1 << 20, '\0');
  // Keeps the low eight bits, so NUL, quotes, = and line feeds can all occur.
  for (char& c : text) c = static_cast<char>(rng() & 0xff);
  expectDefaults(parseText(text));
}

TEST(VmxReader, NulBytesStayInKeysAndValues) {
  // The s suffix keeps the whole literal; a plain one would end at the first NUL when turned into
  // a string. The blank before 24 is needed as well, because \024 would be read as a single octal
  // escape.
  const std::string text = "display\0name = \"x\"\nmemsize = \"10\0 24\"\nnumvcpus\0 = \"4\"\n"s;
  VmxData data = parseText(text);
  // The key with a NUL in the middle is a different key, so displayName stays empty.
  EXPECT_EQ(data.displayName, "");
  EXPECT_EQ(data.memSize, "10\0 24"s);
  // A NUL at the end of the key also prevents the match, which leaves the default of one CPU.
  EXPECT_EQ(data.numVcpus, "1");
}

// Puts long lines, many disks and about 50 MiB of unknown keys into one file, to show that size
// alone changes no result.
TEST(VmxReader, HugeFile) {
  std::string text;
  // Slightly more than the 50 MiB at which the filling loop stops, so the string does not have to
  // be reallocated while it grows.
  text.reserve(52u << 20);
  text += std::string(16u << 20, 'x') + "\n";                   // one long line without "="
  text += "displayName = \"" + std::string(16u << 20, 'n') + "\"\n";  // one long value
  const int kDisks = 3000;
  // Each disk sits on a controller of its own at unit 0, so the order depends on the labels alone.
  for (int i = 0; i < kDisks; ++i) text += disk("scsi" + std::to_string(i) + ":0", "d" + std::to_string(i) + ".vmdk");
  // Filler for the unknown keys. Their names contain the current text size, which grows with each
  // line, so no key repeats.
  const std::string padValue(1000, 'p');
  while (text.size() < (50u << 20)) text += "pad" + std::to_string(text.size()) + " = \"" + padValue + "\"\n";
  VmxData data = parseText(text);
  // Checks only the length, since a mismatch would otherwise print a value of 16 MiB.
  EXPECT_EQ(data.displayName.size(), 16u << 20);
  EXPECT_EQ(data.numVcpus, "1");
  // Stops here on a mismatch, because front() and back() below need a list that is not empty.
  ASSERT_EQ(data.vmdkFiles.size(), static_cast<size_t>(kDisks));
  EXPECT_EQ(data.vmdkFiles.front(), "/src/vm/d0.vmdk");
  EXPECT_EQ(data.vmdkFiles.back(), "/src/vm/d999.vmdk");  // scsi999 is the largest label as text
  EXPECT_TRUE(data.snapDisks.empty());
}

TEST(VmxReader, VeryLongDigitRunsInKeys) {
  // Keys like these once overflowed the stack of the regex matcher.
  const std::string digits(1 << 20, '7');
  // A number of 1,048,576 digits fits no integer type, so these keys can match only if the device
  // number is handled as text. The sata unit is kept at 0, and the last line is a look-alike that
  // must not disturb the real serial key.
  const std::string text = "serial" + digits + ".present = \"TRUE\"\n" + "ethernet" + digits +
                           ".generatedAddress = \"00:0c:29:00:00:01\"\n" + "pciPassthru" + digits +
                           ".present = \"TRUE\"\n" + disk("sata" + digits + ":0", "a.vmdk") +
                           "serial" + digits + "x.present = \"TRUE\"\n";
  VmxData data = parseText(text);
  EXPECT_TRUE(data.hasSerial);
  EXPECT_TRUE(data.hasPassthrough);
  EXPECT_EQ(data.macAddresses, Strings({"00:0c:29:00:00:01"}));
  // Checks the count only, as the key of this NIC is itself over a million characters long.
  EXPECT_EQ(data.nics.size(), 1u);
  EXPECT_EQ(data.vmdkFiles, Strings({"/src/vm/a.vmdk"}));

  // Parsed separately, because in the text above the valid serial key sets the flag and would hide
  // a wrong match on the look-alike.
  VmxData lookAlike = parseText("serial" + digits + "x.present = \"TRUE\"\nethernet" + digits +
                                ".generatedAddress0 = \"x\"\n");
  EXPECT_FALSE(lookAlike.hasSerial);
  EXPECT_TRUE(lookAlike.macAddresses.empty());
}

// One descriptor text with the expected answer; the rows fill it by position.
struct ParentCase {
  const char* name;
  std::string descriptor;
  bool hasParent;
};

// Either line is enough for a parent: a parentCID with hex digits other than ffffffff, or a
// parentFileNameHint with a non-empty quoted name. The CID is compared as text, so
// 00000000ffffffff counts as a parent although its number equals ffffffff. A later ffffffff does
// not undo an earlier parent.
TEST(VmdkParentCheck, DescriptorLines) {
  const std::vector<ParentCase> cases = {
      {"base disk", "CID=8f1b2a47\nparentCID=ffffffff\n", false},
      {"base disk, upper case", "PARENTCID=FFFFFFFF\n", false},
      {"base disk, quoted", "parentCID = \"ffffffff\"\n", false},
      {"base disk, CRLF", "parentCID=ffffffff\r\ncreateType=\"vmfs\"\r\n", false},
      {"parent CID", "parentCID=1a2b3c4d\n", true},
      {"short CID", "parentCID=0\n", true},
      {"16-digit CID", "parentCID=00000000ffffffff\n", true},
      {"blanks only", "parentCID=   \n", false},
      {"no hex digits", "parentCID=zz\n", false},
      {"no =", "parentCID ffffff00\n", false},
      {"hint with a name", "parentCID=ffffffff\nparentFileNameHint=\"base.vmdk\"\n", true},
      {"hint empty", "parentFileNameHint=\"\"\n", false},
      {"hint unquoted", "parentFileNameHint=base.vmdk\n", false},
      {"hint opening quote only", "parentFileNameHint=\"base.vmdk\n", false},
      {"upper case, leading blanks", "  \tPARENTFILENAMEHINT=\"/vmfs/volumes/ds/base.vmdk\"\n", true},
      {"leading blanks before CID", "\t parentCID=12345678\n", true},
      {"later base line clears nothing", "parentCID=12345678\nparentCID=ffffffff\n", true},
      {"last line without LF", "parentCID=12345678", true},
      {"empty file", "", false},
      {"inside binary data", std::string(300, '\xff') + "\nparentCID=12345678\n" + std::string(300, '\0'), true},
  };
  test::TempDir dir;
  for (const ParentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written again for each row, so the check has to follow directly, before the
    // next row replaces the content.
    test::writeFile(dir.file("d.vmdk"), c.descriptor);
    EXPECT_EQ(vmdkHasParent(dir.file("d.vmdk")), c.hasParent);
  }
}

// The same two fixtures stand behind web01.vmx, where only the second is expected in snapDisks.
TEST(VmdkParentCheck, VmwareDescriptors) {
  EXPECT_FALSE(vmdkHasParent(fixtureDir() + "/web01.vmdk"));
  EXPECT_TRUE(vmdkHasParent(fixtureDir() + "/web01_1-000001.vmdk"));
}

TEST(VmdkParentCheck, OnlyTheFirst64KiBAreScanned) {
  // The number of bytes scanned from the start of the file, 64 * 1024.
  const size_t kLimit = 65536;
  const std::string cid = "parentCID=1a2b3c4d";
  const std::string hint = "parentFileNameHint=\"base.vmdk\"";
  test::TempDir dir;
  const std::string path = dir.file("d.vmdk");
  // Both kinds of line are tried, since either one alone marks a parent and the limit must hold
  // for both.
  for (const std::string& line : {cid, hint}) {
    SCOPED_TRACE(line);
    // Ends on the last byte that is read.
    test::writeFile(path, std::string(kLimit - line.size() - 1, '#') + "\n" + line + "\n" + std::string(1000, 'x'));
    // For the 18 characters of the CID line, 65517 fill bytes and a line feed come first, so the
    // line covers offsets 65518 to 65535. Its own line feed is already outside the limit, and the
    // line must still count.
    EXPECT_TRUE(vmdkHasParent(path));
    // Starts on the first byte that is not.
    test::writeFile(path, std::string(kLimit - 1, '#') + "\n" + line + "\n");
    // The fill and its line feed take offsets 0 to 65535, so the line starts at 65536 and must go
    // unseen.
    EXPECT_FALSE(vmdkHasParent(path));
  }
}

// A failed read gives false, not an error, which is why parseVmx can list a disk whose file is
// missing.
TEST(VmdkParentCheck, UnreadableCountsAsNoParent) {
  test::TempDir dir;
  EXPECT_FALSE(vmdkHasParent(dir.file("missing.vmdk")));
  // A folder exists as a path but cannot be read as a descriptor, so it is treated like a missing
  // file.
  EXPECT_FALSE(vmdkHasParent(dir.path()));
}

}  // namespace
}  // namespace tarvolin
