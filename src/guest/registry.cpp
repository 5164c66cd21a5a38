// The hive reader: libhivex opens and walks the file; the limits and the string decoding
// are ours, so that no hive makes the walk long or the strings odd.
#include "guest/registry.hpp"

#include <fcntl.h>
#include <hivex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvolin {

// Owns the libhivex handle, so each exit from openDescriptor and the end of the RegistryHive close
// it. `h` is null until hivex_open succeeds, and nothing is closed then. Defining it here keeps
// hivex.h out of the header.
struct RegistryHive::Handle {
  hive_h* h = nullptr;
  ~Handle() {
    if (h != nullptr) hivex_close(h);
  }
};

namespace {

// libhivex hands out malloc'd strings.
std::string takeString(char* s) {
  // A name libhivex could not deliver becomes "", so it still takes a place in the lists of
  // subkeys and valueNames.
  if (s == nullptr) return {};
  std::string out(s);
  std::free(s);
  return out;
}

// Writes one to four bytes; U+20AC takes the three-byte branch and gives E2 82 AC. `cp` must be at
// most 0x10FFFF and no surrogate, which utf16leToUtf8 ensures.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `i` is a byte offset, and i + 1 must be inside `bytes`. The unsigned casts keep a byte of 0x80
// or more from being sign-extended over the other half: AC 20 gives 0x20AC.
std::uint16_t unitAt(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
}

}  // namespace

std::string utf16leToUtf8(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t cp = unitAt(bytes, 2 * i);
    // A high surrogate in the last unit fails the i + 1 test and falls to the branch below, whose
    // range covers it as well.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
      const std::uint16_t low = unitAt(bytes, 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra ++i consumes the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        // `i` is not advanced here, so the unit after the unpaired one is decoded on its own.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::optional<std::uint32_t> registryDword(const RegistryValue& value) {
  // The enum has a fixed underlying type, so the cast is defined for any number a hive holds;
  // unknown types simply match none of the enumerators.
  const auto type = static_cast<RegistryType>(value.type);
  if ((type != RegistryType::kDword && type != RegistryType::kDwordBigEndian) ||
      value.data.size() != 4) {
    return std::nullopt;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // Bytes are shifted in from the most significant down, which for little-endian is index 3
    // first: 01 00 00 00 reads as 1, and as 0x01000000 when the type is big-endian.
    const int at = type == RegistryType::kDword ? 3 - i : i;
    v = (v << 8) | static_cast<unsigned char>(value.data[static_cast<std::size_t>(at)]);
  }
  return v;
}

std::optional<std::string> registryString(const RegistryValue& value) {
  const auto type = static_cast<RegistryType>(value.type);
  if (type != RegistryType::kString && type != RegistryType::kExpandString) return std::nullopt;
  std::string s = utf16leToUtf8(value.data);
  // Cut after the conversion, where a NUL is a single byte; in the UTF-16 data most characters
  // contain a zero byte. Variables such as %SystemRoot% in an expandable string stay as they are.
  const std::size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

std::optional<std::vector<std::string>> registryStrings(const RegistryValue& value) {
  const auto type = static_cast<RegistryType>(value.type);
  if (type != RegistryType::kMultiString) {
    std::optional<std::string> one = registryString(value);
    if (!one) return std::nullopt;
    // An empty single string gives an empty list, in line with the multi-string case, which drops
    // empty strings.
    if (one->empty()) return std::vector<std::string>{};
    return std::vector<std::string>{*one};
  }
  std::vector<std::string> out;
  std::string current;
  for (char c : utf16leToUtf8(value.data)) {
    // A NUL ends a string, and empty ones are skipped, so "a", "b" and the closing empty string
    // give two items. The list does not stop at an empty string in the middle: later ones are
    // still returned.
    if (c != '\0') {
      current += c;
    } else if (!current.empty()) {
      out.push_back(current);
      current.clear();
    }
  }
  // Data without a final NUL keeps its last string.
  if (!current.empty()) out.push_back(current);
  return out;
}

// O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which openDescriptor then refuses
// as not regular.
HiveOpenResult RegistryHive::open(const std::string& path, const RegistryLimits& limits) {
  // Opened without following a link and checked on the descriptor, then handed to
  // libhivex by that descriptor: what is checked is what is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // Any failure to open ends here, a permission error included.
  if (fd < 0) {
    HiveOpenResult result;
    result.status = HiveStatus::kNotAFile;
    return result;
  }
  // The descriptor can be closed right after, because libhivex opened the file anew through /proc
  // and does not use `fd` itself.
  HiveOpenResult result = openDescriptor(fd, limits);
  ::close(fd);
  return result;
}

HiveOpenResult RegistryHive::openDescriptor(int fd, const RegistryLimits& limits) {
  HiveOpenResult result;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.status = HiveStatus::kNotAFile;
    return result;
  }
  // The size is tested before libhivex loads anything. A file of exactly maxHiveBytes is still
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > limits.maxHiveBytes) {
    result.status = HiveStatus::kTooLarge;
    return result;
  }
  auto handle = std::make_unique<Handle>();
  // Opening this path reaches the file behind `fd` even if its directory entry has been replaced
  // since. It needs /proc to be mounted.
  const std::string byFd = "/proc/self/fd/" + std::to_string(fd);
  handle->h = hivex_open(byFd.c_str(), 0);
  if (handle->h == nullptr) {
    result.status = HiveStatus::kUnreadable;
    return result;
  }
  result.status = HiveStatus::kRead;
  // The constructor is private, so std::make_unique could not call it.
  result.hive.reset(new RegistryHive(std::move(handle), limits));
  return result;
}

