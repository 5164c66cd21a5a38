// The VMDK head on arbitrary file contents: the parent check, the extent parser and the
// virtual size. Only the first 64 KiB may count: the answers for the whole input must
// equal the answers for its first 64 KiB alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "vmware/vmdk.hpp"

namespace {

using tarvolin::fuzz::require;

void checkExtents(const std::string& head) {
  const tarvolin::VmdkExtentLines lines = tarvolin::parseVmdkExtents(head);
  std::uint64_t sectors = 0;
  for (const tarvolin::VmdkExtent& e : lines.extents) {
    require(!e.type.empty(), "an extent without a type");
    require(e.fileName.find('"') == std::string::npos, "a quote inside a file name");
    sectors += e.sectors;
  }
  const std::optional<std::uint64_t> size = tarvolin::vmdkVirtualSize(head);
  const bool sparse = head.size() >= 20 && head.compare(0, 4, "KDMV") == 0;
  if (size && !sparse) {
    require(!lines.malformed && !lines.extents.empty(), "a size from malformed extent lines");
    require(*size == sectors * 512, "the size is not the sum of the extents");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvolin::fuzz::MemFile file("fuzz-vmdk");
  file.assign(data, size);
  const bool whole = tarvolin::vmdkHasParent(file.path());
  const tarvolin::VmdkFile read = tarvolin::readVmdkFile(file.path());
  const std::string head(reinterpret_cast<const char*>(data),
                         size < tarvolin::kVmdkHeadBytes ? size : tarvolin::kVmdkHeadBytes);
  require(whole == tarvolin::vmdkHeadHasParent(head), "the file and its head disagree");
  require(read.virtualSize == tarvolin::vmdkVirtualSize(head), "the size read past the head");
  require(read.extents.size() == tarvolin::vmdkHeadExtents(head).size(),
          "the extents read past the head");
  checkExtents(head);
  if (size > tarvolin::kVmdkHeadBytes) {
    file.assign(data, tarvolin::kVmdkHeadBytes);
    require(tarvolin::vmdkHasParent(file.path()) == whole, "bytes past 64 KiB changed the answer");
  }
  return 0;
}
