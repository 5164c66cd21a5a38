// The readers of guest files: os-release, GRUB and BLS default entries, device names that
// name VMware hardware, and the LVM devices file.
#include "guest/guest_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvolin {
namespace {

TEST(GuestFilesTest, OsRelease) {
  // The reader has to skip the comment line and take values in double quotes, in single quotes and
  // bare; the call below has the other two forms.
  const std::optional<OsRelease> os = parseOsRelease(
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  ASSERT_TRUE(os);
  EXPECT_EQ(os->id, "debian");
  EXPECT_EQ(os->versionId, "12");
  EXPECT_EQ(osDisplayName(*os), "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the display name is put together from ID and VERSION_ID.
  EXPECT_EQ(osDisplayName(*parseOsRelease("ID='rhel'\nVERSION_ID=9.3\n")), "rhel 9.3");
  // ID is the one field that must be there: a file with only NAME gives no value.
  EXPECT_FALSE(parseOsRelease("NAME=x\n"));
  EXPECT_FALSE(parseOsRelease(""));
}

// Debian's grub.cfg shape: next_entry first, a top entry, an "Advanced" submenu.
const char kDebianGrub[] = R"(if [ "${next_entry}" ] ; then
   set default="${next_entry}"
else
   set default="0"
fi
menuentry 'Debian GNU/Linux' --class debian $menuentry_id_option 'gnulinux-simple-1234' {
	load_video
	linux	/boot/vmlinuz-6.1.0-18-amd64 root=UUID=1234 ro quiet
	initrd	/boot/initrd.img-6.1.0-18-amd64
}
submenu 'Advanced options for Debian GNU/Linux' $menuentry_id_option 'gnulinux-advanced-1234' {
	menuentry 'Debian GNU/Linux, with Linux 6.1.0-17-amd64' $menuentry_id_option 'gnulinux-6.1.0-17-amd64-advanced-1234' {
		linux	/vmlinuz-6.1.0-17-amd64 root=/dev/disk/by-id/scsi-36000c29a-part1 ro
		initrd	/intel-ucode.img /initrd.img-6.1.0-17-amd64
	}
}
)";

TEST(GuestFilesTest, GrubDefaultEntry) {
  struct Case {
    // Appended after the whole menu, so it overrides the default="0" set in it, as the last
    // assignment counts. The empty line of the first case leaves that 0 in force.
    std::string defaultLine;
    std::map<std::string, std::string> env;
    std::string kernel;
    // Empty means the initrd is not compared in that case.
    std::string initrd;
  };
  // "1>0" walks into the menu: entry 1 is the submenu and 0 its first child, the 6.1.0-17 kernel.
  // Ids and titles are followed the same way. That child gives its files without /boot, as with a
  // separate boot partition, and the expected paths have it added. Of its two initrd files the
  // microcode image is passed over. An unset saved_entry leads to the first entry.
  const std::vector<Case> cases{
      {"", {}, "/boot/vmlinuz-6.1.0-18-amd64", "/boot/initrd.img-6.1.0-18-amd64"},
      {"set default=\"1>0\"\n", {}, "/boot/vmlinuz-6.1.0-17-amd64", "/boot/initrd.img-6.1.0-17-amd64"},
      {"set default=\"gnulinux-advanced-1234>gnulinux-6.1.0-17-amd64-advanced-1234\"\n", {},
       "/boot/vmlinuz-6.1.0-17-amd64", ""},
      {"set default=\"${saved_entry}\"\n",
       {{"saved_entry", "Advanced options for Debian GNU/Linux>Debian GNU/Linux, with Linux 6.1.0-17-amd64"}},
       "/boot/vmlinuz-6.1.0-17-amd64", ""},
      {"set default=\"${saved_entry}\"\n", {}, "/boot/vmlinuz-6.1.0-18-amd64", ""},
      // A submenu alone means its first entry; an unknown one falls back to the first.
      {"set default=\"1\"\n", {}, "/boot/vmlinuz-6.1.0-17-amd64", ""},
      {"set default=\"7\"\n", {}, "/boot/vmlinuz-6.1.0-18-amd64", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultLine);
    const std::optional<BootEntry> e = grubDefaultEntry(kDebianGrub + c.defaultLine, c.env);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kernel, c.kernel);
    if (!c.initrd.empty()) {
      EXPECT_EQ(e->initrd, c.initrd);
    }
  }
  const std::optional<BootEntry> old = grubDefaultEntry(std::string(kDebianGrub) + "set default=\"1>0\"\n", {});
  EXPECT_EQ(old->version, "6.1.0-17-amd64");
  // The command line starts after the kernel path.
  EXPECT_EQ(old->cmdline, "root=/dev/disk/by-id/scsi-36000c29a-part1 ro");
  // RHEL 8/9: the menu comes from BLS entries.
  EXPECT_FALSE(grubDefaultEntry("set default=\"${saved_entry}\"\nblscfg\n", {}));
}

TEST(GuestFilesTest, BlsEntries) {
  // saved_entry picks an entry by its id, and kernelopts is the text put in for $kernelopts in an
  // options line.
  const std::map<std::string, std::string> env{
      {"saved_entry", "abc-5.14.0-70.el9.x86_64"},
      {"kernelopts", "root=/dev/mapper/rhel-root ro rd.lvm.lv=rhel/root"}};
  // Keyed by entry id. The saved entry is the older kernel, so that the saved choice and the
  // newest one give different answers. Only it has a version line; the others have their version
  // in the kernel's file name.
  const std::map<std::string, std::string> entries{
      {"abc-5.14.0-70.el9.x86_64",
       "title Red Hat\nversion 5.14.0-70.el9.x86_64\nlinux /vmlinuz-5.14.0-70.el9.x86_64\n"
       "initrd /initramfs-5.14.0-70.el9.x86_64.img $tuned_initrd\noptions $kernelopts quiet\n"},
      {"abc-5.14.0-362.el9.x86_64",
       "linux /vmlinuz-5.14.0-362.el9.x86_64\ninitrd /initramfs-5.14.0-362.el9.x86_64.img\n"},
      {"abc-0-rescue", "linux /vmlinuz-0-rescue-abc\ninitrd /initramfs-0-rescue-abc.img\n"},
  };
  const std::optional<BootEntry> saved = blsDefaultEntry(entries, env);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version, "5.14.0-70.el9.x86_64");
  // /boot is added in front, and the unset $tuned_initrd leaves nothing behind.
  EXPECT_EQ(saved->initrd, "/boot/initramfs-5.14.0-70.el9.x86_64.img");
  EXPECT_EQ(saved->cmdline, "root=/dev/mapper/rhel-root ro rd.lvm.lv=rhel/root quiet");
  // Without a saved choice the newest version wins. 362 is above 70 as a number, though it would
  // sort below it as text, and the rescue entry is not taken.
  EXPECT_EQ(blsDefaultEntry(entries, {})->version, "5.14.0-362.el9.x86_64");
  EXPECT_FALSE(blsDefaultEntry({}, env));
}

