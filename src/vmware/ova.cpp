// Tar header walk by pread: ustar, pax and GNU long-name headers, checksums, bounds.
#include "vmware/ova.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace tarvolin {
namespace {

// Lists the regular files of a tar archive with the place of their bytes, without unpacking
// anything. indexTar() opens the file and TarReader::walk() goes from header to header, checks
// each checksum, works out name and size and jumps over the data. Pax and GNU long-name headers
// describe the member after them, so their values are held until that member has been handled. A
// failure comes back as text in the index's `problem`, beside the members found up to then; an
// empty text means the walk reached its end.
constexpr std::uint64_t kBlock = 512;
using Block = std::array<unsigned char, kBlock>;

// A NUL-terminated field of at most `size` bytes.
std::string field(const Block& b, std::size_t at, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(b.data() + at);
  // A name that fills its field has no NUL, so the length must be bounded by the field's size.
  return std::string(p, strnlen(p, size));
}

// An octal number field (spaces or NULs around it), or GNU's base-256 form.
std::optional<std::uint64_t> number(const Block& b, std::size_t at, std::size_t size) {
  // The top bit of the first byte marks the base-256 form: big-endian bytes follow it, so a field
  // ending in 02 00 after zeros is 512.
  if (b[at] & 0x80) {
    if (b[at] != 0x80) return std::nullopt;  // negative, or more than 64 bits
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < size; ++i) {
      // Tested before the shift, which would push a non-zero top byte out of the 64 bits.
      if (n >> 56) return std::nullopt;
      n = (n << 8) | b[at + i];
    }
    return n;
  }
  std::size_t i = at;
  const std::size_t end = at + size;
  while (i < end && b[i] == ' ') ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < end && b[i] >= '0' && b[i] <= '7'; ++i, ++digits) {
    // Multiplying by 8 needs the top three bits free. "00000001000" reads as 512.
    if (n >> 61) return std::nullopt;
    n = n * 8 + static_cast<std::uint64_t>(b[i] - '0');
  }
  // Only padding may follow the digits; "18" fails here, as 8 is no octal digit.
  for (; i < end; ++i) {
    if (b[i] != ' ' && b[i] != '\0') return std::nullopt;
  }
  // A blank field is not a number, rather than zero.
  if (digits == 0) return std::nullopt;
  return n;
}

// The stored checksum against the header's sum with that field as spaces; the old signed
// sum some writers used counts too.
bool checksumMatches(const Block& b) {
  const std::optional<std::uint64_t> stored = number(b, 148, 8);
  if (!stored) return false;
  std::uint64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= 148 && i < 156;
    unsignedSum += inField ? ' ' : b[i];
    // The two sums differ only for bytes from 0x80 up: 0xC3 adds 195 to one and -61 to the other.
    signedSum += inField ? ' ' : static_cast<signed char>(b[i]);
  }
  return *stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

// walk() must ask this before checksumMatches(): a zero block has no digits in its checksum field
// and would be taken for a damaged header.
bool allZero(const Block& b) {
  for (unsigned char c : b) {
    if (c != 0) return false;
  }
  return true;
}

// The compressor whose magic starts the file; "" for none known.
std::string compressorOf(const Block& b) {
  // walk() asks for the compressor only after the first header's checksum failed, so a real tar
  // whose first name begins with "BZh" is still read as a tar.
  if (b[0] == 0x1f && b[1] == 0x8b) return "gzip";
  if (b[0] == 0xfd && std::memcmp(b.data() + 1, "7zXZ", 4) == 0) return "xz";
  if (std::memcmp(b.data(), "BZh", 3) == 0) return "bzip2";
  if (b[0] == 0x28 && b[1] == 0xb5 && b[2] == 0x2f && b[3] == 0xfd) return "zstd";
  return "";
}

struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;  // GNU tar --sparse: the data is a map and the non-zero runs only
};

