// A folder holding one .ovf and its disks: the envelope read as a .vmx is, the manifest
// checked before anything is converted, and disks that cannot convert refused.
#include <functional>
#include <string>

#include "pipeline_fixture.hpp"
#include "vmware/manifest.hpp"

namespace tarvolin {
namespace test {
namespace {

// The digest through the tool's own reader, of a file written for it.
std::string sha256Hex(const std::string& bytes) {
  // The bytes go through a scratch file because fileDigest is given a path; dir is a local, so it
  // is still there while the file is read.
  TempDir dir;
  const std::string path = dir.file("bytes");
  writeFile(path, bytes);
  return fileDigest(DigestKind::kSha256, path, 0, bytes.size());
}

const char* const kDisk =
    "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
    "createType=\"monolithicSparse\"\n";

// An envelope as vSphere exports one, cut down to what the run reads.
std::string envelope(const std::string& name, const std::string& format) {
  // The raw string is cut open to splice in format once and name twice, unescaped, so neither may
  // hold XML markup characters; the fixture's VM names hold only letters, digits, '-', '_' and
  // '.'. The ids must keep agreeing: the disk item names vmdisk1, that Disk names file1, and file1
  // names disk0.vmdk, while its Parent 3 is the lsilogic controller's InstanceID.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"
  xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData"
  xmlns:vmw="http://www.vmware.com/schema/ovf">
  <References><File ovf:id="file1" ovf:href="disk0.vmdk"/></References>
  <DiskSection><Info>Disks</Info>
    <Disk ovf:diskId="vmdisk1" ovf:fileRef="file1" ovf:capacity="8" ovf:capacityAllocationUnits="byte * 2^30"
      ovf:format=")" + format + R"("/></DiskSection>
  <VirtualSystem ovf:id=")" + name + R"(">
    <Info>A VM</Info><Name>)" + name + R"(</Name>
    <OperatingSystemSection ovf:id="96" vmw:osType="debian11_64Guest"><Info>OS</Info></OperatingSystemSection>
    <VirtualHardwareSection><Info>Hardware</Info>
      <Item><rasd:InstanceID>1</rasd:InstanceID><rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>2</rasd:VirtualQuantity></Item>
      <Item><rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits><rasd:InstanceID>2</rasd:InstanceID><rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>1536</rasd:VirtualQuantity></Item>
      <Item><rasd:InstanceID>3</rasd:InstanceID><rasd:ResourceSubType>lsilogic</rasd:ResourceSubType><rasd:ResourceType>6</rasd:ResourceType></Item>
      <Item><rasd:AddressOnParent>0</rasd:AddressOnParent><rasd:HostResource>ovf:/disk/vmdisk1</rasd:HostResource><rasd:InstanceID>4</rasd:InstanceID><rasd:Parent>3</rasd:Parent><rasd:ResourceType>17</rasd:ResourceType></Item>
      <Item><rasd:Address>00:50:56:aa:bb:01</rasd:Address><rasd:Connection>VM Network</rasd:Connection><rasd:InstanceID>5</rasd:InstanceID><rasd:ResourceSubType>E1000</rasd:ResourceSubType><rasd:ResourceType>10</rasd:ResourceType></Item>
      <vmw:Config ovf:required="false" vmw:key="firmware" vmw:value="bios"/>
    </VirtualHardwareSection>
  </VirtualSystem>
</Envelope>
)";
}

constexpr const char* kVmdkFormat = "http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized";

// Takes the envelope text that was really written, since its digest changes with the VM name and
// the format. The signature matches writePackage's `manifest` parameter, so the function can be
// passed as it is.
std::string goodManifest(const std::string& ovf) {
  return "SHA256(app.ovf)= " + sha256Hex(ovf) + "\nSHA256(disk0.vmdk)= " + sha256Hex(kDisk) + "\n";
}

class OvfSourceTest : public PipelineTest {
 protected:
  // The folder of an OVF export: app.ovf, its disk and, unless `manifest` is empty, app.mf.
  void writePackage(const std::string& format, const std::function<std::string(const std::string&)>& manifest) {
    // Keeps run() from adding a .vmx to the folder, which would then hold two descriptions of the
    // VM.
    autoVmx_ = false;
    const std::string ovf = envelope(vmName_, format);
    writeFile(src_ + "/app.ovf", ovf);
    writeFile(src_ + "/disk0.vmdk", kDisk);
    // Calling an empty std::function throws, so it is tested first; no function and an empty text
    // both end without app.mf.
    const std::string mf = manifest ? manifest(ovf) : "";
    if (!mf.empty()) writeFile(src_ + "/app.mf", mf);
  }
};

// The expected values come from the envelope: memory is 1536 units of 2^20 bytes, hence 1536 MB,
// and debian11_64Guest is shown as debian11-64. The VMX defaults of the fixture (2048 MB,
// ubuntu-64) would fail these checks.
TEST_F(OvfSourceTest, EnvelopeStandsInForTheVmx) {
  writePackage(kVmdkFormat, goodManifest);
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 0) << o.rawOut << o.rawErr;
  EXPECT_TRUE(contains(o.out, "  Name (final) : " + vmName_)) << o.rawOut;
  EXPECT_TRUE(contains(o.out, "  CPUs         : 2"));
  EXPECT_TRUE(contains(o.out, "  Memory       : 1536 MB"));
  EXPECT_TRUE(contains(o.out, "  Guest OS     : debian11-64 (family: linux)")) << o.rawOut;
  EXPECT_TRUE(contains(o.out, "  Manifest app.mf: every file matches."));
  EXPECT_TRUE(contains(o.out, "Source:         ovf (" + src_ + ")")) << o.rawOut;
  EXPECT_NE(o.rawOut.find("00:50:56:aa:bb:01"), std::string::npos);
}

TEST_F(OvfSourceTest, RealRunConvertsTheEnvelopesDisk) {
  writePackage(kVmdkFormat, goodManifest);
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  // An ASSERT, because front() on an empty vector is undefined.
  ASSERT_EQ(world_.conversions.size(), 1u);
  EXPECT_EQ(world_.conversions.front().first, src_ + "/disk0.vmdk");
}

// One package that must be refused: the disk format and manifest it is built with, and the text
// that shows the refusal came for the intended reason.
struct RefusedCase {
  const char* name;
  const char* format;
  std::function<std::string(const std::string&)> manifest;
  const char* blockerStart;  // the start of the blocker's first line
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class OvfRefusedTest : public OvfSourceTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(OvfRefusedTest, BlockedBeforeAnyConversion) {
  const RefusedCase& c = GetParam();
  writePackage(c.format, c.manifest);
  // Both modes use the same package. The list of conversions is not cleared between them, so the
  // second check covers both runs.
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    opts_.dryRun = dry;
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(world_.conversions.empty());
    // The blocker is looked for on stdout in a dry run and on stderr in a real one.
    const std::string& text = dry ? o.rawOut : o.rawErr;
    EXPECT_NE(text.find(c.blockerStart), std::string::npos) << text;
  }
}

// Each case breaks one thing only. NotAVmdk carries a matching manifest, so the format alone is
// left to block it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OvfRefusedTest,
    ::testing::Values(
        RefusedCase{"DiskChangedSinceExport", kVmdkFormat,
                    [](const std::string& ovf) {
                      // The digest is taken over kDisk plus one "x" while the file holds kDisk, so
                      // the disk's line mismatches and the envelope's still matches.
                      return "SHA256(app.ovf)= " + sha256Hex(ovf) + "\nSHA256(disk0.vmdk)= " +
                             sha256Hex(std::string(kDisk) + "x") + "\n";
                    },
                    "disk0.vmdk"},
        RefusedCase{"FileTheManifestOmits", kVmdkFormat,
                    [](const std::string& ovf) { return "SHA256(app.ovf)= " + sha256Hex(ovf) + "\n"; },
                    "disk0.vmdk"},
        RefusedCase{"NotAVmdk", "http://example.com/formats/qcow2", goodManifest,
                    "The disk disk0.vmdk of app.ovf is not a VMDK (format http://example.com/formats/qcow2)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tarvolin
