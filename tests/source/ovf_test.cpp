// OVF reader: real exported descriptors, the hardware it reads, and the envelope as VMX data.
#include "vmware/ovf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovf_text.hpp"
#include "support/test_support.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

using Strings = std::vector<std::string>;
using test::item;
using test::ovfWith;
using test::rasd;

// "href@device" per disk, device order.
Strings disks(const OvfEnvelope& e) {
  Strings out;
  for (const OvfDisk& d : e.disks) out.push_back(d.href + "@" + d.device);
  return out;
}

// "model|mac|network" per NIC.
Strings nics(const OvfEnvelope& e) {
  Strings out;
  for (const OvfNic& n : e.nics) out.push_back(n.model + "|" + n.mac + "|" + n.network);
  return out;
}

OvfEnvelope parseFile(const std::string& file) {
  const std::string path = test::ovfDataDir() + "/" + file;
  return parseOvf(readOvfFile(path), path);
}

struct RealCase {
  const char* file;
  std::string name;
  std::optional<std::uint64_t> cpus;
  std::optional<std::uint64_t> memoryMb;
  std::string osType;
  Strings disks;
  Strings nics;
};

TEST(OvfReader, RealExportedDescriptors) {
  // The origin of each file is in data/ovf/ORIGINS.md.
  const std::vector<RealCase> cases = {
      // VMware ESX: units "byte * 2^20"; the disk's controller (Parent 4) has no Item.
      {"nova-vmwareapi-ovf.xml", "Damn Small Linux", 1, 256, "debian4",
       {"Damn_Small_Linux-disk1.vmdk@"}, {"PCNet32||VM Network"}},
      // VirtualBox: no Name, so ovf:id; "MegaBytes"; one Disk attached twice is one disk,
      // and the second Disk, attached nowhere, is none; the OS from CIM id 93.
      {"ganeti-virtualbox.ovf", "Ubuntu-freshly-created", 1, 2048, "ubuntu",
       {"new_disk.vmdk@ide1:0"}, {"PCNet32||bridged"}},
      // VMware ovftool 2.0.1: vmw:osType wins over the CIM id; the disk on scsi0.
      {"ganeti-corrupted_resources.ovf", "AyertiennaSUSE.x86_64-0.0.2", 1, 512, "suse-64",
       {"other_disk.vmdk@scsi0:0"}, {"E1000||bridged"}},
      // VMware VirtualCenter: its disk in one chunk, named as the chunk; no NIC; osType
      // otherGuest; vendor Config entries inside Items.
      {"photon-from_out_tty.ovf", "3a7e652a-d861-4cef-bfd4-f1e944df978a", 1, 2048, "other",
       {"from_out_tty-disk1.vmdk.000000000@scsi0:0"}, {}},
      // Every section empty: nothing read, nothing refused.
      {"ganeti-empty.ovf", "", std::nullopt, std::nullopt, "", {}, {}},
      // Ganeti's vendor section is ignored; an empty Connection is no network.
      {"ganeti-ganeti.ovf", "ganeti-test-xen", 1, 2048, "ubuntu", {"new_disk.vmdk@"}, {"PCNet32||"}},
      {"ganeti-gzip_disk.ovf", "ganeti-test-xen", 1, 2048, "ubuntu", {"compr_disk.vmdk.gz@"}, {"PCNet32||"}},
      {"ganeti-wrong_manifest.ovf", "New-shiny-instance", 1, 2048, "ubuntu",
       {"new_disk.vmdk@ide1:0"}, {"PCNet32||bridged network"}},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.file);
    const OvfEnvelope e = parseFile(c.file);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.cpus, c.cpus);
    EXPECT_EQ(e.memoryMb, c.memoryMb);
    EXPECT_EQ(e.osType, c.osType);
    EXPECT_EQ(e.firmware, "bios");
    EXPECT_EQ(disks(e), c.disks);
    EXPECT_EQ(nics(e), c.nics);
    EXPECT_TRUE(e.leftBehind.empty());
  }
}