// Records "<length> <key>=<value>\n"; false when one is malformed.
bool parsePax(const std::string& data, PaxValues* out) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == '\0') break;  // padding some writers leave
    std::size_t space = data.find(' ', pos);
    // At most six digits are allowed, so the sum below cannot overflow.
    if (space == std::string::npos || space == pos || space - pos > 6) return false;
    std::size_t length = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return false;
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
    }
    // The length counts its own digits, the space and the LF: "12 path=abc\n" is 12 bytes. The
    // first two tests must come before the third, as they keep its index inside the data.
    if (length <= space - pos + 1 || length > data.size() - pos || data[pos + length - 1] != '\n') {
      return false;
    }
    const std::string record = data.substr(space + 1, pos + length - 1 - (space + 1));
    // The first '=' separates, so a value may hold more of them.
    const std::size_t eq = record.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = record.substr(0, eq);
    const std::string value = record.substr(eq + 1);
    if (key == "path") out->path = value;
    if (startsWith(key, "GNU.sparse.")) out->sparse = true;
    if (key == "GNU.sparse.name") out->path = value;  // the header names a stand-in
    if (key == "size") {
      // Nineteen decimal digits always fit in 64 bits, so std::stoull() below has no reason to
      // throw.
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      out->size = std::stoull(value);
    }
    pos += length;
  }
  return true;
}

// Borrows the descriptor: indexTar() opens it before and closes it after the walk.
class TarReader {
 public:
  TarReader(std::string path, int fd, std::uint64_t fileSize)
      : path_(std::move(path)), fd_(fd), fileSize_(fileSize) {}

  TarIndex run() {
    TarIndex index;
    index.problem = walk(&index.members);
    return index;
  }

