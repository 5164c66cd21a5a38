// tests/support/vms/make-ova.sh against the readers: what it exports from a VM folder reads
// back, through the tar index, the manifest and the OVF reader, as the .vmx reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/process.hpp"
#include "ovf_text.hpp"
#include "support/test_support.hpp"
#include "vmware/manifest.hpp"
#include "vmware/ova.hpp"
#include "vmware/ovf.hpp"
#include "vmware/vmx.hpp"

namespace tarvolin {
namespace {

using Strings = std::vector<std::string>;

// Two disks on two controllers (the SATA one first in device order), a CD-ROM, a
// generated and a static MAC, EFI.
const char* kVmx =
    ".encoding = \"UTF-8\"\n"
    "displayName = \"App 01 & <co>\"\n"
    "guestOS = \"debian12-64\"\n"
    "numvcpus = \"2\"\n"
    "memsize = \"1024\"\n"
    "firmware = \"efi\"\n"
    "scsi0.present = \"TRUE\"\n"
    "scsi0:0.present = \"TRUE\"\n"
    "scsi0:0.fileName = \"app01.vmdk\"\n"
    "sata0:1.present = \"TRUE\"\n"
    "sata0:1.fileName = \"app01_1.vmdk\"\n"
    "ide1:0.present = \"TRUE\"\n"
    "ide1:0.fileName = \"/iso/x.iso\"\n"
    "ide1:0.deviceType = \"cdrom-image\"\n"
    "ethernet0.present = \"TRUE\"\n"
    "ethernet0.virtualDev = \"vmxnet3\"\n"
    "ethernet0.addressType = \"generated\"\n"
    "ethernet0.generatedAddress = \"00:0c:29:aa:bb:cc\"\n"
    "ethernet1.present = \"TRUE\"\n"
    "ethernet1.virtualDev = \"e1000e\"\n"
    "ethernet1.addressType = \"static\"\n"
    "ethernet1.address = \"00:50:56:01:02:03\"\n"
    "ethernet1.networkName = \"backup net\"\n";

// Each test starts with its own folder "vm" holding two disks and app01.vmx. A test calls run() to
// export into "out", then reads the result back and hands the parsed envelope to expectSameVm(),
// which parses the source .vmx afresh for the comparison.
class MakeOva : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so a host where qemu-img fails
  // reports that and not a string of later errors.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::create_directory(dir_.file("vm")));
    // The sizes differ on purpose of the later check: 16M is 16777216 bytes and 8M is 8388608, so
    // a disk attached to the wrong controller shows up in the device list.
    for (const auto& [name, size] : {std::pair{"app01.vmdk", "16M"}, std::pair{"app01_1.vmdk", "8M"}}) {
      const CommandResult made = runCommand({"qemu-img", "create", "-q", "-f", "vmdk", dir_.file("vm/") + name, size});
      ASSERT_TRUE(made.ok()) << made.stderrText;
    }
    // The expected output names (app01.ova, app01.ovf, app01.mf) follow this file's base name, not
    // the displayName, which holds blanks and XML characters.
    test::writeFile(dir_.file("vm/app01.vmx"), kVmx);
  }

  // The checkout's path may hold blanks: no shell between here and the script.
  void run(const std::vector<std::string>& options) {
    // The script's argument order is options first, then the VM folder, then the output folder.
    std::vector<std::string> argv{std::string(test::kSourceDir) + "/tests/support/vms/make-ova.sh"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir_.file("vm"));
    argv.push_back(dir_.file("out"));
    const CommandResult made = runCommand(argv);
    ASSERT_TRUE(made.ok()) << made.stderrText;
  }

