// parseManifest on arbitrary text, then checkManifest of what it read against a package
// of two files whose digests are known: the entries keep their form, and the problems are
// at most one per entry and per unlisted file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "util/v2v_error.hpp"
#include "vmware/manifest.hpp"

using tarvolin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvolin::fuzz::MemFile file("fuzz-mf");
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<tarvolin::ManifestEntry> entries;
  try {
    entries = tarvolin::parseManifest(text, "fuzz.mf");
  } catch (const tarvolin::V2vError& e) {
    require(e.stage().empty(), "a reader's error has no stage");
    return 0;
  }
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  require(entries.size() <= lines, "at most one entry per line");
  for (const tarvolin::ManifestEntry& e : entries) {
    const std::size_t want = e.kind == tarvolin::DigestKind::kSha1     ? 40
                             : e.kind == tarvolin::DigestKind::kSha256 ? 64
                                                                       : 128;
    require(e.digest.size() == want, "a digest has its kind's length");
    require(e.digest.find_first_not_of("0123456789abcdef") == std::string::npos,
            "a digest is lower-case hex");
    require(!e.name.empty(), "an entry names a file");
  }
  // The package: the manifest text itself as "fuzz.mf", and "a.ovf", its first 3 bytes.
  file.assign(data, size);
  const std::vector<tarvolin::PackageFile> files = {{"fuzz.mf", file.path(), 0, size},
                                                    {"a.ovf", file.path(), 0, size < 3 ? size : 3}};
  const std::vector<std::string> problems = tarvolin::checkManifest(entries, files, "fuzz.mf");
  require(problems.size() <= entries.size() + files.size(), "at most a problem per entry and per file");
  return 0;
}
