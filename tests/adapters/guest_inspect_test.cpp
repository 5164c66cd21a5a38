// The guest check through guestfish: the argument vectors of its server, and the real tool
// on a small Linux-looking guest made here (mkfs.ext4 -d, no launch): one read-only launch
// that reads the facts and the network configuration, one writing launch for --fix-guest,
// whose result is read back with debugfs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixer_support.hpp"
#include "support/cpio_fixture.hpp"
#include "host/guest_access.hpp"

namespace tarvolin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A disk path with a blank in it stays one argument, and each disk gets its own -a. For a remote
// call, the words after "--" are the guestfish command and its operands.
TEST(GuestInspectArgs, ServerAndRemoteCalls) {
  EXPECT_EQ(guestfishListenArgs("vmdk", {"/vm/a.vmdk", "/vm/b c.vmdk"}),
            (std::vector<std::string>{"guestfish", "--listen", "--ro", "--format=vmdk", "-a",
                                      "/vm/a.vmdk", "-a", "/vm/b c.vmdk"}));
  EXPECT_EQ(guestfishRemoteArgs(4242, {"is-file", "/etc/fstab"}),
            (std::vector<std::string>{"guestfish", "--remote=4242", "--", "is-file", "/etc/fstab"}));
  EXPECT_EQ(parseGuestfishPid("GUESTFISH_PID=4242; export GUESTFISH_PID\n"), 4242);
  // The second entry has the right name but no digits, and the last has digits but the wrong name.
  // An unusable line gives no pid, so no remote call can go to a wrong process.
  for (const char* bad : {"", "GUESTFISH_PID=; export", "GUESTFISH_PID=1;", "PID=77"}) {
    EXPECT_FALSE(parseGuestfishPid(bad)) << bad;
  }
}

// Compares whole scripts because the order carries meaning. The root is mounted before /boot,
// which lies inside it, and the original file is copied aside before the upload overwrites it. A
// leading "-" tells guestfish to go on when that command fails, so a guest without a modules file
// does not stop the run. The final download starts at offset 0 with a size of 536870912 bytes,
// which is 512 MiB.
TEST(GuestInspectArgs, FixScript) {
  GuestFixPlan plan;
  plan.mounts = {{"/", "/dev/sda2"}, {"/boot", "/dev/sda1"}};
  plan.files.push_back({"/etc/fstab", "UUID=1 / ext4 defaults 0 1\n", {"x -> UUID=1"}});
  plan.moveLvmDevices = true;
  plan.rebuildInitramfs = true;
  plan.addDrivers = {"ahci"};
  plan.initramfsTool = "initramfs-tools";
  plan.kernelVersion = "6.1.0-18-amd64";
  plan.initrd = "/boot/initrd.img-6.1.0-18-amd64";
  EXPECT_EQ(guestFixScript("/tmp/d", plan, {}),
            "run\nmount /dev/sda2 /\nmount /dev/sda1 /boot\n"
            "cp-a /etc/fstab /etc/fstab.tarvolin-v2v-orig\n"
            "upload /tmp/d/file0 /etc/fstab\n"
            "mv /etc/lvm/devices/system.devices /etc/lvm/devices/system.devices.tarvolin-v2v-orig\n"
            "-cp-a /etc/initramfs-tools/modules /etc/initramfs-tools/modules.tarvolin-v2v-orig\n"
            "upload /tmp/d/modules /etc/initramfs-tools/modules\n"
            "command \"update-initramfs -u -k 6.1.0-18-amd64\"\n"
            "download-offset /boot/initrd.img-6.1.0-18-amd64 /tmp/d/initrd 0 536870912\n");
  // Reuses the plan with the parts already checked switched off, so the cp-a, upload and mv lines
  // for fstab and LVM must disappear. Dracut gets its own configuration file and is given both the
  // image path and the kernel version. The driver name ahci shows in neither script, so the
  // contents of the uploaded modules and dracut.conf files are not covered here.
  plan.initramfsTool = "dracut";
  plan.files.clear();
  plan.moveLvmDevices = false;
  plan.mounts = {{"/", "/dev/sda1"}};
  EXPECT_EQ(guestFixScript("/tmp/d", plan, {}),
            "run\nmount /dev/sda1 /\n"
            "mkdir-p /etc/dracut.conf.d\n"
            "upload /tmp/d/dracut.conf /etc/dracut.conf.d/90-tarvolin-v2v.conf\n"
            "chmod 0644 /etc/dracut.conf.d/90-tarvolin-v2v.conf\n"
            "command \"dracut -f /boot/initrd.img-6.1.0-18-amd64 6.1.0-18-amd64\"\n"
            "download-offset /boot/initrd.img-6.1.0-18-amd64 /tmp/d/initrd 0 536870912\n");
}

