/*
 * Lists the kernel modules inside an initramfs image, which may be several cpio archives one after
 * another, without extracting their content. listInitramfs finds where an archive starts, reads it
 * through openSegment and hands each entry's path to moduleNameOf. modulesInList applies the same
 * naming rule to a text list, so the two sets can be compared by name. When the status is
 * kTooLarge or kUnreadable, the listing still holds what was gathered up to that point.
 */
#include "tarvolin/initramfs.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

#include "tarvolin/guest_files.hpp"

namespace tarvolin {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only in-process decompressors: a filter that would run an external program is not wanted
// on guest data, so none of those is enabled.
ArchivePtr openSegment(const char* data, std::size_t size) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_cpio(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_lzma(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_lz4(a.get());
  archive_read_support_filter_bzip2(a.get());
  // libarchive reads straight from the caller's bytes, so the image must outlive the returned
  // reader.
  if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) a.reset();
  return a;
}

}  // namespace

InitramfsListing listInitramfs(const std::string& image, const InitramfsLimits& limits) {
  InitramfsListing listing;
  std::uint64_t unpacked = 0;
  std::size_t offset = 0;
  bool any = false;
  while (true) {
    // Segments are padded with zero bytes.
    while (offset < image.size() && image[offset] == '\0') ++offset;
    if (offset >= image.size()) break;
    ArchivePtr a = openSegment(image.data() + offset, image.size() - offset);
    if (!a) {
      listing.status = InitramfsStatus::kUnreadable;
      return listing;
    }
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK ||
           rc == ARCHIVE_WARN) {
      any = true;
      ++listing.entries;
      const la_int64_t size = archive_entry_size(entry);
      unpacked += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      // Tested before the data is skipped, because skipping inside a compressed archive still
      // unpacks it. Reaching a limit is allowed: with maxEntries at 3, the fourth header ends the
      // walk.
      if (listing.entries > limits.maxEntries || unpacked > limits.maxUnpackedBytes) {
        listing.status = InitramfsStatus::kTooLarge;
        return listing;
      }
      const char* name = archive_entry_pathname(entry);
      if (name != nullptr) {
        std::string path = name;
        while (path.compare(0, 2, "./") == 0) path.erase(0, 2);
        if (path == "etc/lvm/devices/system.devices") listing.holdsLvmDevicesFile = true;
        const std::string module = moduleNameOf(path);
        if (!module.empty()) listing.modules.insert(module);
      }
      // A warning is tolerated for a header but not here. Leaving with rc other than ARCHIVE_EOF
      // becomes kUnreadable below.
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) {
        rc = ARCHIVE_FATAL;
        break;
      }
    }
    if (rc != ARCHIVE_EOF) {
      listing.status = InitramfsStatus::kUnreadable;
      return listing;
    }
    // A compressed archive runs to the end of the image; an uncompressed one ends at its
    // trailer, and the next archive follows.
    const bool compressed = archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE;
    // Without compression this equals the bytes consumed from the image: 1024 used at offset 512
    // continues at 1536. A count of zero must stop the loop, or it would reread the same place.
    const la_int64_t used = archive_filter_bytes(a.get(), 0);
    if (compressed || used <= 0) break;
    offset += static_cast<std::size_t>(used);
  }
  listing.status = any ? InitramfsStatus::kRead : InitramfsStatus::kUnreadable;
  return listing;
}

// "kernel/net/virtio-net.ko.xz" becomes "virtio_net": directory, one packing suffix and ".ko" go,
// and dashes turn into underscores, which the kernel treats alike. Anything else gives an empty
// string.
std::string moduleNameOf(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (const char* packed : {".xz", ".zst", ".gz"}) {
    if (endsWith(base, packed)) {
      base.resize(base.size() - std::string(packed).size());
      break;
    }
  }
  if (!endsWith(base, ".ko") || base.size() == 3) return std::string();
  base.resize(base.size() - 3);
  for (char& c : base) {
    if (c == '-') c = '_';
  }
  return base;
}

// Takes the part before the first colon, so "a/ext4.ko: a/jbd2.ko" yields ext4 alone; a line
// without a colon is used whole.
std::set<std::string> modulesInList(const std::string& text) {
  std::set<std::string> modules;
  std::istringstream in(text.substr(0, 16 * kMaxGuestTextBytes));
  for (std::string line; std::getline(in, line);) {
    const std::string module = moduleNameOf(line.substr(0, line.find(':')));
    if (!module.empty()) modules.insert(module);
  }
  return modules;
}

}  // namespace tarvolin