TEST(GuestFilesTest, NewestKernel) {
  // 28 beats 9 as a number. The rescue kernel and the bare "vmlinuz" without a version are no
  // candidates, and an initrd or config file is no kernel.
  const std::optional<BootEntry> e = newestKernel(
      {"vmlinuz-5.10.0-9-amd64", "vmlinuz-5.10.0-28-amd64", "initrd.img-5.10.0-28-amd64",
       "vmlinuz-0-rescue-abc", "config-5.10.0-28-amd64", "vmlinuz"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kernel, "/boot/vmlinuz-5.10.0-28-amd64");
  EXPECT_EQ(e->initrd, "/boot/initrd.img-5.10.0-28-amd64");
  // The initramfs is found under the Red Hat style of name as well as the Debian one.
  EXPECT_EQ(newestKernel({"vmlinuz-4.18.0-80.el8.x86_64", "initramfs-4.18.0-80.el8.x86_64.img"})->initrd,
            "/boot/initramfs-4.18.0-80.el8.x86_64.img");
  EXPECT_FALSE(newestKernel({"grub", "System.map-5"}));
  EXPECT_TRUE(versionLess("5.14.0-70", "5.14.0-362"));
  // Equal versions are not less, as a strict ordering requires; a version that is only the
  // beginning of another one is less than it.
  EXPECT_FALSE(versionLess("6.1.0", "6.1.0"));
  EXPECT_TRUE(versionLess("6.1", "6.1.0"));
}

TEST(GuestFilesTest, HardwareBoundNames) {
  // Lying under by-id does not decide it: the device mapper and LVM names there come from what is
  // stored on the disk and survive the move. The names that count are made from the disk's
  // hardware id, its model or its PCI slot.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/dev/disk/by-id/scsi-36000c29a1b2c3d4e5f-part1", true},
      {"/dev/disk/by-id/wwn-0x6000c29a1b2c3d4e-part2", true},
      {"/dev/disk/by-id/scsi-0VMware_Virtual_disk_0-part1", true},
      {"/dev/disk/by-path/pci-0000:03:00.0-scsi-0:0:0:0-part1", true},
      {"/dev/disk/by-id/dm-name-rhel-root", false},
      {"/dev/disk/by-id/lvm-pv-uuid-abc", false},
      {"/dev/disk/by-uuid/1234", false},
      {"UUID=1234", false},
      {"/dev/mapper/rhel-root", false},
      {"/dev/sda1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHardwareBoundName(c.first), c.second) << c.first;
}

TEST(GuestFilesTest, BoundNamesAndTheNofailRule) {
  // Eight lines give six names, since the comment and the UUID line are left out. The last line
  // lacks its two final fields and must still be read.
  const std::vector<BoundName> fstab = boundNamesInFstab(
      "# /etc/fstab\n"
      "/dev/disk/by-id/scsi-36000c29a-part1 / ext4 errors=remount-ro 0 1\n"
      "UUID=1234 /boot ext4 defaults 0 2\n"
      "/dev/disk/by-id/scsi-36000c29b-part1 /data ext4 defaults 0 2\n"
      "/dev/disk/by-id/scsi-36000c29c-part1 /scratch xfs defaults,nofail 0 2\n"
      "/dev/disk/by-path/pci-0000:03:00.0-scsi-0:0:1:0 /usr ext4 nofail 0 2\n"
      "/dev/disk/by-id/scsi-36000c29a-part5 none swap sw 0 0\n"
      "/dev/disk/by-id/scsi-36000c29d-part1 /mnt ext4 noauto\n");
  ASSERT_EQ(fstab.size(), 6u);
  // In the order of the lines: / and /data are needed, and nofail frees /scratch. /usr is needed
  // in spite of nofail, because the system itself lives there. Swap and the noauto mount do not
  // hold up the boot.
  const std::vector<std::pair<bool, bool>> want{  // needed, root
      {true, true}, {true, false}, {false, false}, {true, false}, {false, false}, {false, false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(fstab[i].neededAtBoot, want[i].first) << fstab[i].use;
    EXPECT_EQ(fstab[i].root, want[i].second) << fstab[i].use;
  }
  EXPECT_EQ(fstab[1].use, "/data");

  // In crypttab the options are the fourth field, and nofail counts there too, also behind another
  // option. `use` is the name of the mapped device.
  const std::vector<BoundName> crypt = boundNamesInCrypttab(
      "data /dev/disk/by-id/scsi-36000c29e-part1 none luks\n"
      "swap /dev/disk/by-id/scsi-36000c29f-part2 /dev/urandom swap,nofail\n"
      "home UUID=77 none luks\n");
  ASSERT_EQ(crypt.size(), 2u);
  EXPECT_TRUE(crypt[0].neededAtBoot);
  EXPECT_FALSE(crypt[1].neededAtBoot);
  EXPECT_EQ(crypt[0].use, "data");

  // A missing root stops the boot, while a missing resume device only means there is nothing to
  // resume from.
  const std::vector<BoundName> cmd = boundNamesInCmdline(
      "root=/dev/disk/by-id/scsi-36000c29a-part1 ro resume=/dev/disk/by-id/scsi-36000c29a-part5 quiet");
  ASSERT_EQ(cmd.size(), 2u);
  EXPECT_TRUE(cmd[0].root && cmd[0].neededAtBoot);
  EXPECT_FALSE(cmd[1].neededAtBoot);
  EXPECT_EQ(cmd[1].use, "resume=");
}

TEST(GuestFilesTest, ReplaceDeviceNameWholeTokensOnly) {
  const std::string from = "/dev/disk/by-id/scsi-36000c29a-part1";
  // The second line's name ends in -part10 and so begins with the name searched for. A plain text
  // search would turn it into "UUID=10".
  EXPECT_EQ(replaceDeviceName(from + " / ext4 defaults 0 1\n" + from + "0 /x ext4\n", from, "UUID=1"),
            "UUID=1 / ext4 defaults 0 1\n" + from + "0 /x ext4\n");
  // An equals sign or a quote also bounds a name, so it is found within a kernel command line and
  // a quoted shell value.
  EXPECT_EQ(replaceDeviceName("linux /vmlinuz root=" + from + " ro", from, "UUID=1"),
            "linux /vmlinuz root=UUID=1 ro");
  EXPECT_EQ(replaceDeviceName("GRUB_CMDLINE_LINUX=\"resume=" + from + "\"", from, "UUID=1"),
            "GRUB_CMDLINE_LINUX=\"resume=UUID=1\"");
  // An empty name would match at every position, so the text has to come back unchanged.
  EXPECT_EQ(replaceDeviceName("abc", "", "x"), "abc");
}

TEST(GuestFilesTest, LvmDevicesFile) {
  // The type of the id decides, not the DEVNAME beside it: sys_wwid is the disk's own hardware id,
  // while devname in the next file is just a path.
  const LvmDevicesFile rhel = parseLvmDevicesFile(
      "# LVM uses devices listed in this file.\nVERSION=1.1.2\n"
      "IDTYPE=sys_wwid IDNAME=naa.6000c29a DEVNAME=/dev/sda2 PVID=abc PART=2\n");
  EXPECT_TRUE(rhel.listsDevices);
  EXPECT_TRUE(rhel.hardwareIds);
  const LvmDevicesFile byName = parseLvmDevicesFile("IDTYPE=devname IDNAME=/dev/sda2 PVID=abc\n");
  EXPECT_TRUE(byName.listsDevices);
  EXPECT_FALSE(byName.hardwareIds);
  // Only the header is there. A file that names no device must not be taken for one that ties LVM
  // to certain disks.
  EXPECT_FALSE(parseLvmDevicesFile("# empty\nVERSION=1.1.1\n").listsDevices);
}

}  // namespace
}  // namespace tarvolin
