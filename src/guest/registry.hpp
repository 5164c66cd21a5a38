// A read-only, bounded view of a Windows registry hive file (over libhivex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvolin {

// A hive comes from the guest: every walk through it is bounded.
struct RegistryLimits {
  std::size_t maxHiveBytes = std::size_t{512} << 20;  // a bloated SOFTWARE hive is ~200 MiB
  std::size_t maxDepth = 16;                          // keys below the root on one path
  std::size_t maxChildren = 10000;                    // subkeys listed of one key
  std::size_t maxValues = 2000;                       // values listed of one key
  std::size_t maxValueBytes = std::size_t{1} << 20;   // data of one value
};

// The registry's value types, numbered as in the hive.
enum class RegistryType : std::uint32_t {
  kNone = 0,
  kString = 1,        // REG_SZ
  kExpandString = 2,  // REG_EXPAND_SZ
  kBinary = 3,
  kDword = 4,
  kDwordBigEndian = 5,
  kLink = 6,
  kMultiString = 7,
  kQword = 11,
};

struct RegistryValue {
  std::string name;  // "" is the key's default value
  std::uint32_t type = 0;
  std::string data;  // the raw bytes
};

// A key found in a hive; only meaningful for the hive that returned it.
struct RegistryKey {
  std::size_t node = 0;
  std::size_t depth = 0;  // 0: the root
};

enum class HiveStatus : std::int32_t {
  kRead = 0,
  kTooLarge = 1,   // over RegistryLimits::maxHiveBytes
  kNotAFile = 2,   // missing, a link, or not a regular file
  kUnreadable = 3, // libhivex refused it
};

class RegistryHive;

struct HiveOpenResult {
  HiveStatus status = HiveStatus::kUnreadable;
  std::unique_ptr<RegistryHive> hive;  // set when status is kRead
};

class RegistryHive {
 public:
  // Opens `path` read-only; a link is refused, not followed.
  static HiveOpenResult open(const std::string& path, const RegistryLimits& limits = {});
  // The same over an open descriptor (not taken over): a regular file, or a memfd.
  static HiveOpenResult openDescriptor(int fd, const RegistryLimits& limits = {});
  ~RegistryHive();
  RegistryHive(const RegistryHive&) = delete;
  RegistryHive& operator=(const RegistryHive&) = delete;

  RegistryKey root() const;
  // The subkey `name` (ASCII case-insensitive, as Windows compares); none when missing or
  // below maxDepth.
  std::optional<RegistryKey> child(const RegistryKey& key, std::string_view name) const;
  // A key by its backslash-separated path below the root ("ControlSet001\Services").
  std::optional<RegistryKey> find(std::string_view path) const;
  // Names of the subkeys; no value when unreadable or more than maxChildren.
  std::optional<std::vector<std::string>> subkeys(const RegistryKey& key) const;
  // Names of the values; no value when unreadable or more than maxValues.
  std::optional<std::vector<std::string>> valueNames(const RegistryKey& key) const;
  // The value `name`; none when missing, unreadable or over maxValueBytes.
  std::optional<RegistryValue> value(const RegistryKey& key, std::string_view name) const;

  // Typed reads: no value when missing or of another type.
  std::optional<std::uint32_t> dword(const RegistryKey& key, std::string_view name) const;
  std::optional<std::string> string(const RegistryKey& key, std::string_view name) const;
  std::optional<std::vector<std::string>> strings(const RegistryKey& key,
                                                  std::string_view name) const;

 private:
  struct Handle;
  RegistryHive(std::unique_ptr<Handle> handle, const RegistryLimits& limits);
  std::unique_ptr<Handle> handle_;
  RegistryLimits limits_;
};

// REG_DWORD (4 bytes little-endian; REG_DWORD_BIG_ENDIAN too); else no value.
std::optional<std::uint32_t> registryDword(const RegistryValue& value);
// REG_SZ or REG_EXPAND_SZ as UTF-8, up to its first NUL; else no value.
std::optional<std::string> registryString(const RegistryValue& value);
// REG_MULTI_SZ as UTF-8 strings, the empty ones dropped; a REG_SZ as one string.
std::optional<std::vector<std::string>> registryStrings(const RegistryValue& value);
// UTF-16LE bytes as UTF-8; unpaired surrogates become U+FFFD, an odd last byte is dropped.
std::string utf16leToUtf8(std::string_view bytes);

}  // namespace tarvolin
