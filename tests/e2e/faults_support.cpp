/*
 * Supplies the two means of making a real run fail: a mounted file system small enough to fill,
 * and scripts that shadow real programs. writeWrapper uses findOnPath to fix the real program's
 * absolute path in the script, and pathFirst builds the environment entry that makes the tool find
 * the script first. Mount state is read back from the kernel's table instead of being inferred
 * from exit codes.
 */
#include "faults_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/test_support.hpp"
#include "tool_run.hpp"

namespace tarvolin {
namespace test {

// Tries truncate, mkfs.ext4 and a loop mount in turn, and falls back to tmpfs when one of them
// fails. The first error is kept in why, so the exception can explain both attempts.
SmallFileSystem::SmallFileSystem(const std::string& image, const std::string& mountPoint,
                                 int sizeMib)
    : mountPoint_(mountPoint) {
  const std::string size = std::to_string(sizeMib) + "M";
  runProgram({"mkdir", "-p", mountPoint_});
  std::string why;
  RunResult made = runProgram({"truncate", "-s", size, image});
  // The image is a regular file, not a block device, and -F makes mkfs.ext4 accept it.
  if (made.exitCode == 0) made = runProgram({"mkfs.ext4", "-q", "-F", image});
  if (made.exitCode == 0) {
    RunResult mounted = runProgram({"mount", "-o", "loop", image, mountPoint_});
    if (mounted.exitCode == 0) {
      kind_ = "ext4 on loop";
      mounted_ = true;
      return;
    }
    why = mounted.err;
  } else {
    why = made.err;
  }
  RunResult tmpfs =
      runProgram({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mountPoint_});
  if (tmpfs.exitCode != 0) {
    throw std::runtime_error("cannot mount a small file system: loop: " + why +
                             " tmpfs: " + tmpfs.err);
  }
  kind_ = "tmpfs";
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() { unmount(); }

bool SmallFileSystem::unmount() {
  if (mounted_) {
    if (runProgram({"umount", mountPoint_}).exitCode != 0) {
      // A lazy unmount detaches the mount point at once, even while files on it are still open.
      runProgram({"umount", "-l", mountPoint_});
    }
    // Cleared whatever umount returned, so the destructor does not try again after an explicit
    // call. The result comes from the mount table.
    mounted_ = false;
  }
  return !isMounted(mountPoint_);
}

bool isMounted(const std::string& dir) {
  // Fields are space separated, with spaces in paths written as \040.
  std::string escaped;
  for (char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::ifstream in("/proc/self/mounts");
  std::string device, point, rest;
  // Reading the rest of the line puts the next read at the following entry's device. The
  // comparison is textual, so dir must be spelled as the kernel lists it, without a trailing
  // slash.
  while (in >> device >> point && std::getline(in, rest)) {
    if (point == escaped) return true;
  }
  return false;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    if (colon == std::string::npos) colon = rest.size();
    const std::string dir = rest.substr(start, colon - start);
    // Empty PATH entries are skipped, not taken as the current directory.
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat st {};
      // Directories can pass the X_OK test too, hence the check for a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = colon + 1;
  }
  return "";
}

void writeWrapper(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string real = findOnPath(name);
  if (real.empty()) throw std::runtime_error(name + " is not on PATH");
  const std::string script = dir + "/" + name;
  // The call is logged before body runs, so calls that body makes fail are counted as well.
  writeFile(script, "#!/bin/sh\n"
                    "REAL='" + real + "'\n"
                    "echo \"$*\" >> '" + script + ".calls'\n" +
                    body + "\n");
  ::chmod(script.c_str(), 0755);
}

std::string pathFirst(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return "PATH=" + dir + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

void writeRandomFile(const std::string& path, long long size) {
  std::mt19937_64 random(20250307);
  std::vector<std::uint64_t> block(1 << 16);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (long long written = 0; written < size;) {
    for (auto& word : block) word = random();
    // A block is 65536 words of 8 bytes, or 512 KiB, so 40 MiB takes 80 rounds. The minimum
    // shortens the last write when size is not a multiple of that.
    const long long n = std::min<long long>(size - written, block.size() * sizeof(block[0]));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    written += n;
  }
  // A stream keeps its error state, so one check after the loop catches a failed open or an
  // earlier failed write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace test
}  // namespace tarvolin
