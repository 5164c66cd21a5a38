// Helpers of the source mirror's tests: random data, slices, and what a mirror leaves behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/source_mirror.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace test {

inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// The mirror's daemons among this process's live children (the sshd fixture is one too).
inline std::vector<std::string> mirrorChildren() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    const std::string name = stat.substr(open + 1, close - open - 1);
    const bool mirrors = name == "nbdkit" || startsWith(name, "qemu-storage");
    if (ppid == ::getpid() && state != "Z" && mirrors) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

// The lines of /proc/self/mountinfo that name `dir` (escaped as the kernel writes it).
inline std::vector<std::string> mountsUnder(const std::string& dir) {
  std::string escaped;
  for (char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::vector<std::string> found;
  std::istringstream lines(readFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(escaped) != std::string::npos) found.push_back(line);
  }
  return found;
}

// What start and stop leave behind: every file of the mirror folder, every mount under
// it and every child still running.
inline void expectNothingLeft(const std::string& dir) {
  EXPECT_TRUE(mountsUnder(dir).empty()) << mountsUnder(dir).front();
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_TRUE(mirrorChildren().empty()) << joinComma(mirrorChildren());
}

inline MirrorExport slice(const std::string& name, const std::string& file, std::uint64_t offset,
                   std::uint64_t size) {
  MirrorExport item;
  item.localName = name;
  item.localFile = file;
  item.offset = offset;
  item.size = size;
  return item;
}

}  // namespace test
}  // namespace tarvolin
