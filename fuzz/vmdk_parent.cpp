// vmdkHasParent on arbitrary file contents. Only the first 64 KiB may count: the
// answer for the whole input must equal the answer for its first 64 KiB alone.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tarvolin/vmx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kScanLimit = 65536;
  static tarvolin::fuzz::MemFile file("fuzz-vmdk");
  file.assign(data, size);
  const bool whole = tarvolin::vmdkHasParent(file.path());
  if (size > kScanLimit) {
    file.assign(data, kScanLimit);
    tarvolin::fuzz::require(tarvolin::vmdkHasParent(file.path()) == whole,
                            "bytes past 64 KiB changed the answer");
  }
  return 0;
}