TEST(OvfReader, RealDescriptorsDiskDetails) {
  const OvfEnvelope vmware = parseFile("nova-vmwareapi-ovf.xml");
  ASSERT_EQ(vmware.disks.size(), 1u);
  EXPECT_EQ(vmware.disks[0].diskId, "vmdisk1");
  EXPECT_EQ(vmware.disks[0].fileSize, std::optional<std::uint64_t>(60570624));
  EXPECT_EQ(vmware.disks[0].capacityBytes, std::optional<std::uint64_t>(256ull << 20));
  EXPECT_EQ(vmware.disks[0].format, "streamOptimized");
  EXPECT_TRUE(isVmdkFormat(vmware.disks[0].format));
  EXPECT_EQ(vmware.files, Strings({"Damn_Small_Linux-disk1.vmdk"}));

  const OvfEnvelope vbox = parseFile("ganeti-virtualbox.ovf");
  ASSERT_EQ(vbox.disks.size(), 1u);
  EXPECT_EQ(vbox.disks[0].fileSize, std::nullopt);
  EXPECT_EQ(vbox.disks[0].capacityBytes, std::nullopt);
  EXPECT_TRUE(isVmdkFormat(vbox.disks[0].format));
  EXPECT_EQ(vbox.files, Strings({"new_disk.vmdk", "second_disk.vmdk"}));

  const OvfEnvelope chunked = parseFile("photon-from_out_tty.ovf");
  ASSERT_EQ(chunked.disks.size(), 1u);
  EXPECT_EQ(chunked.disks[0].fileSize, std::optional<std::uint64_t>(6429696));
  EXPECT_EQ(chunked.disks[0].capacityBytes, std::optional<std::uint64_t>(15ull << 20));
  EXPECT_EQ(chunked.files, Strings({"from_out_tty-disk1.vmdk.000000000"}));

  const OvfEnvelope gzip = parseFile("ganeti-gzip_disk.ovf");
  ASSERT_EQ(gzip.disks.size(), 1u);
  EXPECT_EQ(gzip.disks[0].compression, "gzip");
  EXPECT_EQ(parseFile("ganeti-corrupted_resources.ovf").disks.at(0).capacityBytes,
            std::optional<std::uint64_t>(16514ull << 20));
}

TEST(OvfReader, RealDescriptorsRefused) {
  const struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"ganeti-wrong_xml.ovf", "is not well-formed XML (line "},
      {"ganeti-no_disk_in_ref.ovf", "disk ide1:0 (vmdisk1) has no file in the package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      parseFile(c.file);
      ADD_FAILURE() << "parsed";
    } catch (const V2vError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(e.stage(), "");
    }
  }
}

TEST(OvfReader, MemoryInItsUnits) {
  const struct {
    const char* quantity;
    const char* units;
    std::uint64_t mb;
  } cases[] = {
      {"2048", "byte * 2^20", 2048}, {"2048", "MegaBytes", 2048},  {"4", "byte * 2^30", 4096},
      {"4", "byte*2^30", 4096},      {"2", "GigaBytes", 2048},     {"2", "GB", 2048},
      {"1073741824", "byte", 1024},  {"1048576", "KiloBytes", 1024}, {"1536", "byte * 2^10", 2},
      {"512", "", 512},              {"1", "byte * 1024 * 1024", 1}, {"3", "byte * 10^6", 3},
      {" 768 ", " MB ", 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quantity) + " " + c.units);
    EXPECT_EQ(parseOvf(test::ovfMemory(c.quantity, c.units), "m.ovf").memoryMb,
              std::optional<std::uint64_t>(c.mb));
  }
}

TEST(OvfReader, ProcessorAndFirmwareAndOsType) {
  const std::string cpu = item("3", rasd("InstanceID", "1") + rasd("VirtualQuantity", "4") +
                                        "<vmw:CoresPerSocket ovf:required=\"false\">2</vmw:CoresPerSocket>");
  const std::string efi = "<vmw:Config ovf:required=\"false\" vmw:key=\"firmware\" vmw:value=\"efi\"/>";
  const OvfEnvelope e = parseOvf(ovfWith(cpu + efi), "v.ovf");
  EXPECT_EQ(e.cpus, std::optional<std::uint64_t>(4));
  EXPECT_EQ(e.coresPerSocket, "2");
  EXPECT_EQ(e.firmware, "efi");
  EXPECT_EQ(parseOvf(ovfWith(cpu), "v.ovf").firmware, "bios");

  const struct {
    std::string section;
    const char* osType;
  } os[] = {
      {"ovf:id=\"96\" vmw:osType=\"debian10_64Guest\"", "debian10-64"},
      {"ovf:id=\"1\" vmw:osType=\"windows9Server64Guest\"", "windows9srv-64"},
      {"vmw:osType=\"windows7Server64Guest\"", "windows7srv-64"},
      {"vmw:osType=\"otherLinux64Guest\"", "otherlinux-64"},
      {"vmw:osType=\"otherGuest64\"", "other-64"},
      {"vmw:osType=\"winXPProGuest\"", "winxppro"},
      {"vmw:osType=\"windows2019srvNext_64Guest\"", "windows2019srvnext-64"},
      {"ovf:id=\"120\"", "windows9-64"},
      {"ovf:id=\"121\"", "windows2019srv-64"},
      {"ovf:id=\"77\"", "winlonghorn-64"},
      {"ovf:id=\"101\"", "otherlinux-64"},
      {"ovf:id=\"42\"", ""},
      {"ovf:id=\"x\"", ""},
  };
  for (const auto& c : os) {
    SCOPED_TRACE(c.section);
    const std::string section = "<OperatingSystemSection " + c.section + "><Info>os</Info></OperatingSystemSection>";
    EXPECT_EQ(parseOvf(ovfWith("", "", section), "o.ovf").osType, c.osType);
  }
}