  // The exported envelope against what parseVmx reads of the source.
  void expectSameVm(const OvfEnvelope& envelope) {
    // Both readers get the same directory "/m", so paths in the results do not depend on the
    // temporary folder.
    const VmxData source = parseVmx(dir_.file("vm/app01.vmx"), "/m");
    const VmxData exported = vmxDataFromOvf(envelope, "/m");
    // The source name contains "&", "<" and ">", so this also shows that the descriptor escapes
    // them and the reader restores them.
    EXPECT_EQ(exported.displayName, source.displayName);
    EXPECT_EQ(exported.numVcpus, source.numVcpus);
    EXPECT_EQ(exported.memSize, source.memSize);
    EXPECT_EQ(exported.guestOs, source.guestOs);
    EXPECT_EQ(exported.firmware, source.firmware);
    // Must be fatal: the loop below uses the source's indexes on the exported list and would run
    // past its end if that were shorter.
    ASSERT_EQ(exported.nics.size(), source.nics.size());
    for (std::size_t i = 0; i < source.nics.size(); ++i) {
      EXPECT_EQ(exported.nics[i].key, source.nics[i].key);
      EXPECT_EQ(exported.nics[i].mac, source.nics[i].mac);
      EXPECT_EQ(exported.nics[i].virtualDev, source.nics[i].virtualDev);
    }
    // Only ethernet1 has a networkName in the source, so only this one is compared, with the
    // literal text.
    EXPECT_EQ(exported.nics[1].networkName, "backup net");
    // The export gives the disks new file names, so these are compared with literals and not with
    // the source's list.
    EXPECT_EQ(exported.vmdkFiles, Strings({"/m/app01-disk1.vmdk", "/m/app01-disk2.vmdk"}));
    Strings devices;
    for (const OvfDisk& d : envelope.disks) {
      // A missing capacity becomes 0, which fails the comparison below and shows the device, where
      // reading an empty optional would throw.
      devices.push_back(d.device + " " + std::to_string(d.capacityBytes.value_or(0)));
      EXPECT_TRUE(isVmdkFormat(d.format));
    }
    // sata0:1 sorts before scsi0:0, as the .vmx reader orders them.
    EXPECT_EQ(devices, Strings({"sata0:1 8388608", "scsi0:0 16777216"}));
  }

  test::TempDir dir_;
};

TEST_F(MakeOva, OvaInEachTarFormatReadsBackAsTheVmx) {
  // An empty option list runs the script's default format, labelled "ustar" in the trace; the
  // second round asks for pax. Both rounds write to the same "out" folder, so each must leave its
  // own app01.ova there.
  for (const Strings& format : {Strings{}, Strings{"--pax"}}) {
    SCOPED_TRACE(format.empty() ? "ustar" : format[0]);
    run(format);
    const std::string ova = dir_.file("out/app01.ova");
    const TarIndex index = indexTar(ova);
    ASSERT_EQ(index.problem, "");
    Strings names;
    std::vector<PackageFile> files;
    // Every entry points into the one .ova by offset and size. The manifest check can therefore
    // read the members in place, with nothing unpacked.
    for (const TarMember& m : index.members) {
      names.push_back(m.name);
      files.push_back(PackageFile{m.name, ova, m.offset, m.size});
    }
    // The order is part of the check: the descriptor comes first in the archive, as the OVF
    // standard demands, with the manifest right behind it.
    EXPECT_EQ(names, Strings({"app01.ovf", "app01.mf", "app01-disk1.vmdk", "app01-disk2.vmdk"}));
    const TarMember* ovf = findTarMember(index, "app01.ovf");
    const TarMember* mf = findTarMember(index, "app01.mf");
    ASSERT_TRUE(ovf != nullptr && mf != nullptr);
    const std::string bytes = test::readFile(ova);
    const OvfEnvelope envelope = parseOvf(bytes.substr(ovf->offset, ovf->size), "app01.ovf");
    expectSameVm(envelope);
    // Two independent statements of the same size: the one in the descriptor and the one in the
    // tar header of the member that href names.
    for (const OvfDisk& d : envelope.disks) EXPECT_EQ(d.fileSize, findTarMember(index, d.href)->size);
    const std::vector<ManifestEntry> entries = parseManifest(bytes.substr(mf->offset, mf->size), "app01.mf");
    // The descriptor and the two disks; a manifest does not list itself.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(checkManifest(entries, files, "app01.mf"), Strings());
  }
}

TEST_F(MakeOva, OvfFolderReadsBackAsTheVmx) {
  run({"--folder"});
  const std::string folder = dir_.file("out/app01");
  expectSameVm(parseOvf(readOvfFile(folder + "/app01.ovf"), "app01.ovf"));
  std::vector<PackageFile> files;
  for (const char* name : {"app01.ovf", "app01.mf", "app01-disk1.vmdk", "app01-disk2.vmdk"}) {
    // In a folder each file is its own range, from 0 to its full size. The first field is the bare
    // name the manifest uses, the second the path to open.
    files.push_back(PackageFile{name, folder + "/" + name, 0, test::readFile(folder + "/" + name).size()});
  }
  EXPECT_EQ(checkManifest(parseManifest(test::readFile(folder + "/app01.mf"), "app01.mf"), files, "app01.mf"),
            Strings());
  // The disks are streamOptimized VMDKs that qemu-img reads.
  const CommandResult info = runCommand({"qemu-img", "info", folder + "/app01-disk2.vmdk"});
  ASSERT_TRUE(info.ok()) << info.stderrText;
  // A substring search, because qemu-img prints this among other lines; the full text is shown on
  // failure.
  EXPECT_NE(info.stdoutText.find("create type: streamOptimized"), std::string::npos) << info.stdoutText;
}

}  // namespace
}  // namespace tarvolin
