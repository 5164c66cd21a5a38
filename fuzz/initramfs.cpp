// The initramfs listing: whatever the guest's image holds, the listing ends within its
// limits and names only plain module names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "guest/initramfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string image(reinterpret_cast<const char*>(data), size);
  tarvolin::InitramfsLimits limits;
  limits.maxUnpackedBytes = 1 << 22;
  limits.maxEntries = 2000;
  const tarvolin::InitramfsListing l = tarvolin::listInitramfs(image, limits);
  tarvolin::fuzz::require(l.entries <= limits.maxEntries + 1, "bounded entries");
  for (const std::string& m : l.modules) {
    tarvolin::fuzz::require(!m.empty() && m.find('/') == std::string::npos &&
                                m.find('-') == std::string::npos,
                            "a module name is one plain word");
  }
  return 0;
}
