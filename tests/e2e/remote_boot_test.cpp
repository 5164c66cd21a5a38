// Guests that live on an ESXi-like host (tests/support/esx-host.sh), migrated over SSH from
// a folder with spaces in its name reached through the datastore's symlink, then checked
// as the local cases check theirs and booted through libvirt to their marker and lease:
// bootable guests of every disk layout a datastore or a Workstation folder holds, and a
// real Debian guest as ESXi holds it, whose guest check reads it over the same link.
#include <iostream>

#include "e2e_case.hpp"
#include "guest_boot.hpp"
#include "remote_host.hpp"
#include "uefi_image.hpp"

namespace tarvolin {
namespace test {
namespace {

// Bounds of each step on two cores under TCG, as in boot_test.cpp and debian_boot_test.cpp.
constexpr int kToolSec = 420;
constexpr int kShutOffSec = 90;
constexpr int kLeaseSec = 30;
constexpr int kLoginSec = 60;

struct RemoteBootCase {
  const char* name;
  BootableDef guest;
  bool esxiDescriptor;  // the monolithicFlat descriptor rewritten as ESXi writes it
  const char* firmware;  // <os firmware=...>, "" for BIOS
  const char* root;      // the device the guest's root was mounted from
  int bootSec;
};

void PrintTo(const RemoteBootCase& c, std::ostream* os) { *os << c.name; }

class RemoteBootBase : public RemoteCase {
 protected:
  // Starts vm_ and returns its console once the marker (or nothing within bootSec) came.
  std::unique_ptr<GuestConsole> bootToMarker(int bootSec) {
    auto console = std::make_unique<GuestConsole>(vm_);
    const std::string error = console->start(tmp_.path());
    EXPECT_EQ(error, "") << "step 'start the defined domain' failed";
    std::cout << "[ boot     ] " << vm_ << ": " << console->how() << std::endl;
    if (error.empty()) console->waitFor({kMarkerPrefix}, bootSec);
    return console;
  }
};

class E2eRemoteBoot : public RemoteBootBase,
                      public ::testing::WithParamInterface<RemoteBootCase> {};

TEST_P(E2eRemoteBoot, MigratedOverSshBoots) {
  const RemoteBootCase& c = GetParam();
  const std::string folder = host_->datastore() + "/App Server " + c.name;
  ASSERT_NO_THROW(makeBootableFolder(folder, vm_, mac_, c.guest));
  const std::string vmdk = folder + "/" + vm_ + ".vmdk";
  if (c.esxiDescriptor) {
    ASSERT_NO_THROW(makeEsxiDescriptor(vmdk));
  }
  cleanup_.domain(vm_);
  const auto before = hashFiles(folder);

  const std::vector<std::string> args{"--no-guest-check", "-p", host_->uri(folder), "-o", outDir(),
                                      "-y"};
  RunOptions options;
  options.timeoutSec = kToolSec;
  const RunResult r = host_->runTool(args, options);
  ASSERT_FALSE(r.timedOut) << "step 'tarvolin-v2v -y' did not end within " << kToolSec << " s\n"
                           << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_EQ(host_->leftBehind(), "") << "the run left these in its mount namespace";
  const std::string image = outDir() + "/" + vm_ + ".qcow2";
  const bool efi = std::string(c.firmware) == "efi";

  const DomainFacts d = parseDomain(domainXml(vm_));
  ASSERT_EQ(d.disks.size(), 1u);
  EXPECT_EQ(d.disks[0].source, image);
  EXPECT_EQ(d.disks[0].dev, "sda");
  EXPECT_EQ(d.disks[0].bus, "sata");
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].mac, mac_);
  EXPECT_EQ(d.nics[0].model, "e1000");
  EXPECT_EQ(d.firmware, c.firmware);
  if (efi) {
    expectLines(r.out, {"  UEFI: added \\EFI\\BOOT\\BOOTX64.EFI from shimx64.efi.",
                        "  - Firmware: UEFI (OVMF), Secure Boot disabled."});
    const std::string loaders = std::string(TARVOLIN_E2E_BOOT_CACHE) + "/efi/";
    expectOnlyFallbackAdded(vmdk, image,
                            {{"efi/boot/bootx64.efi", readFile(loaders + "shimx64.efi")},
                             {"efi/boot/grubx64.efi", readFile(loaders + "grubx64.efi")}},
                            tmp_.path());
  } else {
    EXPECT_EQ(compareImages(vmdk, "vmdk", image, "qcow2"), "");
  }
  expectRecord({{"result", "success"}, {"stage", ""}, {"firmware", efi ? "efi" : "bios"},
                {"hw", "sata+e1000"}});
  // The run log names the source as it was given: the URI.
  expectRunLog(args, false, {" Conversion complete: " + vm_});
  EXPECT_EQ(hashFiles(folder), before) << "the run changed the source folder";

