// VMX reader: NICs, cores per socket, the devices left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vmware/vmx.hpp"
#include "vmx_text.hpp"

namespace tarvolin {
namespace {

using test::disk;
using test::nicMacs;
using test::parseText;
using Strings = std::vector<std::string>;

// Runs VMX text through parseText, which writes it to a scratch file and calls parseVmx, and
// checks the NICs, the cores per socket and the list of devices that are not carried over. NIC
// selection and left-behind devices are table driven: one row holds a name, the text and the exact
// strings expected. For address checks nicMacs flattens the NICs to key:mac strings, so one vector
// comparison covers which NICs are kept, their addresses and their order. The rows share no state,
// since a fresh file is parsed for each one.
struct NicCase {
  const char* name;
  std::string text;
  Strings nics;  // key:mac in order
};

// A present key decides alone: "true" in any letter case keeps the NIC, and another value drops it
// even with an address. Without a present key, a non-empty address is needed. The type "static"
// picks address, and other types or none pick generatedAddress; if the picked value is missing or
// empty, the other one is used.
TEST(VmxReader, NicsPresenceAddressTypeAndOrder) {
  // The two lines carry different prefixes, 00:0c:29 and 00:50:56, so the expected string shows
  // which key supplied the address.
  const std::string g0 = "ethernet0.generatedAddress = \"00:0c:29:00:00:01\"\n";
  const std::string s0 = "ethernet0.address = \"00:50:56:00:00:01\"\n";
  const std::vector<NicCase> cases = {
      {"generated", "ethernet0.present = \"TRUE\"\nethernet0.addressType = \"generated\"\n" + g0,
       {"ethernet0:00:0c:29:00:00:01"}},
      {"vpx", "ethernet0.present = \"TRUE\"\nethernet0.addressType = \"vpx\"\n" + g0 + s0,
       {"ethernet0:00:0c:29:00:00:01"}},
      {"static wins over a leftover generated address",
       "ethernet0.present = \"true\"\nethernet0.addressType = \"Static\"\n" + g0 + s0,
       {"ethernet0:00:50:56:00:00:01"}},
      {"static without address key falls back", "ethernet0.present = \"TRUE\"\nethernet0.addressType = \"static\"\n" + g0,
       {"ethernet0:00:0c:29:00:00:01"}},
      {"generated without generated key falls back", "ethernet0.present = \"TRUE\"\n" + s0,
       {"ethernet0:00:50:56:00:00:01"}},
      {"empty chosen value falls back",
       "ethernet0.addressType = \"static\"\nethernet0.address = \"\"\n" + g0, {"ethernet0:00:0c:29:00:00:01"}},
      {"never powered on: no address", "ethernet0.present = \"TRUE\"\nethernet0.virtualDev = \"e1000\"\n",
       {"ethernet0:"}},
      {"present FALSE with a leftover address", "ethernet0.present = \"FALSE\"\n" + g0, {}},
      {"present other than true", "ethernet0.present = \"yes\"\n" + g0, {}},
      {"no present key, address key counts", g0, {"ethernet0:00:0c:29:00:00:01"}},
      {"no present key, static address only",
       "ethernet0.addressType = \"static\"\n" + s0, {"ethernet0:00:50:56:00:00:01"}},
      {"no present key, no address", "ethernet0.virtualDev = \"e1000\"\n", {}},
      {"ethernet1..3 without ethernet0",
       "ethernet1.present = \"TRUE\"\nethernet2.present = \"TRUE\"\nethernet3.present = \"TRUE\"\n"
       "ethernet3.generatedAddress = \"00:0c:29:00:00:03\"\n",
       {"ethernet1:", "ethernet2:", "ethernet3:00:0c:29:00:00:03"}},
      {"file order of the first key",
       "ethernet2.present = \"TRUE\"\nethernet0.present = \"TRUE\"\n" + g0 +
           "ethernet2.generatedAddress = \"00:0c:29:00:00:02\"\n",
       {"ethernet2:00:0c:29:00:00:02", "ethernet0:00:0c:29:00:00:01"}},
      {"first occurrence wins", g0 + "ethernet0.generatedAddress = \"00:0c:29:00:00:09\"\n",
       {"ethernet0:00:0c:29:00:00:01"}},
      {"key case ignored, value as written", "ETHERNET0.PRESENT = \"True\"\nEthernet0.GeneratedAddress = \"00:0C:29:AB:CD:EF\"\n",
       {"ethernet0:00:0C:29:AB:CD:EF"}},
      {"keys that only look like NICs",
       "ethernet.present = \"TRUE\"\nethernetx0.present = \"TRUE\"\nethernet0present = \"TRUE\"\n"
       "ethernet0. = \"TRUE\"\nxethernet0.present = \"TRUE\"\n",
       {}},
  };
  for (const NicCase& c : cases) {
    // Names the row in a failure message; without it a failed comparison would not tell which text
    // was parsed.
    SCOPED_TRACE(c.name);
    // Order counts in this comparison, and so does the letter case of the key: ETHERNET0 in the
    // text must come back as ethernet0.
    EXPECT_EQ(nicMacs(parseText(c.text)), c.nics);
  }
}

// virtualDev and connectionType come back in lower case (VMXNET3 becomes vmxnet3), while
// networkName and vnet keep the case of the file.
TEST(VmxReader, NicDetails) {
  const VmxData data = parseText(
      "ethernet0.present = \"TRUE\"\nethernet0.virtualDev = \"VMXNET3\"\n"
      "ethernet0.networkName = \"VM Network\"\nethernet0.connectionType = \"Bridged\"\n"
      "ethernet0.pciSlotNumber = \"192\"\nethernet1.present = \"TRUE\"\n"
      "ethernet1.connectionType = \"custom\"\nethernet1.vnet = \"VMnet2\"\n");
  // Must stop the test on a mismatch, because the lines below index both elements.
  ASSERT_EQ(data.nics.size(), 2u);
  EXPECT_EQ(data.nics[0].virtualDev, "vmxnet3");
  EXPECT_EQ(data.nics[0].networkName, "VM Network");
  EXPECT_EQ(data.nics[0].connectionType, "bridged");
  // A key that is absent gives an empty string, not a guess from the connection type.
  EXPECT_EQ(data.nics[0].vnet, "");
  EXPECT_EQ(data.nics[0].pciSlotNumber, "192");
  EXPECT_EQ(data.nics[1].virtualDev, "");
  EXPECT_EQ(data.nics[1].connectionType, "custom");
  EXPECT_EQ(data.nics[1].vnet, "VMnet2");
  EXPECT_EQ(data.nics[1].pciSlotNumber, "");
}

// Only ethernet4 is static. Among the others, odd numbers are vpx and even ones generated, and
// both types must read generatedAddress.
TEST(VmxReader, TenNicsMixed) {
  std::string text;
  Strings expected;
  for (int i = 0; i < 10; ++i) {
    const std::string p = "ethernet" + std::to_string(i);
    // The number is appended as a single digit, so the address keeps its form only while i stays
    // below 10.
    const std::string gen = "00:0c:29:00:00:0" + std::to_string(i);
    text += p + ".present = \"TRUE\"\n";
    if (i == 4) {
      text += p + ".addressType = \"static\"\n" + p + ".address = \"00:50:56:3f:00:04\"\n";
      expected.push_back(p + ":00:50:56:3f:00:04");
    } else {
      // For i = 1 this writes vpx and 00:0c:29:00:00:01, for i = 2 generated and
      // 00:0c:29:00:00:02.
      text += p + ".addressType = \"" + (i % 2 ? "vpx" : "generated") + "\"\n" + p + ".generatedAddress = \"" + gen + "\"\n";
      expected.push_back(p + ":" + gen);
    }
  }
  EXPECT_EQ(nicMacs(parseText(text)), expected);
}
// The value stays text and is not checked to be a number, so "x" passes through. An absent key
// gives an empty string, unlike numVcpus, which falls back to "1".
TEST(VmxReader, CoresPerSocketAsWritten) {
  EXPECT_EQ(parseText("cpuid.coresPerSocket = \"4\"\n").coresPerSocket, "4");
  EXPECT_EQ(parseText("CPUID.CoresPerSocket = \"x\"\n").coresPerSocket, "x");
  EXPECT_EQ(parseText("").coresPerSocket, "");
}

struct LeftCase {
  const char* name;
  std::string text;
  Strings left;
};

// The output order is fixed by the reader, not by the file: ide1:0 comes before sata0:1, and sound
// before shared folders, though the text has them the other way round. A CD drive with an empty
// file name is listed without parentheses. A repeated key does not change the first value, so
// floppy0 stays absent after FALSE then TRUE.
TEST(VmxReader, DevicesLeftBehind) {
  const std::vector<LeftCase> cases = {
      {"nothing", disk("scsi0:0", "a.vmdk") + "floppy0.present = \"FALSE\"\nusb.present = \"FALSE\"\n", {}},
      {"CD drives in device order, with their image",
       disk("sata0:1", "/iso/b.iso") + "sata0:1.deviceType = \"cdrom-image\"\n" + disk("ide1:0", "auto detect") +
           "ide1:0.deviceType = \"atapi-cdrom\"\n" + disk("sata0:2", "") + "sata0:2.deviceType = \"cdrom-raw\"\n",
       {"CD/DVD drive ide1:0 (auto detect)", "CD/DVD drive sata0:1 (/iso/b.iso)", "CD/DVD drive sata0:2"}},
      {"a CD drive not present", "sata0:1.fileName = \"/iso/b.iso\"\nsata0:1.deviceType = \"cdrom-image\"\n", {}},
      {"floppies once, first value wins",
       "floppy1.present = \"TRUE\"\nfloppy0.present = \"FALSE\"\nfloppy0.present = \"TRUE\"\n"
       "floppy1.present = \"TRUE\"\n",
       {"floppy floppy1"}},
      {"USB by any controller", "usb_xhci.present = \"TRUE\"\n", {"USB"}},
      {"sound and shared folders", "sharedFolder3.present = \"true\"\nsound.present = \"TRUE\"\n",
       {"sound", "shared folders"}},
      {"independent-nonpersistent disks only",
       disk("scsi0:0", "a.vmdk") + "scsi0:0.mode = \"Independent-NonPersistent\"\n" + disk("scsi0:1", "b.vmdk") +
           "scsi0:1.mode = \"independent-persistent\"\n",
       {"independent-nonpersistent mode of disk scsi0:0 (a.vmdk; it comes over as a normal disk)"}},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the full wording, so a change to the reader's messages has to be made in the rows
    // too.
    EXPECT_EQ(parseText(c.text).leftBehind, c.left);
  }
}

}  // namespace
}  // namespace tarvolin
