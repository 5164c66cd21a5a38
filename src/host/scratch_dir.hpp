// A private scratch directory on the host for files copied out of (or into) a guest.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tarvolin {

// Made under /tmp, mode 0700; removed with all it holds when the object goes. Move-only.
class ScratchDir {
 public:
  // A new directory; no value when none could be made.
  static std::optional<ScratchDir> make() {
    ScratchDir dir;
    if (dir.path_.empty()) return std::nullopt;
    return std::optional<ScratchDir>(std::move(dir));
  }

  // Kept only for the guestfish inspection, which checks path().empty() until it moves to
  // its own seam and calls make(); path() is empty when the directory could not be made.
  ScratchDir() {
    char name[] = "/tmp/tarvolin-v2v-guest-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarvolin
