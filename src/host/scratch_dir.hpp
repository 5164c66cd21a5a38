// A private scratch directory on the host for files copied out of (or into) a guest.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvolin {

// Made under /tmp, mode 0700; removed with all it holds when the object goes. path() is
// empty when it could not be made.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/tarvolin-v2v-guest-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarvolin
