// PROVISIONAL (lead's stand-in until the helper's header lands)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "vmware/source_location.hpp"
namespace tarvolin {
struct RemoteEntry {
  std::string name;
  enum class Kind { kFile, kDirectory, kOther } kind = Kind::kOther;
  std::uint64_t size = 0;
};
struct RemoteRead { bool ok = false; std::string data; std::string error; };
class SourceHost {
 public:
  virtual ~SourceHost() = default;
  virtual void connect(const SshLocation& location) = 0;
  virtual std::optional<std::vector<RemoteEntry>> list(const std::string& dir) = 0;
  virtual RemoteRead readHead(const std::string& path, std::size_t maxBytes) = 0;
  virtual void close() = 0;
};
class OpenSshSourceHost final : public SourceHost {
 public:
  void connect(const SshLocation&) override {}
  std::optional<std::vector<RemoteEntry>> list(const std::string&) override { return std::nullopt; }
  RemoteRead readHead(const std::string&, std::size_t) override { return {}; }
  void close() override {}
};
}
