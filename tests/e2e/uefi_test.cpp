// Real runs of UEFI guests, with guestfish: the boot fix copies the Windows boot manager to
// the fallback path and changes nothing else, that layout boots under OVMF with no boot
// entries, and a guest whose boot cannot be guaranteed is refused and rolled back. The Linux
// layouts (shim and GRUB, GRUB alone) are checked the same way by the boot cases
// (boot_test.cpp), whose guests then boot through libvirt: one run of the tool shows both.
#include <filesystem>

#include "e2e_case.hpp"
#include "test_paths.hpp"
#include "uefi_image.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

class E2eUefi : public E2eCase {
 protected:
  // A directory tree for an ESP: `files` maps a path below the root to its content.
  std::string espTree(const std::map<std::string, std::string>& files) {
    const std::string root = tmp_.path() + "/esp-tree";
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(root + "/" + path).parent_path());
      writeFile(root + "/" + path, content);
    }
    return root;
  }

  // grub.cfg of the fixture: the marker on the console, then power off.
  std::string grubCfg() const { return "echo " + marker() + "\nhalt\n"; }
  std::string marker() const { return "TARVOLIN-BOOT-OK-" + vm_; }

  void expectBoots(const std::vector<std::string>& images, const std::string& bus) {
    const std::string work = tmp_.path() + "/boot";
    fs::create_directories(work);
    // With no bootable disk left, OVMF falls back to its built-in shell.
    BootResult boot = bootUefi(images, bus, marker(), work, 900, "\"EFI Internal Shell\"");
    EXPECT_TRUE(boot.reached) << "the converted image did not boot to its marker\n--- serial ---\n"
                              << boot.serial << "\n--- qemu ---\n"
                              << boot.qemuOutput;
  }
};

// Windows Server 2019 on two disks: the boot manager is copied alone. No real boot
// manager can ship here, so the fixture's bootmgfw.efi is Debian's signed GRUB, which
// reads its grub.cfg from its built-in prefix /EFI/debian on the disk it started from.
TEST_F(E2eUefi, WindowsServerTwoDisksBootManagerCopied) {
  const std::string grub = readFile(assetPath("efi/grubx64.efi"));
  ASSERT_FALSE(grub.empty());
  VmDef def = baseDef();
  def.firmware = "efi";
  def.guestOs = "windows2019srv-64";
  def.memoryMb = 2048;
  DiskDef system{"scsi0:0", vm_ + ".vmdk", VmdkLayout::kMonolithicSparse, DiskContent::kEsp, 128};
  system.espTree = espTree({{"EFI/Microsoft/Boot/bootmgfw.efi", grub},
                            {"EFI/Microsoft/Boot/BCD", std::string(16384, '\x5a')},
                            {"EFI/debian/grub.cfg", grubCfg()}});
  def.disks = {system, {"scsi0:1", vm_ + "_1.vmdk"}};
  makeFolder(def);
  const std::string sda = outDir() + "/" + vm_ + "-sda.qcow2";
  const std::string sdb = outDir() + "/" + vm_ + "-sdb.qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(sda);
  cleanup_.file(sdb);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  const std::string note = "added \\EFI\\BOOT\\BOOTX64.EFI from the Windows boot manager";
  expectLines(r.out, {
      "  os-variant   : win2k19",
      "  Clock        : localtime",
      "Step 4/7: Applying UEFI boot fix (libguestfs)...",
      "  UEFI: " + note + ".",
      "  - Firmware: UEFI (OVMF), Secure Boot disabled.",
      "  - UEFI boot: " + note + ".",
      "  - Hardware clock set to 'localtime' (correct for windows guests).",
  });
  DomainFacts d = parseDomain(domainXml(vm_));
  EXPECT_EQ(d.firmware, "efi");
  EXPECT_NE(d.machine.find("q35"), std::string::npos) << d.machine;
  EXPECT_EQ(d.clock, "localtime");
  EXPECT_EQ(d.osId, "http://microsoft.com/win/2k19");
  EXPECT_EQ(d.memoryKiB, 2048 * 1024);
  ASSERT_EQ(d.disks.size(), 2u);
  EXPECT_EQ(d.disks[0].source, sda);
  EXPECT_EQ(d.disks[0].dev, "sda");
  EXPECT_EQ(d.disks[1].source, sdb);
  EXPECT_EQ(d.disks[1].dev, "sdb");
  for (const auto& disk : d.disks) EXPECT_EQ(disk.bus, "sata");
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].mac, mac_);
  EXPECT_EQ(d.nics[0].model, "e1000");

  expectOnlyFallbackAdded(folder_->diskPath(0), sda, {{"efi/boot/bootx64.efi", grub}},
                          tmp_.path());
  EXPECT_EQ(compareImages(folder_->diskPath(1), "vmdk", sdb, "qcow2"), "");
  expectRecord({{"result", "success"}, {"stage", ""}, {"firmware", "efi"}, {"hw", "sata+e1000"}});
  expectSourceUnchanged();
  expectBoots({sda, sdb}, "sata");
}