  auto console = bootToMarker(c.bootSec);
  const BootMarker m = findMarker(console->text());
  ASSERT_TRUE(m.seen) << "step 'boot to the guest's marker' did not end within " << c.bootSec
                      << " s\n--- serial console ---\n"
                      << consoleTail(console->text());
  std::cout << "[ boot     ] " << vm_ << ": root=" << m.root << " nic=" << m.nic << " ip=" << m.ip
            << std::endl;
  EXPECT_EQ(m.root, c.root);
  EXPECT_NE(m.ip, "none") << "udhcpc got no address on " << m.nic;
  const std::string leases = waitForLease(mac_, m.ip, kLeaseSec);
  EXPECT_NE(leases.find(" " + m.ip + "/"), std::string::npos) << leases;
  EXPECT_TRUE(console->waitShutOff(kShutOffSec))
      << "step 'guest powers off' did not end within " << kShutOffSec << " s";
}

// clang-format off
const RemoteBootCase kCases[] = {
    // name, guest {firmware, guestOS, disks, root disk, VMDK subformat}, ESXi descriptor,
    // firmware, root device, seconds to boot
    {"BiosEsxiFlat", {"bios", "debian12-64", 1, 1, "monolithicFlat"}, true, "", "/dev/sda1", 240},
    {"BiosSplitSparse", {"bios", "debian12-64", 1, 1, "twoGbMaxExtentSparse"}, false, "",
     "/dev/sda1", 240},
    {"UefiMonolithicSparse", {"efi", "debian12-64", 1, 1, "monolithicSparse"}, false, "efi",
     "/dev/sda2", 420},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Guests, E2eRemoteBoot, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class E2eRemoteBootDebian : public RemoteBootBase {};

// A Debian guest as ESXi holds it (pvscsi, vmxnet3 as ens160, a static address, a VMFS
// flat disk), migrated with its NIC name kept: the guest check and the NIC-name read go
// over the link, the .link file is written into the converted image, and the guest gets
// its lease on ens160.
TEST_F(E2eRemoteBootDebian, EsxiGuestKeepsEns160) {
  const std::string folder = host_->datastore() + "/Debian 12 (ESXi)";
  ASSERT_NO_THROW(makeDebianFolder(folder, vm_, mac_, {"bios", "ifupdown", "ens160", "esxi", "160"}));
  // Its monolithicSparse disk as a VMFS flat extent and descriptor.
  const std::string vmdk = folder + "/" + vm_ + ".vmdk";
  const std::string sparse = tmp_.file("sparse.vmdk");
  std::filesystem::rename(vmdk, sparse);
  RunOptions bounded;
  bounded.timeoutSec = 300;
  const RunResult made = runProgram({"qemu-img", "convert", "-q", "-f", "vmdk", "-O", "vmdk", "-o",
                                     "subformat=monolithicFlat", sparse, vmdk},
                                    bounded);
  ASSERT_EQ(made.exitCode, 0) << describe(made);
  std::filesystem::remove(sparse);
  ASSERT_NO_THROW(makeEsxiDescriptor(vmdk));
  cleanup_.domain(vm_);
  const auto before = hashFiles(folder);

  RunOptions options;
  options.timeoutSec = kToolSec;
  const RunResult r =
      host_->runTool({"-p", host_->uri(folder), "-o", outDir(), "-y", "--keep-nic-names"}, options);
  ASSERT_FALSE(r.timedOut) << "step 'tarvolin-v2v -y' did not end within " << kToolSec << " s\n"
                           << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_EQ(host_->leftBehind(), "") << "the run left these in its mount namespace";
  expectLines(r.out, {"  NIC names: wrote /etc/systemd/network/10-tarvolin-v2v-ens160.link (ens160 for " +
                      mac_ + ")."});
  for (const std::string& line : linesWith(r.out, "  NIC names: ")) {
    std::cout << "[ tool     ] " << vm_ << ":" << line << "\n";
  }
  EXPECT_EQ(hashFiles(folder), before) << "the run changed the source folder";

  auto console = bootToMarker(420);
  const BootMarker m = findMarker(console->text());
  ASSERT_TRUE(m.seen) << "step 'boot to the guest's marker' did not end within 420 s\n"
                      << consoleTail(console->text());
  EXPECT_EQ(m.root, "/dev/sda1");
  EXPECT_EQ(m.nic, "ens160") << "ifaces=" << markerIfaces(console->text());
  EXPECT_NE(m.ip, "none");
  EXPECT_EQ(console->waitFor({" login: "}, kLoginSec, false), 0)
      << "step 'login prompt on the serial console' did not end within " << kLoginSec << " s\n"
      << consoleTail(console->text());
  printBootLines(vm_, console->text());
  const std::string leases = waitForLease(mac_, m.ip, kLeaseSec);
  EXPECT_NE(leases.find(" " + m.ip + "/"), std::string::npos) << leases;
  std::cout << "[ lease    ] " << vm_ << ": " << leases << std::flush;
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
