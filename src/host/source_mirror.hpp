// PROVISIONAL (lead's stand-in until the helper's header lands)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "vmware/source_location.hpp"
namespace tarvolin {
struct MirrorExport {
  std::string localName;
  std::uint64_t size = 0;
  std::optional<SshLocation> remote;
  std::string localFile;
  std::uint64_t offset = 0;
};
class SourceMirror {
 public:
  virtual ~SourceMirror() = default;
  virtual void start(const std::string& dir, const std::vector<MirrorExport>& exports) = 0;
  virtual void stop() = 0;
};
class FuseSourceMirror final : public SourceMirror {
 public:
  void start(const std::string&, const std::vector<MirrorExport>&) override {}
  void stop() override {}
};
}