 private:
  // Fills the whole buffer or returns false. The reason is left in readError_, so readFailed()
  // makes sense only after a false result.
  bool readAt(std::uint64_t offset, void* buf, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n =
          ::pread(fd_, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        readError_ = n < 0 ? std::strerror(errno) : "unexpected end of file";
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string at(std::uint64_t pos) const {
    return path_ + " (the header at byte " + std::to_string(pos) + ")";
  }
  std::string damaged(std::uint64_t pos, const std::string& what) const {
    return at(pos) + ": " + what + "; the archive is damaged: copy it again or export the VM again";
  }
  std::string truncated(std::uint64_t pos, const std::string& what) const {
    return at(pos) + ": " + what + "; the archive is truncated: copy it again or export the VM again";
  }
  std::string readFailed() const { return "read " + path_ + ": " + readError_; }

  std::string walk(std::vector<TarMember>* members) {
    std::set<std::string> names;
    std::uint64_t pos = 0;
    std::size_t headers = 0;
    PaxValues pax;
    std::optional<std::string> longName;
    while (pos < fileSize_) {
      if (fileSize_ - pos < kBlock) return truncated(pos, "the archive ends inside a header");
      const std::uint64_t header = pos;
      Block b{};
      if (!readAt(pos, b.data(), kBlock)) return readFailed();
      if (allZero(b)) return "";  // the end-of-archive blocks
      if (!checksumMatches(b)) {
        const std::string compressor = pos == 0 ? compressorOf(b) : "";
        if (!compressor.empty()) {
          return path_ + " is compressed with " + compressor +
                 ", but an OVA is a plain tar archive: decompress it or export the VM again";
        }
        return pos == 0 ? path_ + " is not a tar archive (its first header's checksum does not match)"
                        : damaged(pos, "the header's checksum does not match");
      }
      // Headers that add no member, such as folders and pax headers, count here as well; the limit
      // on members alone would not bound a walk over them.
      if (++headers > 4 * kTarMaxMembers) {
        return path_ + " has more than " + std::to_string(4 * kTarMaxMembers) + " headers";
      }
      const char type = static_cast<char>(b[156]);
      const std::optional<std::uint64_t> headerSize = number(b, 124, 12);
      if (!headerSize) return damaged(pos, "the size field is not a number");
      const bool regular = type == '0' || type == '\0' || type == '7' || type == 'S';
      // A pax size describes the coming file, so it must not replace the size of an extension
      // header that stands in between.
      std::uint64_t size = regular && pax.size ? *pax.size : *headerSize;
      // A link's header may give its target's size though no data follows; skipping that many
      // bytes would jump over real headers.
      if (type >= '1' && type <= '6') size = 0;  // links, devices, folders: no data blocks
      const std::uint64_t data = pos + kBlock;
      // The first test keeps the subtraction in the second from wrapping. In a file of 1200 bytes,
      // a first member of 1000 starts at 512, beyond 1200 - 1000 = 200, and is refused.
      if (size > fileSize_ || data > fileSize_ - size) {
        return truncated(header,
                         "its member's " + std::to_string(size) + " bytes go past the end of the file");
      }
      pos = data + size;
      // Rounds up to the next header: 1000 bytes from 512 end at 1512, and 24 more give 1536. The
      // outer remainder adds nothing when pos is already on a boundary.
      pos += (kBlock - pos % kBlock) % kBlock;
      if (type == 'x') {
        if (size > kTarMaxPaxBytes) {
          return at(header) + ": a pax header of more than " + std::to_string(kTarMaxPaxBytes) + " bytes";
        }
        std::string text(size, '\0');
        if (size != 0 && !readAt(data, &text[0], size)) return readFailed();
        if (!parsePax(text, &pax)) return damaged(header, "a malformed pax header");
        // Leaves before the reset at the loop's end, so the values reach the next member; a second
        // pax header adds to them.
        continue;
      }
      if (type == 'L') {
        // The extra byte is for the NUL that ends the stored name.
        if (size > kTarMaxNameBytes + 1) {
          return at(header) + ": a name longer than " + std::to_string(kTarMaxNameBytes) + " bytes";
        }
        std::string text(size, '\0');
        if (size != 0 && !readAt(data, &text[0], size)) return readFailed();
        longName = text.substr(0, text.find('\0'));
        continue;
      }
      if (type == 'g' || type == 'K') continue;  // global pax values and long link names: unused
      if (regular) {
        // The pax path wins over a GNU long name, and both win over the header, whose name field
        // holds 100 bytes at most.
        std::string name = pax.path ? *pax.path : longName ? *longName : ustarName(b);
        while (startsWith(name, "./")) name = name.substr(2);
        if (name.empty() || name.size() > kTarMaxNameBytes) {
          return at(header) + ": a member with an empty or overlong name";
        }
        // Checked once the name is known, so that the message can give it.
        if (pax.sparse || type == 'S') {
          return path_ + " stores " + name +
                 " sparse (GNU tar --sparse), so its bytes are not in "
                 "one piece; make the archive again without --sparse or export the VM again";
        }
        // Names are compared after the leading "./" is gone, so "./a.ovf" and "a.ovf" count as the
        // same member.
        if (!names.insert(name).second) {
          return path_ + " holds two members named " + name + "; export the VM again";
        }
        if (members->size() >= kTarMaxMembers) {
          return path_ + " has more than " + std::to_string(kTarMaxMembers) + " files";
        }
        members->push_back(TarMember{std::move(name), data, size});
      }
      // Folders and links come through here too; otherwise a long name meant for a folder would go
      // to the next file.
      pax = PaxValues();
      longName.reset();
    }
    return "";  // no end-of-archive blocks: tar itself reads such an archive
  }

  // ustar's prefix and name; GNU's own format keeps other data where the prefix is.
  static std::string ustarName(const Block& b) {
    const std::string name = field(b, 0, 100);
    // The compared magic includes its NUL. GNU's own format has a space there, so its headers
    // yield the name field alone.
    if (std::memcmp(b.data() + 257, "ustar\0", 6) != 0) return name;
    const std::string prefix = field(b, 345, 155);
    return prefix.empty() ? name : prefix + "/" + name;
  }

  std::string path_;
  int fd_;
  std::uint64_t fileSize_;
  std::string readError_;
};

}  // namespace

TarIndex indexTar(const std::string& archivePath) {
  TarIndex index;
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once, and the regular-file test
  // below then refuses it.
  const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    index.problem = "open " + archivePath + ": " + std::strerror(errno);
    return index;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    index.problem = archivePath + " is not a regular file";
  } else {
    index = TarReader(archivePath, fd, static_cast<std::uint64_t>(st.st_size)).run();
  }
  ::close(fd);
  return index;
}

// Names match exactly, in the form walk() stores, without a leading "./". The pointer leads into
// `index` and holds only while that index lives and its members are unchanged.
const TarMember* findTarMember(const TarIndex& index, const std::string& name) {
  for (const TarMember& member : index.members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

}  // namespace tarvolin