// Handed to mkfs.ext4 with -U, so the rewritten fstab line can be compared exactly.
const char kUuid[] = "6f1d3c2a-2f57-4c43-9d9b-1b1e6a3c0f11";
// Stands in both fstab and grub.cfg. It names no disk made here, and the fix must replace it.
const char kRootById[] = "/dev/disk/by-id/scsi-36000c29aaaaaaaaaaaaaaaaaaaaaaaaa";
// The sys_wwid entry is what the inspection must report as hardware ids. The same text is compared
// again once the file has been moved.
const char kLvmDevices[] = "IDTYPE=sys_wwid IDNAME=naa.6000c29aaaa PVID=x\n";

// A whole-disk ext4 guest: Debian's os-release link, GRUB with a VMware by-id root, an
// initramfs with VMware's drivers only, a kernel without e1000, an LVM devices file, a
// crypttab that is a link to /dev/zero, and an ifupdown configuration for ens192.
std::string makeGuest(const TempDir& tmp) {
  const std::string root = tmp.file("root");
  const std::string kver = "6.1.0-test";
  // Creates the parent folders first, so the entries below can come in any order.
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    test::writeFile(root + "/" + rel, text);
  };
  put("usr/lib/os-release", "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  put("etc/fstab", std::string(kRootById) + " / ext4 errors=remount-ro 0 1\n");
  put("boot/grub/grub.cfg", "set default=\"0\"\nmenuentry 'Debian' {\n  linux /boot/vmlinuz-" + kver +
                                " root=" + kRootById + " ro quiet\n  initrd /boot/initrd.img-" +
                                kver + "\n}\n");
  put("boot/vmlinuz-" + kver, "kernel");
  // Holds mptspi and sd_mod but no ahci, which is why a SATA target later reports ahci as a
  // missing driver.
  put("boot/initrd.img-" + kver,
      test::makeCpio({{"usr/lib/modules/" + kver + "/kernel/drivers/message/fusion/mptspi.ko", 10},
                      {"usr/lib/modules/" + kver + "/kernel/drivers/scsi/sd_mod.ko", 10}},
                     test::CpioFilter::kZstd));
  // Lists e1000e and ahci but not e1000. A request for e1000 must therefore end at e1000e, while
  // ahci can still be added because the kernel has it.
  put("lib/modules/" + kver + "/modules.dep",
      "kernel/drivers/net/ethernet/intel/e1000e/e1000e.ko:\nkernel/drivers/ata/ahci.ko:\n");
  put("lib/modules/" + kver + "/modules.builtin", "");
  put("etc/lvm/devices/system.devices", kLvmDevices);
  put("etc/network/interfaces", "auto ens192\niface ens192 inet dhcp\n");
  put("usr/lib/systemd/systemd-udevd", "");
  // The link is relative, so it resolves inside the guest's own tree and not on the host.
  fs::create_symlink("../usr/lib/os-release", root + "/etc/os-release");
  // Reading /dev/zero never reaches an end, so the inspection has to skip this link.
  fs::create_symlink("/dev/zero", root + "/etc/crypttab");
  // These folders stay empty, so the guest has no initramfs tool to run.
  for (const char* dir : {"bin", "sbin", "usr/bin", "usr/sbin", "tmp"}) {
    fs::create_directories(root + "/" + dir);
  }
  const std::string raw = tmp.file("guest.raw");
  const std::string qcow = tmp.file("tarvolin-test-guest.qcow2");
  // mkfs.ext4 -d fills the file system from the folder without a mount. It covers the whole image
  // with no partition table, so the guest's root is /dev/sda itself. The conversion runs only if
  // mkfs succeeded.
  if (!test::runOk({"mkfs.ext4", "-q", "-F", "-U", kUuid, "-d", root, raw, "48M"}) ||
      !test::runOk({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, qcow})) {
    // An ASSERT cannot be used in a function that returns a value, so an empty path reports the
    // failure and the test asserts on it.
    return "";
  }
  return qcow;
}

