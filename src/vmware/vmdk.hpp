// What the tool reads of a VMDK: its first 64 KiB, the extent lines there, the parent check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvolin {

// Only this much of any VMDK is ever read, however large the file.
constexpr std::size_t kVmdkHeadBytes = 65536;

// The first kVmdkHeadBytes of the file (all of it when shorter), in one read; no value
// when it cannot be opened.
std::optional<std::string> readVmdkHead(const std::string& path);

// One extent line of a text VMDK descriptor.
struct VmdkExtent {
  std::string type;  // upper-cased: SPARSE, FLAT, VMFS, ZERO, ...
  std::uint64_t sectors = 0;
  std::string fileName;  // as written; empty for ZERO
  std::uint64_t offset = 0;  // sectors into the file (flat extents)
};

struct VmdkExtentLines {
  std::vector<VmdkExtent> extents;
  // A line began with an access word (RW, RDONLY, NOACCESS in any case) but was not a
  // whole extent line (bad sector count, no type, an unclosed or missing file name).
  bool malformed = false;
};

// The extent lines (ACCESS sectors TYPE "file" [offset]) of descriptor text; lines of
// other kinds are skipped, malformed extent lines are skipped and flagged.
VmdkExtentLines parseVmdkExtents(const std::string& descriptorText);

// The extents a head lists; none for a disk that carries its data itself (a hosted sparse
// or ESX COW disk, whose embedded descriptor names the file as it was first called).
std::vector<VmdkExtent> vmdkHeadExtents(const std::string& head);

// Virtual size in bytes from a head: the capacity of a sparse header, or the sum of a text
// descriptor's extents. No value when neither, or when an extent line is malformed.
std::optional<std::uint64_t> vmdkVirtualSize(const std::string& head);

// True when the head names a parent disk (parentCID other than ffffffff, or a non-empty
// parentFileNameHint).
bool vmdkHeadHasParent(const std::string& head);
// The same for the file; false for anything that cannot be read.
bool vmdkHasParent(const std::string& descriptorPath);

// Where an extent's file is: its name as written when absolute, otherwise beside the
// descriptor.
std::string vmdkExtentPath(const std::string& descriptorPath, const VmdkExtent& extent);

// One source disk as step 2 reads it, once.
struct VmdkFile {
  std::string path;
  bool readable = false;  // the head could be read
  std::vector<VmdkExtent> extents;
  std::optional<std::uint64_t> virtualSize;
};
VmdkFile readVmdkFile(const std::string& path);

}  // namespace tarvolin