RegistryHive::RegistryHive(std::unique_ptr<Handle> handle, const RegistryLimits& limits)
    : handle_(std::move(handle)), limits_(limits) {}

// Defaulted here and not in the header, where Handle is incomplete and unique_ptr could not delete
// it.
RegistryHive::~RegistryHive() = default;

// hivex_root returns 0 on failure; the lookups refuse node 0, so such a key simply has no children
// and no values.
RegistryKey RegistryHive::root() const { return RegistryKey{hivex_root(handle_->h), 0}; }

std::optional<RegistryKey> RegistryHive::child(const RegistryKey& key,
                                               std::string_view name) const {
  // The root has depth 0, so with a limit of 16 a key at depth 15 may still be descended from and
  // one at depth 16 may not.
  if (key.depth >= limits_.maxDepth || key.node == 0) return std::nullopt;
  if (hivex_node_nr_children(handle_->h, key.node) > limits_.maxChildren) return std::nullopt;
  const std::string n(name);
  // c_str() would end at the NUL and look up a shorter name than the one asked for.
  if (n.find('\0') != std::string::npos) return std::nullopt;
  const hive_node_h found = hivex_node_get_child(handle_->h, key.node, n.c_str());
  if (found == 0) return std::nullopt;
  return RegistryKey{found, key.depth + 1};
}

std::optional<RegistryKey> RegistryHive::find(std::string_view path) const {
  RegistryKey key = root();
  std::size_t start = 0;
  // For "ControlSet001\Services" the pieces end at 13 and 22; `start` then becomes 23, past the
  // size, and the loop stops. Empty pieces are skipped, so leading or doubled backslashes do no
  // harm, and an empty path gives the root.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      std::optional<RegistryKey> next = child(key, path.substr(start, end - start));
      if (!next) return std::nullopt;
      key = *next;
    }
    start = end + 1;
  }
  return key;
}