struct Refusal {
  const char* name;
  DiskContent content;
  bool withShimOnly;  // an ESP whose only loader is a shim without its GRUB
  std::vector<std::string> errors;
};

class E2eUefiRefused : public E2eUefi, public ::testing::WithParamInterface<Refusal> {};

TEST_P(E2eUefiRefused, ExitTwoAndRolledBack) {
  const Refusal& c = GetParam();
  VmDef def = baseDef();
  def.firmware = "efi";
  DiskDef disk{"sata0:0", vm_ + ".vmdk", VmdkLayout::kMonolithicSparse, c.content, 96};
  if (c.withShimOnly) {
    disk.espTree = espTree({{"EFI/debian/shimx64.efi", readFile(assetPath("efi/shimx64.efi"))},
                            {"EFI/debian/grub.cfg", grubCfg()}});
  }
  def.disks = {disk};
  makeFolder(def);
  const std::string image = outDir() + "/" + vm_ + ".qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(image);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  EXPECT_EQ(r.exitCode, 2) << describe(r);

  std::vector<std::string> errors;
  for (const auto& e : c.errors) errors.push_back("ERROR: " + e);
  errors.push_back("WARN:  Rolling back: deleting " + image);
  expectLines(r.err, errors);
  expectLines(r.out, {"Step 4/7: Applying UEFI boot fix (libguestfs)...",
                      "Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_EQ(r.out.find("Step 5/7"), std::string::npos) << r.out;
  EXPECT_FALSE(fileExists(image));
  EXPECT_FALSE(domainExists(vm_));
  // stage= belongs to result=failure only.
  expectRecord({{"result", "boot_not_guaranteed"}, {"stage", ""}, {"firmware", "efi"}});
  expectSourceUnchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Guests, E2eUefiRefused,
    ::testing::Values(
        Refusal{"NoEsp", DiskContent::kNoEsp, false,
                {"Firmware is EFI but no EFI System Partition was found on the",
                 "converted disk(s); cannot guarantee boot. Refusing."}},
        // A shim alone at the fallback path stops at "Failed to open \EFI\BOOT\grubx64.efi".
        Refusal{"ShimWithoutGrub", DiskContent::kEsp, true,
                {"The ESP has no clear bootloader to make bootable (none found,",
                 "or several candidates). Refusing rather than ship a VM that",
                 "may not boot. Inspect the guest's ESP and convert manually."}}),
    [](const auto& info) { return std::string(info.param.name); });

// Why a shim without its GRUB is refused, on an image laid out by hand: a shim alone at the
// fallback path stops where it cannot find \EFI\BOOT\grubx64.efi. (That a shim with its
// GRUB beside it boots is shown by the boot cases, through libvirt.)
TEST_F(E2eUefi, HandMadeShimAloneStops) {
  const std::string shim = readFile(assetPath("efi/shimx64.efi"));
  ASSERT_FALSE(shim.empty());
  std::map<std::string, std::string> files{{"EFI/BOOT/BOOTX64.EFI", shim},
                                           {"EFI/debian/grub.cfg", grubCfg()}};
  const std::string image = tmp_.file("hand-made.qcow2");
  RunResult made = runProgram({"bash", std::string(kSourceDir) + "/tests/support/make-disk.sh",
                               image, "64", "esp:40:" + espTree(files)});
  ASSERT_EQ(made.exitCode, 0) << describe(made);

  const std::string work = tmp_.path() + "/boot";
  fs::create_directories(work);
  const std::string notFound = "Failed to open \\EFI\\BOOT\\grubx64.efi - Not Found";
  BootResult boot = bootUefi({image}, "sata", marker(), work, 900, notFound);
  EXPECT_FALSE(boot.reached) << boot.serial;
  EXPECT_NE(boot.serial.find(notFound), std::string::npos) << boot.serial << boot.qemuOutput;
}

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

}  // namespace
}  // namespace test
}  // namespace tarvolin
