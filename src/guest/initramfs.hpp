// Which kernel modules a guest's initramfs holds: a listing of its cpio archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace tarvolin {

enum class InitramfsStatus : std::int32_t {
  kRead = 0,        // every archive listed to its end
  kTooLarge = 1,    // it unpacks past the limit (or holds too many entries): not listed further
  kUnreadable = 2,  // not a cpio archive in a known compression, or cut short
};

struct InitramfsListing {
  InitramfsStatus status = InitramfsStatus::kUnreadable;
  std::set<std::string> modules;  // module names, "-" written "_" (as modprobe takes them)
  std::size_t entries = 0;        // files and directories listed
  bool holdsLvmDevicesFile = false;  // a copy of etc/lvm/devices/system.devices
};

struct InitramfsLimits {
  std::uint64_t maxUnpackedBytes = std::uint64_t{2} << 30;
  std::size_t maxEntries = 200000;
};

// Lists the archives of an initramfs image: uncompressed cpio segments (early microcode)
// followed by one gzip, zstd, xz, lzma, bzip2 or lz4 compressed cpio. Reads entry headers only.
InitramfsListing listInitramfs(const std::string& image, const InitramfsLimits& limits = {});

// "ahci" for ".../ahci.ko", ".ko.xz", ".ko.zst" or ".ko.gz"; "" for any other path.
std::string moduleNameOf(const std::string& path);
// The module names of a modules.builtin, modules.order or modules.dep text (the path before
// the first colon of each line); bounded like every guest text.
std::set<std::string> modulesInList(const std::string& text);

}  // namespace tarvolin
