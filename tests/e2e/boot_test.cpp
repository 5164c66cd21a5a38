// A migrated guest boots: real runs (-y) of bootable VM folders, then the defined domain is
// started and watched on its serial console up to the guest's marker, and its DHCP lease
// on the source MAC is looked up. Without KVM a live TCG copy of the domain is started.
// The UEFI rows also show that the boot fix added exactly the fallback loader(s) to the ESP
// and changed nothing else on the disk.
#include <iostream>
#include <map>

#include "e2e_case.hpp"
#include "guest_boot.hpp"
#include "host/domain_xml_builder.hpp"
#include "uefi_image.hpp"

namespace tarvolin {
namespace test {
namespace {

// Bounds of each step, for a slow two-core machine under TCG (BIOS boots in about 30 s
// here, UEFI in about 100 s). With the builder's 180 s their sum stays below the CTest
// time-out of the suite, so that a hang fails with the name of its step.
constexpr int kShutOffSec = 90;
constexpr int kLeaseSec = 30;
constexpr int kControlStepSec = 120;

struct BootCase {
  const char* name;
  BootableDef guest;
  std::vector<std::string> toolArgs;  // after -p, -o, -y
  const char* bus;                    // every disk's bus in the domain
  const char* nicModel;
  const char* hw;        // hw= of the application-log record
  const char* firmware;  // <os firmware=...>, "" for BIOS
  const char* dev;       // the first disk's target device
  const char* root;      // the device the guest's root was mounted from
  int toolSec;
  int bootSec;
  // With efi: the loader the boot fix copies to the fallback path.
  const char* fallbackFrom = "shimx64.efi";
  // Further lines of the tool's standard output and standard error.
  std::vector<std::string> outLines = {};
  std::vector<std::string> errLines = {};
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

// The last milestone the console shows, to name the step where a boot hung.
std::string lastMilestone(const std::string& console) {
  static const std::pair<const char*, const char*> kMilestones[] = {
      {"BdsDxe: starting", "the firmware started a boot loader"},
      {"Linux version", "the kernel started"},
      {"Loading, please wait", "the initramfs started"},
      {"EXT4-fs (", "a root file system was mounted"},
      {"udhcpc: started", "the guest's init asked for a DHCP lease"},
  };
  std::string reached = "nothing on the serial console (firmware or boot loader)";
  for (const auto& [needle, what] : kMilestones) {
    if (console.find(needle) != std::string::npos) reached = what;
  }
  return reached;
}

// The opening tag of the domain element, which holds its type.
std::string domainType(const std::string& xml) {
  const size_t at = xml.find("<domain ");
  return at == std::string::npos ? "" : xml.substr(at, xml.find('>', at) - at + 1);
}

class BootCaseBase : public E2eCase {
 protected:
  void makeGuest(const BootableDef& guest) {
    ASSERT_NO_THROW(makeBootableFolder(srcDir(), vm_, mac_, guest));
    cleanup_.domain(vm_);
    sourceHashes_ = hashFiles(srcDir());
  }

  // The boot fix's additions to the ESP of the first disk: the loader the tool names, and
  // the GRUB a shim loads from beside itself.
  void expectFallbackOnEsp(const BootCase& c, const std::string& image) {
    const std::string loaders = std::string(TARVOLIN_E2E_BOOT_CACHE) + "/efi/";
    std::map<std::string, std::string> added{
        {"efi/boot/bootx64.efi", readFile(loaders + c.fallbackFrom)}};
    if (std::string(c.fallbackFrom) == "shimx64.efi") {
      added["efi/boot/grubx64.efi"] = readFile(loaders + "grubx64.efi");
    }
    for (const auto& [path, content] : added) ASSERT_FALSE(content.empty()) << path;
    expectOnlyFallbackAdded(srcDir() + "/" + vm_ + ".vmdk", image, added, tmp_.path());
  }

  // Starts vm_ and waits for the marker or one of `giveUp`; returns the console.
  std::unique_ptr<GuestConsole> boot(const std::vector<std::string>& giveUp, int bootSec,
                                     int* seen) {
    auto console = std::make_unique<GuestConsole>(vm_);
    const std::string error = console->start(tmp_.path());
    EXPECT_EQ(error, "") << "step 'start the defined domain' failed";
    std::cout << "[ boot     ] " << vm_ << ": " << console->how() << std::endl;
    std::vector<std::string> needles{kMarkerPrefix};
    needles.insert(needles.end(), giveUp.begin(), giveUp.end());
    *seen = error.empty() ? console->waitFor(needles, bootSec) : -1;
    return console;
  }

  // The whole case: build, migrate, check the definition, boot, check marker and lease.
  void migrateAndBoot(const BootCase& c);

