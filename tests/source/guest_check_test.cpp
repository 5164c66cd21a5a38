// The guest check from a guest's files to its findings, decisions and --fix-guest plan, over
// an in-memory guest.
#include "guest/guest_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/cpio_fixture.hpp"

namespace tarvolin {
namespace {

// A guest as a map of regular files; `links` are symbolic links (never read as files).
class MemoryGuest final : public GuestFileReader {
 public:
  // Absolute path -> content. Folders have no entry of their own; they exist only as the front
  // part of a file's path.
  std::map<std::string, std::string> files;
  std::vector<std::string> links;
  std::map<std::string, std::string> uuids;  // appliance device -> UUID
  std::vector<std::string> asked;

  // Gives no value for a missing file, a link and a file above maxBytes alike; a file of exactly
  // maxBytes is still read. A path listed in both `files` and `links` counts as a link.
  std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) override {
    asked.push_back(path);
    const auto it = files.find(path);
    if (it == files.end() || isLink(path) || it->second.size() > maxBytes) return std::nullopt;
    return it->second;
  }
  // True for a link that readFile refuses. That pair of answers is how a test presents something
  // that is there but cannot be read. A folder is not found, as it has no entry.
  bool exists(const std::string& path) override { return files.count(path) != 0 || isLink(path); }
  // Lists only regular files directly in the folder, in the map's sorted order; links and
  // subfolders are left out. For "/boot", "/boot/grub/grub.cfg" leaves "grub/grub.cfg", which
  // still holds a '/' and is dropped.
  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> names;
    for (const auto& f : files) {
      // The slash is part of the comparison, so "/boot" does not match "/boot2/x". A path shorter
      // than the prefix compares unequal, which keeps the substr below in range.
      if (f.first.compare(0, dir.size() + 1, dir + "/") != 0) continue;
      const std::string rest = f.first.substr(dir.size() + 1);
      if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return names;
  }
  // Answers only for devices the test has entered, so a device without a UUID is the default.
  std::optional<std::string> fsUuid(const std::string& device) override {
    const auto it = uuids.find(device);
    if (it == uuids.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool isLink(const std::string& path) const {
    for (const std::string& l : links) {
      if (l == path) return true;
    }
    return false;
  }
};

// The expected blocker text further down spells this version out, so the two have to change
// together.
const char kKver[] = "6.1.0-18-amd64";

// Debian 12 with initramfs-tools; its initramfs holds `initrdModules`.
MemoryGuest debianGuest(const std::vector<std::string>& initrdModules) {
  MemoryGuest g;
  // The release file is under /usr/lib and the usual /etc path is only a link, which the reader
  // refuses. The name can therefore only be found by looking at both places.
  g.files["/usr/lib/os-release"] = "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  g.links.push_back("/etc/os-release");
  // One menu entry and no default line, so this entry is the one that boots. It names the kernel
  // and the initramfs the check looks into.
  g.files["/boot/grub/grub.cfg"] = std::string("menuentry 'Debian' {\n  linux /boot/vmlinuz-") +
                                   kKver + " root=UUID=r ro\n  initrd /boot/initrd.img-" + kKver +
                                   "\n}\n";
  g.files[std::string("/boot/vmlinuz-") + kKver] = "k";
  // Each entry is a path and a size. The modules are placed under the kernel's folder, as in a
  // real initramfs, so "ahci" becomes usr/lib/modules/6.1.0-18-amd64/kernel/ahci.ko.
  std::vector<std::pair<std::string, std::size_t>> entries{{"init", 10}};
  for (const std::string& m : initrdModules) {
    entries.emplace_back(std::string("usr/lib/modules/") + kKver + "/kernel/" + m + ".ko", 1);
  }
  g.files[std::string("/boot/initrd.img-") + kKver] = test::makeCpio(entries, test::CpioFilter::kZstd);
  // What the installed kernel offers, in contrast to what the initramfs holds. Both Intel network
  // drivers are listed and no virtio_net, which the tests of the network card build on.
  g.files[std::string("/lib/modules/") + kKver + "/modules.dep"] =
      "kernel/drivers/net/ethernet/intel/e1000/e1000.ko:\n"
      "kernel/drivers/net/ethernet/intel/e1000e/e1000e.ko:\nkernel/drivers/ata/ahci.ko:\n";
  // sd_mod is part of the kernel itself, so its absence from the initramfs must not be reported.
  g.files[std::string("/lib/modules/") + kKver + "/modules.builtin"] = "kernel/drivers/scsi/sd_mod.ko\n";
  g.files["/usr/sbin/update-initramfs"] = "#!/bin/sh\n";
  g.files["/etc/initramfs-tools/modules"] = "# List of modules\nmptspi\n";
  // The root is named by UUID, so the plain guest has no device name bound to the old hardware.
  g.files["/etc/fstab"] = "UUID=r / ext4 errors=remount-ro 0 1\n";
  return g;
}

GuestCheck check(MemoryGuest& g, bool fixGuest, const std::string& bus = "sata",
                 std::size_t disks = 1) {
  // The virtio bus also asks for the virtio network card and sets the flag after it; with any
  // other bus the card asked for is e1000. check(g, false) thus passes {"sata", "e1000", false,
  // false}, with one disk.
  return checkGuest(readGuestFacts(g, disks), {bus, bus == "virtio" ? "virtio" : "e1000",
                                               bus == "virtio", fixGuest});
}

std::size_t count(const GuestCheck& c, FindingLevel level, bool fixed) {
  std::size_t n = 0;
  // Adds the truth of the whole condition, 1 or 0. Both level and fixed must match, so a finding
  // that --fix-guest takes care of drops out of the count of open ones.
  for (const GuestFinding& f : c.findings) n += f.level == level && f.fixed == fixed;
  return n;
}

TEST(GuestCheckTest, AReadyGuestHasNoFindings) {
  MemoryGuest g = debianGuest({"ahci"});
  const GuestCheck c = check(g, false);
  EXPECT_EQ(osDisplayName(c.facts.os), "Debian GNU/Linux 12 (bookworm)");
  // Has to stop the test, since the next line dereferences the kernel.
  ASSERT_TRUE(c.facts.kernel);
  EXPECT_EQ(c.facts.kernel->version, kKver);
  EXPECT_TRUE(c.findings.empty());
  EXPECT_TRUE(c.missingDrivers.empty());  // sd_mod is built in
  EXPECT_EQ(c.nicModel, "e1000");
  EXPECT_EQ(c.facts.initramfsTool, "initramfs-tools");
}

TEST(GuestCheckTest, MissingBusDriverIsABlockerThatFixGuestMends) {
  // Only drivers for VMware's disk controllers are in the initramfs; ahci, which the sata bus
  // needs, is installed but not included.
  MemoryGuest g = debianGuest({"mptspi", "vmw_pvscsi"});
  GuestCheck c = check(g, false);
  EXPECT_EQ(c.missingDrivers, std::vector<std::string>{"ahci"});
  ASSERT_EQ(count(c, FindingLevel::kBlocker, false), 1u);
  const std::string text = blockerText(c.findings[0]);
  EXPECT_NE(text.find("will not find its root disk"), std::string::npos) << text;
  EXPECT_NE(text.find("/boot/initrd.img-6.1.0-18-amd64 has no driver for the sata disk bus (ahci)"),
            std::string::npos) << text;
  // The plan is there, for the dry run to show; only --fix-guest carries it out.
  EXPECT_FALSE(c.findings[0].fixed);
  EXPECT_EQ(c.fix.addDrivers, std::vector<std::string>{"ahci"});

  c = check(g, true);
  // The finding stays in the list and is only marked as fixed, so the operator can still be told
  // about it. The number of open blockers goes from 1 to 0.
  EXPECT_TRUE(c.findings[0].fixed);
  EXPECT_EQ(count(c, FindingLevel::kBlocker, false), 0u);
  EXPECT_EQ(c.fix.addDrivers, std::vector<std::string>{"ahci"});
  EXPECT_TRUE(c.fix.rebuildInitramfs);
  EXPECT_EQ(c.fix.kernelVersion, kKver);
  // Nothing after a module name: initramfs-tools hands it to modprobe as an argument.
  EXPECT_EQ(c.fix.initramfsModules,
            "# List of modules\nmptspi\n" + std::string(kInitramfsToolsMarker) + "\nahci\n");

  // virtio wants its own drivers.
  EXPECT_EQ(check(g, false, "virtio").missingDrivers,
            (std::vector<std::string>{"virtio_blk", "virtio_pci"}));
}

TEST(GuestCheckTest, FixGuestWithoutAnInitramfsToolIsABlocker) {
  MemoryGuest g = debianGuest({"mptspi"});
  // /etc/initramfs-tools/modules is still there. The configuration alone does not count as a tool;
  // the program that rebuilds the initramfs has to exist.
  g.files.erase("/usr/sbin/update-initramfs");
  const GuestCheck c = check(g, true);
  // Even with --fix-guest nothing is marked as fixed, because without a rebuild a driver cannot
  // get into the initramfs. The first finding names the lacking tool.
  EXPECT_EQ(count(c, FindingLevel::kBlocker, false), 2u);
  EXPECT_NE(blockerText(c.findings[0]).find("neither dracut nor update-initramfs"), std::string::npos);
  EXPECT_FALSE(c.fix.rebuildInitramfs);
}

TEST(GuestCheckTest, DracutGuestGetsADropIn) {
  MemoryGuest g = debianGuest({"mptspi"});
  // The other tool has to go, so that dracut is the only one the guest offers.
  g.files.erase("/usr/sbin/update-initramfs");
  g.files["/usr/bin/dracut"] = "#!/bin/bash\n";
  const GuestCheck c = check(g, true);
  EXPECT_EQ(c.fix.initramfsTool, "dracut");
  // That text belongs to the initramfs-tools file, so a dracut guest must not receive one.
  EXPECT_TRUE(c.fix.initramfsModules.empty());
  // The spaces inside the quotes matter: dracut's configuration appends with += as plain text, and
  // without them the names from two files would run together into one.
  EXPECT_NE(dracutDropInText({"ahci"}).find("\nadd_drivers+=\" ahci \"\n"), std::string::npos);
}

TEST(GuestCheckTest, NicModelFollowsTheGuestKernel) {
  struct Case {
    std::string dep;
    std::string bus;
    std::string model;
    bool warning;
  };
  // The card asked for is kept when the kernel has its driver, otherwise the one it does have is
  // taken. In the third row virtio is asked for, only e1000e is there, and e1000e is chosen
  // without a warning. In the fourth only virtio_net is there but virtio was not asked for, so
  // e1000 stays and a warning says so.
  const std::vector<Case> cases{
      {"e1000e/e1000e.ko:\n", "sata", "e1000e", false},       // a RHEL 8 kernel
      {"e1000/e1000.ko:\ne1000e/e1000e.ko:\n", "sata", "e1000", false},
      {"e1000e/e1000e.ko:\n", "virtio", "e1000e", false},     // no virtio_net
      {"virtio_net.ko:\n", "sata", "e1000", true},            // virtio only with --virtio
      {"virtio_net.ko:\n", "virtio", "virtio", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dep + k.bus);
    // The initramfs has the disk drivers of both buses, so the only finding a row can raise is the
    // one about the network card.
    MemoryGuest g = debianGuest({"ahci", "virtio_blk", "virtio_pci"});
    g.files[std::string("/lib/modules/") + kKver + "/modules.dep"] = k.dep;
    const GuestCheck c = check(g, false, k.bus);
    EXPECT_EQ(c.nicModel, k.model);
    // A reason is given exactly when the model differs from the one the bus asks for. The fourth
    // row therefore has a warning but no reason.
    EXPECT_EQ(c.nicReason.empty(), k.model == (k.bus == "virtio" ? "virtio" : "e1000"));
    EXPECT_EQ(count(c, FindingLevel::kWarning, false), k.warning ? 1u : 0u);
  }
  // Without modules.dep it is unknown which drivers exist, and the card asked for stays.
  MemoryGuest unknown = debianGuest({"ahci"});
  unknown.files.erase(std::string("/lib/modules/") + kKver + "/modules.dep");
  EXPECT_EQ(check(unknown, false).nicModel, "e1000");
}

TEST(GuestCheckTest, VmwareDeviceNames) {
  MemoryGuest g = debianGuest({"ahci"});
  const std::string data = "/dev/disk/by-id/scsi-36000c29b-part2";
  // Root is named by UUID and is no finding. /data has no nofail, so its mount failing stops the
  // boot; the swap line fails without that effect.
  g.files["/etc/fstab"] = "UUID=r / ext4 defaults 0 1\n" + data + " /data ext4 defaults 0 2\n"
                          "/dev/disk/by-id/scsi-36000c29b-part3 none swap sw 0 0\n";
  // -part2 on the only disk is /dev/sda2 in the appliance. /dev/sda3 gets no UUID.
  g.uuids["/dev/sda2"] = "0d0e-1f";
  GuestCheck c = check(g, false);
  ASSERT_EQ(c.findings.size(), 2u);
  EXPECT_EQ(c.findings[0].level, FindingLevel::kBlocker);
  EXPECT_EQ(blockerText(c.findings[0]),
            "/etc/fstab names " + data + " for /data, a name bound to the VMware hardware that "
            "will not exist on the new one: the migrated VM will not boot (it stops in emergency "
            "mode).\nRe-run with --fix-guest to change it to UUID=, or use UUID= in the guest "
            "before migrating.");
  EXPECT_EQ(c.findings[1].level, FindingLevel::kWarning);  // swap: the boot goes on

  c = check(g, true);
  EXPECT_EQ(count(c, FindingLevel::kBlocker, false), 0u);
  ASSERT_EQ(c.fix.files.size(), 1u);
  EXPECT_EQ(c.fix.files[0].path, "/etc/fstab");
  // Only the name is replaced. The other fields, the spacing and the remaining lines, the swap
  // line included, are written back as they were.
  EXPECT_EQ(c.fix.files[0].text, "UUID=r / ext4 defaults 0 1\nUUID=0d0e-1f /data ext4 defaults 0 2\n"
                                 "/dev/disk/by-id/scsi-36000c29b-part3 none swap sw 0 0\n");
  EXPECT_EQ(c.fix.files[0].changes, std::vector<std::string>{data + " -> UUID=0d0e-1f"});

  // With two disks the name cannot be pinned to one: still a blocker.
  c = check(g, true, "sata", 2);
  EXPECT_EQ(count(c, FindingLevel::kBlocker, false), 1u);
  EXPECT_TRUE(c.fix.files.empty());
}

TEST(GuestCheckTest, HostileUuidIsNotWritten) {
  MemoryGuest g = debianGuest({"ahci"});
  g.files["/etc/fstab"] = "/dev/disk/by-id/scsi-36000c29b-part1 / ext4 defaults 0 1\n";
  // A line end inside the UUID would start a second fstab line. Such a value is not used, so the
  // blocker stays open even with --fix-guest.
  g.uuids["/dev/sda1"] = "x\ny";
  EXPECT_EQ(count(check(g, true), FindingLevel::kBlocker, false), 1u);
}

TEST(GuestCheckTest, LvmDevicesFileAndHeadsUps) {
  MemoryGuest g = debianGuest({"ahci"});
  // The file ties LVM to the ids of the old disks, hence the blocker. The two files below it bring
  // one warning each.
  g.files["/etc/lvm/devices/system.devices"] = "IDTYPE=sys_wwid IDNAME=naa.6000c29 PVID=x\n";
  g.files["/usr/bin/vmware-uninstall-tools.pl"] = "#!/usr/bin/perl\n";
  g.files["/etc/cloud/cloud.cfg"] = "users: []\n";
  GuestCheck c = check(g, false);
  EXPECT_EQ(count(c, FindingLevel::kBlocker, false), 1u);
  EXPECT_EQ(count(c, FindingLevel::kWarning, false), 2u);
  c = check(g, true);
  EXPECT_TRUE(c.fix.moveLvmDevices);
  EXPECT_FALSE(c.fix.rebuildInitramfs);  // the initramfs holds no copy

  MemoryGuest copy = debianGuest({"ahci"});
  copy.files["/etc/lvm/devices/system.devices"] = "IDTYPE=sys_wwid IDNAME=naa.6000c29 PVID=x\n";
  // This initramfs carries a copy of the devices file, so moving the one on disk is not enough and
  // a rebuild is planned. ahci.ko is included, in a folder of no meaning, so that no driver has to
  // be added and the copy is the only cause of the rebuild.
  copy.files[std::string("/boot/initrd.img-") + kKver] = test::makeCpio(
      {{"etc/lvm/devices/system.devices", 5}, {"x/ahci.ko", 1}}, test::CpioFilter::kGzip);
  c = check(copy, true);
  EXPECT_TRUE(c.fix.moveLvmDevices);
  EXPECT_TRUE(c.fix.rebuildInitramfs);
  EXPECT_TRUE(c.fix.addDrivers.empty());

  // The file is empty; its mere existence switches cloud-init off. Its warning goes and the one
  // for the VMware tools remains, 2 becoming 1.
  g.files["/etc/cloud/cloud-init.disabled"] = "";
  EXPECT_EQ(count(check(g, false), FindingLevel::kWarning, false), 1u);
}

TEST(GuestCheckTest, UnlistableInitramfsIsAWarning) {
  MemoryGuest g = debianGuest({"ahci"});
  // Not an archive, so whether the driver is in it cannot be known. That is a warning and not a
  // blocker, because the guest may well boot.
  g.files[std::string("/boot/initrd.img-") + kKver] = "garbage";
  GuestCheck c = check(g, false);
  ASSERT_EQ(c.findings.size(), 1u);
  EXPECT_EQ(c.findings[0].level, FindingLevel::kWarning);
  // A link where the initramfs should be: there, but not read.
  g.files.erase(std::string("/boot/initrd.img-") + kKver);
  g.links.push_back(std::string("/boot/initrd.img-") + kKver);
  c = check(g, false);
  ASSERT_TRUE(c.facts.initramfs);
  // exists says yes and readFile gives no value. The check cannot see the reason and reports this
  // as too large, for a link as well.
  EXPECT_EQ(c.facts.initramfs->status, InitramfsStatus::kTooLarge);
  g.files.erase("/boot/grub/grub.cfg");
  // Both the menu and the kernel file go, so that neither can name a kernel. The check then still
  // answers, with a single finding.
  g.files.erase(std::string("/boot/vmlinuz-") + kKver);
  c = check(g, false);
  EXPECT_FALSE(c.facts.kernel);
  EXPECT_EQ(c.findings.size(), 1u);
}

TEST(GuestCheckTest, ApplianceDevices) {
  // With one disk the name can only mean /dev/sda, and -part2 becomes the partition number behind
  // it. With two disks the name does not say which one it was, and "partx" is no number; both give
  // no value rather than a guess.
  EXPECT_EQ(applianceDeviceFor("/dev/disk/by-id/scsi-36000c29b-part2", 1), "/dev/sda2");
  EXPECT_EQ(applianceDeviceFor("/dev/disk/by-id/scsi-36000c29b", 1), "/dev/sda");
  EXPECT_FALSE(applianceDeviceFor("/dev/disk/by-id/scsi-36000c29b-part2", 2));
  EXPECT_FALSE(applianceDeviceFor("/dev/disk/by-id/scsi-36000c29b-partx", 1));
}

}  // namespace
}  // namespace tarvolin