TEST(OvfReader, DevicesInControllerOrderAndTheOnesLeftBehind) {
  const std::string refs =
      "<References><File ovf:id=\"f2\" ovf:href=\"disk2.vmdk\"/><File ovf:id=\"f3\" ovf:href=\"disk3.vmdk\"/>"
      "<File ovf:id=\"iso\" ovf:href=\"setup.iso\"/></References>"
      "<DiskSection><Disk ovf:diskId=\"d2\" ovf:fileRef=\"f2\"/><Disk ovf:diskId=\"d3\" ovf:fileRef=\"f3\"/></DiskSection>";
  const std::string hardware =
      item("20", rasd("InstanceID", "10") + rasd("Address", "0") + rasd("ResourceSubType", "vmware.nvme.controller")) +
      item("20", rasd("InstanceID", "11") + rasd("ResourceSubType", "vmware.sata.ahci")) +
      item("17", rasd("InstanceID", "12") + rasd("Parent", "3") + rasd("AddressOnParent", "1") +
                     rasd("HostResource", "ovf:/disk/d2")) +
      item("17", rasd("InstanceID", "13") + rasd("Parent", "10") + rasd("AddressOnParent", "0") +
                     rasd("HostResource", "/disk/d3")) +
      item("15", rasd("InstanceID", "14") + rasd("Parent", "11") + rasd("AddressOnParent", "1") +
                     rasd("HostResource", "ovf:/file/iso")) +
      item("15", rasd("InstanceID", "15")) + item("14", rasd("InstanceID", "16")) +
      item("23", rasd("InstanceID", "17") + rasd("ResourceSubType", "vmware.usb.ehci")) +
      item("23", rasd("InstanceID", "18") + rasd("ResourceSubType", "vmware.usb.xhci")) +
      item("1", rasd("InstanceID", "19") + rasd("ResourceSubType", "vmware.soundcard.hdaudio")) +
      item("21", rasd("InstanceID", "20")) + item("1", rasd("InstanceID", "21") + rasd("ResourceSubType", "vmware.vtpm")) +
      item("24", rasd("InstanceID", "22")) + item("1", rasd("InstanceID", "23") + rasd("ResourceSubType", "vmware.vmci"));
  const OvfEnvelope e = parseOvf(ovfWith(hardware, refs), "d.ovf");
  // Two References and DiskSections: both are read, as OVF allows one each but says nothing against more.
  EXPECT_EQ(disks(e), Strings({"disk3.vmdk@nvme0:0", "disk1.vmdk@scsi0:0", "disk2.vmdk@scsi0:1"}));
  EXPECT_EQ(e.leftBehind, Strings({"CD/DVD drive sata0:1 (setup.iso)", "CD/DVD drive", "floppy floppy0", "USB",
                                   "sound"}));
  EXPECT_TRUE(e.hasSerial);
  EXPECT_TRUE(e.hasVtpm);
  EXPECT_FALSE(e.hasPassthrough);
}