  std::map<std::string, std::string> sourceHashes_;
};

void BootCaseBase::migrateAndBoot(const BootCase& c) {
  makeGuest(c.guest);
  if (HasFatalFailure()) return;

  // libguestfs sees no OS in these busybox guests: the guest check would only cost a launch.
  std::vector<std::string> args{"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"};
  args.insert(args.end(), c.toolArgs.begin(), c.toolArgs.end());
  RunOptions options;
  options.timeoutSec = c.toolSec;
  RunResult r = runTool(args, options);
  ASSERT_FALSE(r.timedOut) << "step 'tarvolin-v2v -y' did not end within " << c.toolSec << " s\n"
                           << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const bool efi = std::string(c.firmware) == "efi";
  if (efi) {
    expectLines(r.out, {std::string("  UEFI: added \\EFI\\BOOT\\BOOTX64.EFI from ") +
                            c.fallbackFrom + ".",
                        "  - Firmware: UEFI (OVMF), Secure Boot disabled."});
  }
  expectLines(r.out, c.outLines);
  expectLines(r.err, c.errLines);

  // The hardware the tool chose, as defined.
  const std::string defined = domainXml(vm_);
  DomainFacts d = parseDomain(defined);
  ASSERT_EQ(d.disks.size(), static_cast<size_t>(c.guest.disks));
  for (const auto& disk : d.disks) EXPECT_EQ(disk.bus, c.bus) << disk.source;
  EXPECT_EQ(d.disks[0].dev, c.dev);
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].model, c.nicModel);
  EXPECT_EQ(d.nics[0].mac, mac_);
  EXPECT_EQ(d.firmware, c.firmware);
  if (efi) {
    // Every UEFI row is a Linux guest on one disk.
    EXPECT_NE(d.machine.find("q35"), std::string::npos) << d.machine;
    EXPECT_EQ(d.clock, "utc");
    EXPECT_EQ(d.disks[0].source, outDir() + "/" + vm_ + ".qcow2");
    expectFallbackOnEsp(c, d.disks[0].source);
  }
  expectRecord({{"result", "success"},
                {"stage", ""},
                {"firmware", efi ? "efi" : "bios"},
                {"hw", c.hw}});
  EXPECT_EQ(hashFiles(srcDir()), sourceHashes_) << "the run changed the source folder";

