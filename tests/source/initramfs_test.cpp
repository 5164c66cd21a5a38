// The initramfs listing over archives made here with libarchive, in every compression a
// distribution uses, with an early-microcode archive in front, and broken ones.
#include "guest/initramfs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cpio_fixture.hpp"

namespace tarvolin {
namespace {

using Filter = test::CpioFilter;

// Returns the whole image as a string in memory, so a test can cut it, overwrite bytes or append a
// second archive before listing it. Spelling out the parameter type lets callers pass a braced
// list of path and size.
std::string cpio(const std::vector<std::pair<std::string, std::size_t>>& files, Filter filter) {
  return test::makeCpio(files, filter);
}

// Six entries, four of them modules, one for each suffix form: .ko, .ko.xz, .ko.zst and .ko.gz.
// The last two entries are no modules but still count as entries.
const std::vector<std::pair<std::string, std::size_t>> kMain{
    {"usr/lib/modules/6.1.0-18-amd64/kernel/drivers/ata/ahci.ko", 100},
    {"usr/lib/modules/6.1.0-18-amd64/kernel/drivers/scsi/sd_mod.ko.xz", 50},
    {"usr/lib/modules/6.1.0-18-amd64/kernel/drivers/scsi/vmw_pvscsi.ko.zst", 50},
    {"usr/lib/modules/6.1.0-18-amd64/kernel/drivers/virtio/virtio-pci.ko.gz", 10},
    {"etc/lvm/devices/system.devices", 10},
    {"init", 200},
};

TEST(InitramfsTest, ListsModulesInEveryCompression) {
  for (Filter filter : {Filter::kNone, Filter::kGzip, Filter::kZstd, Filter::kXz, Filter::kLz4}) {
    SCOPED_TRACE(static_cast<int>(filter));
    const InitramfsListing l = listInitramfs(cpio(kMain, filter));
    EXPECT_EQ(l.status, InitramfsStatus::kRead);
    // Directory and suffixes are dropped and "-" becomes "_", so virtio-pci.ko.gz is expected as
    // virtio_pci.
    EXPECT_EQ(l.modules, (std::set<std::string>{"ahci", "sd_mod", "vmw_pvscsi", "virtio_pci"}));
    EXPECT_EQ(l.entries, kMain.size());
    EXPECT_TRUE(l.holdsLvmDevicesFile);
  }
}

TEST(InitramfsTest, ReadsTheArchiveBehindEarlyMicrocode) {
  const std::string early = cpio({{"kernel/x86/microcode/GenuineIntel.bin", 3000}}, Filter::kNone);
  // The outer modulo in the padding matters for a size already on the boundary: 3584 gives 0 bytes
  // and not 512, while 3200 gives 384.
  for (Filter filter : {Filter::kGzip, Filter::kZstd, Filter::kNone}) {
    // dracut pads the early archive to a 512-byte boundary.
    std::string image = early + std::string((512 - early.size() % 512) % 512, '\0');
    image += cpio({{"lib/modules/5.14.0/kernel/drivers/ata/ahci.ko.xz", 10}}, filter);
    const InitramfsListing l = listInitramfs(image);
    EXPECT_EQ(l.status, InitramfsStatus::kRead);
    EXPECT_EQ(l.modules, std::set<std::string>{"ahci"});
    // One entry from each archive: the microcode file and the module. A reader that stopped at the
    // end of the first archive would report 1 and no module.
    EXPECT_EQ(l.entries, 2u);
  }
}

TEST(InitramfsTest, StopsAtTheUnpackLimit) {
  InitramfsLimits limits;
  // The sizes in kMain add up to 420, so the content alone passes 300 bytes.
  limits.maxUnpackedBytes = 300;
  EXPECT_EQ(listInitramfs(cpio(kMain, Filter::kGzip), limits).status, InitramfsStatus::kTooLarge);
  // Back to the defaults, so that the byte limit cannot decide the second case; there six entries
  // meet a limit of three.
  limits = InitramfsLimits{};
  limits.maxEntries = 3;
  EXPECT_EQ(listInitramfs(cpio(kMain, Filter::kZstd), limits).status, InitramfsStatus::kTooLarge);
}

TEST(InitramfsTest, BrokenImagesAreUnreadable) {
  const std::string good = cpio(kMain, Filter::kGzip);
  // A header whose name claims 2 GiB: refused, not allocated.
  std::string huge = cpio(kMain, Filter::kNone);
  // In the cpio "newc" header a 6-byte magic is followed by 8-digit hexadecimal fields, and the
  // name size is the twelfth: 6 + 11 * 8 = 94. The archive must be uncompressed for this offset to
  // hit the first header.
  huge.replace(94, 8, "80000000");
  for (const std::string& image :
       {std::string(), std::string("not an archive at all"), good.substr(0, good.size() / 2),
        std::string(4096, '\0'), huge}) {
    // The half gzip stream is in the list too: what could be unpacked before the break must not
    // pass as a complete listing.
    EXPECT_EQ(listInitramfs(image).status, InitramfsStatus::kUnreadable);
  }
}

// An empty result means "not a module": no stem before .ko, a compression suffix outside the
// accepted ones (.bz2), a directory, or a file without .ko.
TEST(InitramfsTest, ModuleNames) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"kernel/drivers/ata/ahci.ko", "ahci"},
      {"x/virtio-blk.ko.zst", "virtio_blk"},
      {"e1000e.ko.xz", "e1000e"},
      {"a/.ko", ""},
      {"ahci.ko.bz2", ""},
      {"kernel/drivers/ata/", ""},
      {"vmlinuz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(moduleNameOf(c.first), c.second) << c.first;
  // In the first line only the path before the colon counts; kernel/x.ko after it is a dependency
  // and must not appear. The second line is a bare path, and the empty line and the plain text are
  // passed over.
  EXPECT_EQ(modulesInList("kernel/drivers/net/e1000/e1000.ko: kernel/x.ko\n"
                          "kernel/drivers/ata/libata.ko\n\nnot a module\n"),
            (std::set<std::string>{"e1000", "libata"}));
}

}  // namespace
}  // namespace tarvolin
