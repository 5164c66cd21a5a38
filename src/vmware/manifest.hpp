// An OVF manifest (.mf): its digests, the digest of a file's byte range, and the package's check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvolin {

// A manifest is a line per file of the package.
constexpr std::size_t kManifestMaxBytes = 1024 * 1024;

enum class DigestKind { kSha1, kSha256, kSha512 };

// "SHA1", "SHA256", "SHA512": as a manifest names them.
std::string digestName(DigestKind kind);

struct ManifestEntry {
  DigestKind kind = DigestKind::kSha256;
  std::string name;    // the file name between the parentheses, as written
  std::string digest;  // lower-case hex, of the digest's full length
};

// Lines "SHA256(name)= hex" (also SHA1 and SHA512; spaces around the parts, CR LF and
// empty lines allowed). Throws V2vError (no stage), naming `manifestName` and the line,
// for text longer than kManifestMaxBytes, a line of any other form, an unknown digest or
// a digest of the wrong length.
std::vector<ManifestEntry> parseManifest(const std::string& text, const std::string& manifestName);

// The digest (lower-case hex) of [offset, offset + size) of the file at `path`, read in
// fixed buffers. `onBytes` is called with the bytes read so far after each buffer; it may
// throw to stop. Throws V2vError (no stage) when the file cannot be read or is shorter.
std::string fileDigest(DigestKind kind, const std::string& path, std::uint64_t offset,
                       std::uint64_t size,
                       const std::function<void(std::uint64_t)>& onBytes = {});

// A file of the package: a file of an OVF folder, or a member of an OVA.
struct PackageFile {
  std::string name;          // as the descriptor and the manifest name it
  std::string path;          // the file that holds its bytes (the .ova for a member)
  std::uint64_t offset = 0;  // of its first byte in `path`
  std::uint64_t size = 0;
};

// The problems, as the operator's texts, in this order: each listed file the package does
// not hold, each file whose bytes do not match its digest (each digest of it is checked),
// each file of the package the manifest does not list (`manifestName` itself and names
// ending in ".cert" excepted). A listed file the package holds in chunks (name.000000000,
// name.000000001, ...) is checked against the chunks' bytes in order, and the chunks count
// as listed. Empty: the package is as it was exported.
std::vector<std::string> checkManifest(const std::vector<ManifestEntry>& entries,
                                       const std::vector<PackageFile>& files,
                                       const std::string& manifestName,
                                       const std::function<void(std::uint64_t)>& onBytes = {});

}  // namespace tarvolin
