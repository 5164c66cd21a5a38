// OVF manifest lines, streamed digests through OpenSSL's EVP, and the package check.
#include "vmware/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

// Big enough that a disk is read at the disk's pace, small enough to sit on any stack of calls.
constexpr std::size_t kDigestBuffer = 1024 * 1024;

// The switch has no default, so -Wswitch can point at an enumerator added without a case. The
// return after it is reached only by a value outside the enum.
const EVP_MD* evpOf(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kSha256:
      return EVP_sha256();
    case DigestKind::kSha512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

// Two hex digits per digest byte: 20, 32 and 64 bytes. A new kind needs its length here, or
// parseManifest() would refuse its digests.
std::size_t hexLength(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return 40;
    case DigestKind::kSha256:
      return 64;
    case DigestKind::kSha512:
      return 128;
  }
  return 0;
}

// Takes lower-case digits only, so parseManifest() lowers the digest first. An empty string
// passes, which is why the length is tested beside it.
bool isHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// unique_ptr owns a pointer, so the descriptor sits in a heap int; this closes the one and frees
// the other on every way out of addRange(), a throwing onBytes included.
struct FdCloser {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

// Adds [offset, offset + size) of `path` to the digest; `total` counts the bytes added.
void addRange(EVP_MD_CTX* ctx, std::vector<unsigned char>* buffer, const std::string& path,
              std::uint64_t offset, std::uint64_t size, std::uint64_t* total,
              const std::function<void(std::uint64_t)>& onBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw V2vError("open " + path + ": " + std::strerror(errno), "", false);
  const std::unique_ptr<int, FdCloser> closer(new int(fd));
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_SEQUENTIAL);
  std::uint64_t done = 0;
  while (done < size) {
    // The last read is cut to what is left, so bytes behind the range, such as the next member of
    // an archive, never enter the digest. A range of 2.5 MiB is asked for as 1 MiB, 1 MiB and 512
    // KiB.
    const std::size_t want =
        size - done < buffer->size() ? static_cast<std::size_t>(size - done) : buffer->size();
    // pread() takes its position from done, so a short read just makes the next one start where it
    // stopped.
    const ssize_t n = ::pread(fd, buffer->data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw V2vError("read " + path + ": " + std::strerror(errno), "", false);
    // The end of the file has to be an error here: done would no longer grow and the loop would
    // not end.
    if (n == 0) {
      throw V2vError("read " + path + ": the file ends " + std::to_string(size - done) +
                         " bytes before the end of the data to check",
                     "", false);
    }
    EVP_DigestUpdate(ctx, buffer->data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
    *total += static_cast<std::uint64_t>(n);
    // The total runs on across the parts of one digest and does not restart with each chunk.
    if (onBytes) onBytes(*total);
  }
}

// The digest of the parts' bytes one after the other: a file, or the chunks of one.
std::string digestOf(DigestKind kind, const std::vector<PackageFile>& parts,
                     const std::function<void(std::uint64_t)>& onBytes) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), evpOf(kind), nullptr) != 1) {
    throw V2vError("could not start a " + digestName(kind) + " digest (OpenSSL)", "", false);
  }
  // One buffer serves all the parts, so the memory used does not grow with the size or number of
  // chunks.
  std::vector<unsigned char> buffer(kDigestBuffer);
  std::uint64_t total = 0;
  for (const PackageFile& part : parts) {
    addRange(ctx.get(), &buffer, part.path, part.offset, part.size, &total, onBytes);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0x3a gives "3a". The digits are lower-case like those
    // parseManifest() stores, so checkManifest() can compare the strings directly.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// name.000000000, name.000000001, ... as the package holds them, in order; none when it
// holds no first chunk.
std::vector<PackageFile> chunksOf(const std::string& name,
                                  const std::map<std::string, const PackageFile*>& byName) {
  std::vector<PackageFile> parts;
  // Counting stops at the first number the package lacks: with chunks 0, 1 and 3 only 0 and 1 are
  // returned, and the digest is then taken over those two.
  for (unsigned i = 0;; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%09u", i);
    auto it = byName.find(name + suffix);
    if (it == byName.end()) return parts;
    parts.push_back(*it->second);
  }
}

// The file a chunk ("disk.vmdk.000000003") is part of; "" for a name of no chunk.
std::string chunkedName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // The dot and nine digits make 10 characters, the same form chunksOf() builds with "%09u".
  if (dot == std::string::npos || name.size() - dot != 10) return "";
  if (name.find_first_not_of("0123456789", dot + 1) != std::string::npos) return "";
  return name.substr(0, dot);
}

}  // namespace

std::string digestName(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return "SHA1";
    case DigestKind::kSha256:
      return "SHA256";
    case DigestKind::kSha512:
      return "SHA512";
  }
  return "";
}

