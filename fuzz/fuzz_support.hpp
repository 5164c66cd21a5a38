// Shared pieces of the fuzz targets: an in-memory file to hand to path-based readers,
// and an invariant check that stops the fuzzer with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvolin {
namespace fuzz {

// A memfd reachable by path (/proc/self/fd/N); rewritten for every input, so a
// run of millions of inputs never touches a disk or leaves a file behind.
class MemFile {
 public:
  explicit MemFile(const char* name);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the whole content.
  void assign(const std::uint8_t* data, std::size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Aborts (a finding for libFuzzer) when `ok` is false.
void require(bool ok, const char* what);

}  // namespace fuzz
}  // namespace tarvolin