// Two launches in all: the check reads the source once, the fix writes once.
TEST(BootFixerGuestCheckReal, InspectThenFixTheImage) {
  TempDir tmp;
  const std::string qcow = makeGuest(tmp);
  ASSERT_FALSE(qcow.empty());
  GuestfishGuestAccess guest;
  test::RunClock clock;
  const GuestInspection inspection = guest.inspectGuest({qcow}, "qcow2", true, &clock);
  ASSERT_TRUE(inspection.inspected);
  const GuestFacts& facts = inspection.facts;
  EXPECT_EQ(osDisplayName(facts.os), "Debian GNU/Linux 12 (bookworm)");
  ASSERT_TRUE(facts.kernel);
  EXPECT_EQ(facts.kernel->version, "6.1.0-test");
  ASSERT_TRUE(facts.initramfs);
  EXPECT_EQ(facts.initramfs->modules, (std::set<std::string>{"mptspi", "sd_mod"}));
  ASSERT_EQ(facts.boundNames.size(), 2u);  // fstab and the command line
  EXPECT_EQ(facts.uuids.at(kRootById), kUuid);
  EXPECT_EQ(facts.mounts, (std::vector<std::pair<std::string, std::string>>{{"/", "/dev/sda"}}));
  EXPECT_TRUE(facts.lvm.hardwareIds);
  for (const std::string& path : facts.filesRead) EXPECT_NE(path, "/etc/crypttab");
  ASSERT_TRUE(inspection.network);
  EXPECT_EQ(inspection.network->status, GuestNetworkStatus::kRead);
  EXPECT_EQ(inspection.network->names, std::set<std::string>{"ens192"});

  const GuestCheck check = checkGuest(facts, {"sata", "e1000", false, true});
  EXPECT_EQ(check.nicModel, "e1000e");
  EXPECT_EQ(check.missingDrivers, std::vector<std::string>{"ahci"});
  ASSERT_EQ(check.fix.files.size(), 2u);  // grub.cfg and fstab
  EXPECT_TRUE(check.fix.moveLvmDevices);
  // No dracut or update-initramfs in this guest: the rebuild is not planned.
  EXPECT_FALSE(check.fix.rebuildInitramfs);

  const std::vector<NicLink> links =
      planNicLinks({{"00:50:56:aa:bb:cc", "192"}}, inspection.network->names);
  GuestFixWrite written;
  ASSERT_NO_THROW(written = guest.fixGuest({qcow}, check.fix, links, &clock));
  EXPECT_FALSE(written.rebuilt);

  // What the fix left, read with debugfs: a third launch would show nothing more.
  auto read = [&](const std::string& path) {
    return test::readExt4File(qcow, path).value_or("<missing>");
  };
  EXPECT_EQ(read("/etc/fstab"), "UUID=" + std::string(kUuid) + " / ext4 errors=remount-ro 0 1\n");
  EXPECT_EQ(read(std::string("/etc/fstab") + kOrigSuffix),
            std::string(kRootById) + " / ext4 errors=remount-ro 0 1\n");
  EXPECT_EQ(read("/etc/lvm/devices/system.devices"), "<missing>");
  EXPECT_EQ(read(std::string("/etc/lvm/devices/system.devices") + kOrigSuffix), kLvmDevices);
  EXPECT_EQ(read(links.at(0).path), links[0].text);
}

}  // namespace
}  // namespace tarvolin