  int seen = -1;
  // A firmware that refuses every boot option gives up long before the bound.
  auto console = boot({"Access Denied", "No bootable option or device was found"}, c.bootSec,
                      &seen);
  const BootMarker m = findMarker(console->text());
  ASSERT_TRUE(m.seen) << "step 'boot to the guest's marker' "
                      << (seen > 0 ? "failed: the firmware refused to boot"
                                   : "did not end within " + std::to_string(c.bootSec) + " s")
                      << "; last reached: " << lastMilestone(console->text())
                      << "\n--- serial console ---\n"
                      << consoleTail(console->text());
  std::cout << "[ boot     ] " << vm_ << ": root=" << m.root << " nic=" << m.nic << " ip=" << m.ip
            << std::endl;
  EXPECT_EQ(m.root, c.root) << "the root came from another device than the bus implies";
  EXPECT_NE(m.ip, "none") << "udhcpc got no address on " << m.nic;
  const std::string leases = waitForLease(mac_, m.ip, kLeaseSec);
  EXPECT_NE(leases.find(" " + m.ip + "/"), std::string::npos)
      << "virsh net-dhcp-leases default has no lease of " << m.ip << " for " << mac_ << ":\n"
      << leases;
  EXPECT_TRUE(console->waitShutOff(kShutOffSec))
      << "step 'guest powers off' did not end within " << kShutOffSec << " s";
  // A TCG copy ran, not a changed definition.
  EXPECT_EQ(domainType(domainXml(vm_)), domainType(defined));
}

class E2eBoot : public BootCaseBase, public ::testing::WithParamInterface<BootCase> {};
class E2eBootUefi : public E2eBoot {};
class E2eBootUefiControl : public BootCaseBase {};

TEST_P(E2eBoot, MigratedGuestBoots) { migrateAndBoot(GetParam()); }
TEST_P(E2eBootUefi, MigratedGuestBoots) { migrateAndBoot(GetParam()); }

// BIOS and UEFI rows run in separate suites: CTest gives them different time-outs.
// clang-format off
const BootCase kBiosCases[] = {
    // name, guest {firmware, guestOS, disks, root disk, VMDK subformat}, tool arguments,
    // disk bus, NIC model, record hw=, firmware, first disk's target, root device,
    // seconds for the tool, seconds to boot
    {"BiosDefault", {}, {}, "sata", "e1000", "sata+e1000", "", "sda", "/dev/sda1", 240, 240},
    {"BiosLegacyWindowsProfile", {"bios", "winxppro", 1, 1, "streamOptimized"}, {},
     "ide", "e1000", "ide+e1000", "", "hda", "/dev/sda1", 240, 240},
    {"BiosVirtio", {"bios", "debian12-64", 1, 1, "monolithicFlat"}, {"--virtio"},
     "virtio", "virtio", "virtio", "", "vda", "/dev/vda1", 240, 240},
    {"TwoDisksRootOnSecond", {"bios", "debian12-64", 2, 2, "twoGbMaxExtentSparse"}, {},
     "sata", "e1000", "sata+e1000", "", "sda", "/dev/sdb1", 240, 240},
};
const BootCase kUefiCases[] = {
    // shim and GRUB under /EFI/debian only: the boot fix's fallback loader is the way in.
    {"UefiShimGrubNoFallback", {"efi", "debian12-64", 1, 1, "streamOptimized"}, {},
     "sata", "e1000", "sata+e1000", "efi", "sda", "/dev/sda2", 420, 420},
    // The shim becomes BOOTX64.EFI and its GRUB goes beside it, where the shim looks for it.
    {"UefiShimGrubVirtio", {"efi", "debian12-64", 1, 1, "monolithicSparse"}, {"--virtio"},
     "virtio", "virtio", "virtio", "efi", "vda", "/dev/vda2", 420, 420, "shimx64.efi",
     {"  Storage/Net  : virtio / virtio",
      "  - Storage and network set to virtio (--virtio)."},
     {"WARN:  --virtio set: using virtio storage and network. This requires the",
      "WARN:  guest to ALREADY have virtio modules in its initramfs, or the VM",
      "WARN:  will not boot. Omit --virtio for a guaranteed boot on default hardware."}},
    // GRUB alone, as on a VM that ran with Secure Boot off: it is copied alone and finds
    // its grub.cfg through its built-in prefix. The domain must not get Secure Boot
    // firmware, which refuses it ("Access Denied").
    {"UefiLoneGrubSecureBootOff",
     {"efi", "debian12-64", 1, 1, "monolithicSparse", "grub"}, {},
     "sata", "e1000", "sata+e1000", "efi", "sda", "/dev/sda2", 420, 420, "grubx64.efi"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Guests, E2eBoot, ::testing::ValuesIn(kBiosCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Guests, E2eBootUefi, ::testing::ValuesIn(kUefiCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The control: the same UEFI guest converted by a plain qemu-img and defined as the tool
// defines it, but without the boot fix, does not boot from a fresh NVRAM.
TEST_F(E2eBootUefiControl, PlainConversionWithoutBootFixDoesNotBoot) {
  makeGuest(kUefiCases[0].guest);
  if (HasFatalFailure()) return;
  const std::string image = outDir() + "/" + vm_ + ".qcow2";
  RunOptions bounded;
  bounded.timeoutSec = kControlStepSec;
  RunResult r = runProgram({"qemu-img", "convert", "-q", "-f", "vmdk", "-O", "qcow2",
                            srcDir() + "/" + vm_ + ".vmdk", image},
                           bounded);
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  DomainSpec spec;
  spec.vmName = vm_;
  spec.vcpus = 1;
  spec.memoryMb = 384;
  spec.osinfo = "detect=on,require=off";
  spec.clockOffset = "utc";
  spec.uefi = true;
  spec.disks = {{image, "sata"}};
  spec.nics = {{"e1000", mac_}};
  {
    const HostLock lock = holdHostLock();
    r = runProgram(buildVirtInstallArgv(spec), bounded);
  }
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  writeFile(tmp_.file("domain.xml"), r.out);
  r = runProgram({"virsh", "define", tmp_.file("domain.xml")}, bounded);
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  // Nothing at the fallback path: the disk's entry fails, the firmware goes on to its shell
  // (which the Secure Boot build refuses to start) and then finds nothing to boot.
  const std::string noBoot = "BdsDxe: No bootable option or device was found.";
  int seen = -1;
  auto console = boot({"EFI Internal Shell", noBoot}, 420, &seen);
  std::cout << "[ boot     ] " << vm_ << ": "
            << (seen == 1   ? "the firmware went on to its shell"
                : seen == 2 ? "the firmware found nothing to boot"
                            : "no end of the firmware's search within 420 s")
            << std::endl;
  EXPECT_FALSE(findMarker(console->text()).seen)
      << "the guest booted without the fallback loader: the boot cases prove nothing\n"
      << consoleTail(console->text());
  EXPECT_NE(console->text().find("BdsDxe: failed to load Boot0001"), std::string::npos)
      << "the firmware did not try the disk and fail (or the console showed nothing)\n"
      << consoleTail(console->text());
  EXPECT_EQ(leasesOf(mac_), "") << "the guest reached its init and asked for a lease";
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