TEST(OvfReader, OtherLayoutsOfTheSameHardware) {
  const std::string nic = rasd("ResourceType", "10") + rasd("ResourceSubType", "VmxNet3") +
                          rasd("Connection", "VM Network") + rasd("Address", "00:50:56:aa:bb:cc");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      // OVF 2: NICs as EthernetPortItem, disks as StorageItem, other namespace URIs.
      {"OVF 2 items",
       "<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/2\" xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/2\" "
       "xmlns:epasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_EthernetPortAllocationSettingData\" "
       "xmlns:sasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_StorageAllocationSettingData\">"
       "<References><File ovf:id=\"f\" ovf:href=\"disk1.vmdk\"/></References>"
       "<DiskSection><Disk ovf:diskId=\"d\" ovf:fileRef=\"f\"/></DiskSection>"
       "<VirtualSystem ovf:id=\"vm\"><VirtualHardwareSection>"
       "<EthernetPortItem><epasd:ResourceType>10</epasd:ResourceType><epasd:ResourceSubType>VmxNet3</epasd:ResourceSubType>"
       "<epasd:Connection>VM Network</epasd:Connection><epasd:Address>00:50:56:aa:bb:cc</epasd:Address></EthernetPortItem>"
       "<StorageItem><sasd:ResourceType>17</sasd:ResourceType><sasd:HostResource>ovf:/disk/d</sasd:HostResource></StorageItem>"
       "</VirtualHardwareSection></VirtualSystem></Envelope>"},
      // OVF 0.9's sections, and a VirtualSystemCollection of one.
      {"OVF 0.9 sections",
       std::string("<Envelope ") + test::kOvfNamespaces + " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
       "<References><File ovf:id=\"f\" ovf:href=\"disk1.vmdk\"/></References>"
       "<Section xsi:type=\"ovf:DiskSection_Type\"><Disk ovf:diskId=\"d\" ovf:fileRef=\"f\"/></Section>"
       "<VirtualSystemCollection><VirtualSystem ovf:id=\"vm\">"
       "<Section xsi:type=\"ovf:VirtualHardwareSection_Type\"><Item>" + nic + "</Item><Item>" +
           rasd("ResourceType", "17") + rasd("HostResource", "/disk/d") +
           "</Item></Section></VirtualSystem></VirtualSystemCollection></Envelope>"},
      // Vendor sections and elements, unknown attributes, comments and a processing instruction.
      {"vendor extensions",
       ovfWith("<Item ovf:required=\"false\" acme:x=\"1\" xmlns:acme=\"urn:acme\">" + nic +
                   "<acme:Tuning>fast</acme:Tuning><!-- a note --></Item><?acme pi?>",
               "<acme:Licence xmlns:acme=\"urn:acme\" ovf:required=\"false\"><acme:Key>x</acme:Key></acme:Licence>"
               "<EulaSection><Info>EULA</Info><License>text</License></EulaSection>",
               "<ProductSection><Product>App</Product><Property ovf:key=\"ip\" ovf:type=\"string\"/></ProductSection>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OvfEnvelope e = parseOvf(c.text, "x.ovf");
    EXPECT_EQ(e.name, c.name == std::string("vendor extensions") ? "vm1" : "vm");
    ASSERT_EQ(e.disks.size(), 1u);
    EXPECT_EQ(e.disks[0].href, "disk1.vmdk");
    EXPECT_EQ(nics(e), Strings({"VmxNet3|00:50:56:aa:bb:cc|VM Network"}));
  }
}

TEST(OvfReader, DefaultDeploymentOptionChoosesTheItems) {
  const std::string options =
      "<DeploymentOptionSection><Configuration ovf:id=\"small\"/><Configuration ovf:id=\"large\" "
      "ovf:default=\"true\"/></DeploymentOptionSection>";
  const std::string hardware =
      item("3", rasd("VirtualQuantity", "2"), " ovf:configuration=\"small\"") +
      item("3", rasd("VirtualQuantity", "8"), " ovf:configuration=\"medium large\"") +
      item("4", rasd("VirtualQuantity", "4096"));
  const OvfEnvelope e = parseOvf(ovfWith(hardware, options), "d.ovf");
  EXPECT_EQ(e.cpus, std::optional<std::uint64_t>(8));
  EXPECT_EQ(e.memoryMb, std::optional<std::uint64_t>(4096));
}

TEST(OvfReader, VirtualBoxFirmwareAndMacsInItsMachineSection) {
  const std::string adapters =
      "<Adapter slot=\"1\" enabled=\"true\" MACAddress=\"080027AABB02\" type=\"82540EM\"/>"
      "<Adapter slot=\"0\" enabled=\"true\" MACAddress=\"080027AABB01\" type=\"82540EM\"/>"
      "<Adapter slot=\"2\" enabled=\"false\" MACAddress=\"080027AABB03\" type=\"Am79C973\"/>";
  const auto machine = [&](const std::string& extra) {
    return "<vbox:Machine xmlns:vbox=\"http://www.virtualbox.org/ovf/machine\" ovf:required=\"false\">"
           "<Hardware><Firmware type=\"EFI\"/><Network>" + adapters + extra + "</Network></Hardware></vbox:Machine>";
  };
  const std::string twoNics = item("10", rasd("ResourceSubType", "E1000")) +
                              item("10", rasd("ResourceSubType", "E1000") + rasd("Address", "00:50:56:00:00:09"));
  const OvfEnvelope e = parseOvf(ovfWith(twoNics, "", machine("")), "v.ovf");
  EXPECT_EQ(e.firmware, "efi");
  // By slot; a MAC in the Item stays.
  EXPECT_EQ(nics(e), Strings({"E1000|08:00:27:aa:bb:01|", "E1000|00:50:56:00:00:09|"}));
  // Adapters and Items that do not pair up: no MAC taken.
  const std::string third = "<Adapter slot=\"3\" enabled=\"true\" MACAddress=\"080027AABB04\"/>";
  EXPECT_EQ(nics(parseOvf(ovfWith(twoNics, "", machine(third)), "v.ovf")),
            Strings({"E1000||", "E1000|00:50:56:00:00:09|"}));
}

TEST(OvfReader, EnvelopeAsVmxData) {
  const std::string hardware =
      item("3", rasd("VirtualQuantity", "2") + "<vmw:CoresPerSocket>2</vmw:CoresPerSocket>") +
      item("4", rasd("VirtualQuantity", "3") + rasd("AllocationUnits", "byte * 2^30")) +
      item("10", rasd("ResourceSubType", "VmxNet3") + rasd("Address", "00:50:56:01:02:03") + rasd("Connection", "prod") +
                     "<vmw:Config ovf:required=\"false\" vmw:key=\"slotInfo.pciSlotNumber\" vmw:value=\"160\"/>") +
      item("10", rasd("ResourceSubType", "E1000e")) + item("10", rasd("ResourceSubType", "PCNet32")) +
      item("10", rasd("ResourceSubType", "E1000") + rasd("Connection", "VM Network")) +
      item("23", "") + "<vmw:Config vmw:key=\"firmware\" vmw:value=\"EFI\"/>";
  const std::string os = "<Name>App 01</Name><OperatingSystemSection ovf:id=\"94\" vmw:osType=\"ubuntu64Guest\"/>";
  const VmxData data = vmxDataFromOvf(parseOvf(ovfWith(hardware, "", os), "a.ovf"), "/mirror/app");
  EXPECT_EQ(data.displayName, "App 01");
  EXPECT_EQ(data.numVcpus, "2");
  EXPECT_EQ(data.coresPerSocket, "2");
  EXPECT_EQ(data.memSize, "3072");
  EXPECT_EQ(data.guestOs, "ubuntu-64");
  EXPECT_EQ(data.firmware, "efi");
  Strings keys;
  for (const VmxNic& nic : data.nics) {
    keys.push_back(nic.key + " " + nic.virtualDev + " " + nic.mac + " " + nic.networkName + " " + nic.pciSlotNumber);
  }
  // The slot names the NIC in the guest (ens160): --keep-nic-names needs it.
  EXPECT_EQ(keys, Strings({"ethernet0 vmxnet3 00:50:56:01:02:03 prod 160", "ethernet1 e1000e   ", "ethernet2 vlance   ",
                           "ethernet3 e1000  VM Network "}));
  EXPECT_EQ(data.macAddresses, Strings({"00:50:56:01:02:03"}));
  EXPECT_EQ(data.vmdkFiles, Strings({"/mirror/app/disk1.vmdk"}));
  EXPECT_EQ(data.leftBehind, Strings({"USB"}));
  EXPECT_TRUE(data.snapDisks.empty());

  // Nothing given: the .vmx reader's defaults.
  const VmxData empty = vmxDataFromOvf(parseFile("ganeti-empty.ovf"), "/m");
  EXPECT_EQ(empty.numVcpus, "1");
  EXPECT_EQ(empty.memSize, "");
  EXPECT_EQ(empty.firmware, "bios");
  EXPECT_TRUE(empty.vmdkFiles.empty());
}

}  // namespace
}  // namespace tarvolin
