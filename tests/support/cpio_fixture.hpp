// Initramfs-like cpio archives made with libarchive, for the tests of the guest check.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarvolin {
namespace test {

enum class CpioFilter { kNone, kGzip, kZstd, kXz, kLz4 };

// A newc cpio archive of `files` (path, size in bytes of zeros), compressed with `filter`.
std::string makeCpio(const std::vector<std::pair<std::string, std::size_t>>& files,
                     CpioFilter filter);

}  // namespace test
}  // namespace tarvolin
