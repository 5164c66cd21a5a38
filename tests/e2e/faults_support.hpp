// Fault injection for end-to-end runs: a small file system that fills up, and wrappers
// that put a failing stand-in for one subcommand of a real tool first on PATH.
#pragma once

#include <string>

namespace tarvolin {
namespace test {

// A file system of a few MiB mounted at `mountPoint`: ext4 on a loop device when this
// host allows loop mounts, else a tmpfs of that size. Unmounted (lazily if still busy)
// when the object goes away, so a failing test leaves no mount behind.
class SmallFileSystem {
 public:
  // `image` is the backing file of the loop device. Throws std::runtime_error when
  // neither kind can be mounted.
  SmallFileSystem(const std::string& image, const std::string& mountPoint, int sizeMib);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::string& path() const { return mountPoint_; }
  const std::string& kind() const { return kind_; }  // "ext4 on loop" or "tmpfs"
  // Unmounts now; true when the mount point is no longer mounted afterwards.
  bool unmount();

 private:
  std::string mountPoint_;
  std::string kind_;
  bool mounted_ = false;
};

// True when `dir` is a mount point listed in /proc/self/mounts.
bool isMounted(const std::string& dir);

// The first executable `name` on the current PATH, or "" when there is none.
std::string findOnPath(const std::string& name);

// Writes `dir`/`name`, an executable sh script that appends its arguments, one call per
// line, to `dir`/`name`.calls and then runs `body`; "$REAL" in `body` is the real
// program's absolute path. The script never looks the program up on PATH itself.
void writeWrapper(const std::string& dir, const std::string& name, const std::string& body);

// "PATH=" + dir + ":" + the current PATH, for RunOptions::env.
std::string pathFirst(const std::string& dir);

// `size` bytes of pseudo-random data (fixed seed) as a raw file: data that qcow2 cannot
// store in less room than its size.
void writeRandomFile(const std::string& path, long long size);

}  // namespace test
}  // namespace tarvolin