std::optional<std::vector<std::string>> RegistryHive::subkeys(const RegistryKey& key) const {
  if (key.node == 0 || hivex_node_nr_children(handle_->h, key.node) > limits_.maxChildren) {
    return std::nullopt;
  }
  hive_node_h* children = hivex_node_children(handle_->h, key.node);
  if (children == nullptr) return std::nullopt;
  std::vector<std::string> names;
  bool ok = true;
  for (std::size_t i = 0; children[i] != 0; ++i) {
    // Holds the limit even if the array is longer than the count read above. An oversized list
    // gives no value instead of a shortened one, which a caller could take for complete.
    if (names.size() >= limits_.maxChildren) {
      ok = false;
      break;
    }
    names.push_back(takeString(hivex_node_name(handle_->h, children[i])));
  }
  // The elements are node numbers, not pointers, so freeing the array frees everything.
  std::free(children);
  if (!ok) return std::nullopt;
  return names;
}

std::optional<std::vector<std::string>> RegistryHive::valueNames(const RegistryKey& key) const {
  if (key.node == 0 || hivex_node_nr_values(handle_->h, key.node) > limits_.maxValues) {
    return std::nullopt;
  }
  // Same scheme as in subkeys: a zero-terminated array that has to be freed on the way out, after
  // a break too.
  hive_value_h* values = hivex_node_values(handle_->h, key.node);
  if (values == nullptr) return std::nullopt;
  std::vector<std::string> names;
  bool ok = true;
  for (std::size_t i = 0; values[i] != 0; ++i) {
    if (names.size() >= limits_.maxValues) {
      ok = false;
      break;
    }
    names.push_back(takeString(hivex_value_key(handle_->h, values[i])));
  }
  std::free(values);
  if (!ok) return std::nullopt;
  return names;
}

std::optional<RegistryValue> RegistryHive::value(const RegistryKey& key,
                                                 std::string_view name) const {
  if (key.node == 0 || hivex_node_nr_values(handle_->h, key.node) > limits_.maxValues) {
    return std::nullopt;
  }
  const std::string n(name);
  if (n.find('\0') != std::string::npos) return std::nullopt;
  const hive_value_h v = hivex_node_get_value(handle_->h, key.node, n.c_str());
  if (v == 0) return std::nullopt;
  // The type field is whatever the hive holds, mostly outside hive_type's enumerators:
  // libhivex stores it through the pointer, and it is read back as the integer it is.
  static_assert(sizeof(hive_type) == sizeof(std::uint32_t), "hive_type is a 32-bit enum");
  std::uint32_t type = 0;
  auto* typeOut = reinterpret_cast<hive_type*>(&type);
  std::size_t len = 0;
  // Type and length are asked for first, so that an oversized value is refused before
  // hivex_value_value allocates a copy of it.
  if (hivex_value_type(handle_->h, v, typeOut, &len) != 0 || len > limits_.maxValueBytes) {
    return std::nullopt;
  }
  char* data = hivex_value_value(handle_->h, v, typeOut, &len);
  if (data == nullptr) return std::nullopt;
  RegistryValue out;
  // The name as asked for; the hive's own spelling may differ in case.
  out.name = n;
  out.type = type;
  // Assigned with its length, since the data may contain NUL bytes.
  out.data.assign(data, len);
  std::free(data);
  return out;
}

std::optional<std::uint32_t> RegistryHive::dword(const RegistryKey& key,
                                                 std::string_view name) const {
  // A missing value and one of the wrong type look the same to the caller; value() tells them
  // apart.
  const std::optional<RegistryValue> v = value(key, name);
  return v ? registryDword(*v) : std::nullopt;
}

std::optional<std::string> RegistryHive::string(const RegistryKey& key,
                                                std::string_view name) const {
  const std::optional<RegistryValue> v = value(key, name);
  return v ? registryString(*v) : std::nullopt;
}

std::optional<std::vector<std::string>> RegistryHive::strings(const RegistryKey& key,
                                                              std::string_view name) const {
  const std::optional<RegistryValue> v = value(key, name);
  return v ? registryStrings(*v) : std::nullopt;
}

}  // namespace tarvolin