std::vector<ManifestEntry> parseManifest(const std::string& text, const std::string& manifestName) {
  // The limit is tested before the text is split, so an oversized one is not copied line by line
  // first.
  if (text.size() > kManifestMaxBytes) {
    throw V2vError("The manifest " + manifestName + " is larger than " + std::to_string(kManifestMaxBytes) +
                       " bytes, too large for a manifest; export the VM again",
                   "", false);
  }
  std::vector<ManifestEntry> entries;
  std::size_t lineNo = 0;
  for (std::string line : splitLinesKeepEmpty(text)) {
    ++lineNo;
    // A UTF-8 byte order mark is not white space to trim() and would otherwise become part of the
    // algorithm's name.
    if (lineNo == 1 && startsWith(line, "\xEF\xBB\xBF")) line = line.substr(3);
    line = trim(line);
    if (line.empty()) continue;
    // Builds the error and leaves the throw to the caller. lineNo counts empty lines as well, so
    // the number is the one an editor shows.
    const auto bad = [&](const std::string& why) {
      return V2vError("The manifest " + manifestName + " has a line it cannot read (line " +
                          std::to_string(lineNo) + ": " + why + "); export the VM again",
                      "", false);
    };
    // The last '=' and the first '(' are the separators, because a file name may hold either
    // character while the hex digest holds no '='. "SHA1(a=b.vmdk)= ..." thus yields the name
    // "a=b.vmdk".
    const std::size_t eq = line.rfind('=');
    const std::size_t open = line.find('(');
    const std::string left = eq == std::string::npos ? "" : trimRight(line.substr(0, eq));
    if (eq == std::string::npos || open == std::string::npos || left.size() < open + 2 ||
        left.back() != ')') {
      throw bad("not of the form SHA256(name)= digest");
    }
    const std::string algorithm = toUpper(trim(line.substr(0, open)));
    ManifestEntry entry;
    if (algorithm == "SHA1") {
      entry.kind = DigestKind::kSha1;
    } else if (algorithm == "SHA256") {
      entry.kind = DigestKind::kSha256;
    } else if (algorithm == "SHA512") {
      entry.kind = DigestKind::kSha512;
    } else {
      throw bad("the digest '" + algorithm + "' is none of SHA1, SHA256, SHA512");
    }
    // The size test above keeps this length from wrapping. For "SHA256(disk.vmdk)" open is 6 and
    // the size 17, which leaves 17 - 6 - 2 = 9 characters, "disk.vmdk". Spaces inside the
    // parentheses stay part of the name.
    entry.name = left.substr(open + 1, left.size() - open - 2);
    entry.digest = toLower(trim(line.substr(eq + 1)));
    if (entry.name.empty()) throw bad("no file name");
    if (entry.digest.size() != hexLength(entry.kind) || !isHex(entry.digest)) {
      throw bad("the " + algorithm + " digest of " + entry.name + " is not " +
                std::to_string(hexLength(entry.kind)) + " hex digits");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string fileDigest(DigestKind kind, const std::string& path, std::uint64_t offset, std::uint64_t size,
                       const std::function<void(std::uint64_t)>& onBytes) {
  // digestOf() does not read a part's name, so the path fills that field as well.
  return digestOf(kind, {PackageFile{path, path, offset, size}}, onBytes);
}

std::vector<std::string> checkManifest(const std::vector<ManifestEntry>& entries,
                                       const std::vector<PackageFile>& files, const std::string& manifestName,
                                       const std::function<void(std::uint64_t)>& onBytes) {
  std::map<std::string, const PackageFile*> byName;
  // The map points into `files` and copies nothing; of two files with the same name, emplace()
  // keeps the first.
  for (const PackageFile& file : files) byName.emplace(file.name, &file);
  std::vector<std::string> missing;
  std::vector<std::string> mismatched;
  std::set<std::string> listed;
  std::set<std::string> reported;
  std::uint64_t before = 0;  // bytes of the files done, for onBytes' running total
  for (const ManifestEntry& entry : entries) {
    listed.insert(entry.name);
    auto it = byName.find(entry.name);
    // A file exported in chunks is listed under its own name as well as its chunks'.
    const std::vector<PackageFile> parts =
        it != byName.end() ? std::vector<PackageFile>{*it->second} : chunksOf(entry.name, byName);
    if (parts.empty()) {
      // A file listed with several digests is reported missing once, not once per digest.
      if (reported.insert(entry.name).second) {
        missing.push_back("The manifest " + manifestName + " lists " + entry.name +
                          ", which the package does not hold: the package is incomplete; copy all "
                          "of its files again or export the VM again");
      }
      continue;
    }
    std::string digest;
    try {
      // digestOf() counts from zero for each entry; adding `before` turns that into one running
      // total for the caller.
      digest = digestOf(entry.kind, parts, [&](std::uint64_t n) {
        if (onBytes) onBytes(before + n);
      });
    } catch (const V2vError& e) {
      // An unreadable file becomes a problem of its own and the other entries are still checked.
      // Only V2vError is caught, so another exception thrown by onBytes to stop the check passes
      // through. `before` stays as it was for this entry.
      mismatched.push_back(entry.name + " could not be read for its " + digestName(entry.kind) + " check (" +
                           e.what() + ")");
      continue;
    }
    // This is added per entry: a file listed with both SHA1 and SHA256 is read twice and counts
    // twice in the progress total.
    for (const PackageFile& part : parts) before += part.size;
    if (digest != entry.digest) {
      mismatched.push_back(entry.name + " does not match its " + digestName(entry.kind) +
                           " digest in the manifest " + manifestName +
                           ": the package was changed or damaged after its export; copy it again "
                           "or export the VM again");
    }
  }
  std::vector<std::string> problems = std::move(missing);
  problems.insert(problems.end(), mismatched.begin(), mismatched.end());
  for (const PackageFile& file : files) {
    // chunkedName() gives "" for a name that is no chunk, and parseManifest() accepts no empty
    // name, so that lookup matches nothing. Chunks count as listed when the file they belong to
    // is.
    if (file.name == manifestName || endsWithLower(file.name, ".cert") || listed.count(file.name) != 0 ||
        listed.count(chunkedName(file.name)) != 0) {
      continue;
    }
    problems.push_back(file.name + " is in the package but not in its manifest " + manifestName +
                       ": the package was changed after its export; export the VM again");
  }
  return problems;
}

}  // namespace tarvolin
