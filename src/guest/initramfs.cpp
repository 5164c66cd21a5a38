#include "guest/initramfs.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "guest/guest_files.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

constexpr std::size_t kHeaderSize = 110;
// The kernel takes names up to PATH_MAX; a longer one is a broken (or hostile) archive.
constexpr std::uint64_t kMaxNameSize = 4096;

std::uint64_t hexField(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = p[i];
    const int d = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return ~std::uint64_t{0};
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::uint64_t padded(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Walks newc cpio entries fed in chunks, as the kernel reads them: header, name, data,
// each padded to four bytes. Holds at most one header and one name, whatever sizes the
// headers claim; data is only counted.
class CpioWalker {
 public:
  CpioWalker(InitramfsListing& listing, const InitramfsLimits& limits)
      : listing_(listing), limits_(limits) {}

  // False when the archive is broken or past a limit (listing_.status says which).
  bool feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !done_;) {
      if (skip_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size - i));
        skip_ -= n;
        i += n;
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(need_) - buf_.size();
      const std::size_t n = std::min(want, size - i);
      buf_.append(data + i, n);
      i += n;
      if (buf_.size() < need_) continue;
      if (!step()) return false;
    }
    return true;
  }
  bool done() const { return done_; }
  // Bytes of the archive so far (its end, once done()).
  std::uint64_t consumed() const { return consumed_; }

 private:
  bool fail(InitramfsStatus status) {
    listing_.status = status;
    return false;
  }
  bool step() {
    if (!inName_) {
      if (buf_.compare(0, 6, "070701") != 0 && buf_.compare(0, 6, "070702") != 0) {
        return fail(InitramfsStatus::kUnreadable);
      }
      fileSize_ = hexField(buf_.data() + 54);
      const std::uint64_t nameSize = hexField(buf_.data() + 94);
      if (nameSize == 0 || nameSize > kMaxNameSize || fileSize_ == ~std::uint64_t{0}) {
        return fail(InitramfsStatus::kUnreadable);
      }
      consumed_ += kHeaderSize;
      need_ = padded(kHeaderSize + nameSize) - kHeaderSize;
      buf_.clear();
      inName_ = true;
      return true;
    }
    std::string name = buf_.substr(0, buf_.find('\0'));
    consumed_ += need_;
    buf_.clear();
    inName_ = false;
    need_ = kHeaderSize;
    if (name == "TRAILER!!!") {
      done_ = true;
      return true;
    }
    ++listing_.entries;
    unpacked_ += fileSize_;
    if (listing_.entries > limits_.maxEntries || unpacked_ > limits_.maxUnpackedBytes) {
      return fail(InitramfsStatus::kTooLarge);
    }
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    if (name == "etc/lvm/devices/system.devices") listing_.holdsLvmDevicesFile = true;
    const std::string module = moduleNameOf(name);
    if (!module.empty()) listing_.modules.insert(module);
    skip_ = padded(fileSize_);
    consumed_ += skip_;
    return true;
  }

  InitramfsListing& listing_;
  const InitramfsLimits& limits_;
  std::string buf_;
  std::uint64_t need_ = kHeaderSize;
  bool inName_ = false;
  std::uint64_t fileSize_ = 0;
  std::uint64_t skip_ = 0;
  std::uint64_t unpacked_ = 0;
  std::uint64_t consumed_ = 0;
  bool done_ = false;
};

// The decompressed stream of a compressed image, through libarchive's filters only: the
// archive itself is walked here, so no header of it sizes an allocation. Only in-process
// decompressors: none that would run an external program on guest data.
ArchivePtr openCompressed(const char* data, std::size_t size) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_raw(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_lzma(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_lz4(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_entry* entry = nullptr;
  if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK ||
      archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_NONE) {
    a.reset();
  }
  return a;
}

}  // namespace

InitramfsListing listInitramfs(const std::string& image, const InitramfsLimits& limits) {
  InitramfsListing listing;
  listing.status = InitramfsStatus::kRead;
  std::size_t offset = 0;
  bool any = false;
  while (true) {
    // Archives are padded with zero bytes.
    while (offset < image.size() && image[offset] == '\0') ++offset;
    if (offset >= image.size()) break;
    CpioWalker walker(listing, limits);
    if (image.compare(offset, 5, "07070") == 0) {
      // Uncompressed (early microcode, or the whole image): the next archive follows it.
      if (!walker.feed(image.data() + offset, image.size() - offset)) return listing;
      if (!walker.done()) break;
      offset += static_cast<std::size_t>(walker.consumed());
      any = true;
      continue;
    }
    // A compressed archive runs to the end of the image.
    ArchivePtr a = openCompressed(image.data() + offset, image.size() - offset);
    if (!a) break;
    char chunk[65536];
    std::uint64_t total = 0;
    while (!walker.done()) {
      const la_ssize_t n = archive_read_data(a.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > limits.maxUnpackedBytes) {
        listing.status = InitramfsStatus::kTooLarge;
        return listing;
      }
      if (!walker.feed(chunk, static_cast<std::size_t>(n))) return listing;
    }
    any = any || walker.done();
    if (!walker.done()) {
      listing.status = InitramfsStatus::kUnreadable;
      return listing;
    }
    return listing;
  }
  if (!any || offset < image.size()) listing.status = InitramfsStatus::kUnreadable;
  return listing;
}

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

std::set<std::string> modulesInList(const std::string& text) {
  std::set<std::string> modules;
  const std::string bounded = text.substr(0, 16 * kMaxGuestTextBytes);
  for (const std::string& line : splitLinesNoTrailingEmpty(bounded)) {
    const std::string module = moduleNameOf(line.substr(0, line.find(':')));
    if (!module.empty()) modules.insert(module);
  }
  return modules;
}

}  // namespace tarvolin
