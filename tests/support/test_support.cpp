/*
 * Gives tests scratch folders, whole-file reads and writes, the host lock, checks on run log names
 * and a way to kill a process tree. runLogStamp() answers an unfitting name with an empty string,
 * and sameStartSecond() builds on that to compare several logs. readFile() reports no error, which
 * killDescendants() uses to pass over processes that vanish while it reads /proc.
 */
#include "support/test_support.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/v2v_error.hpp"
#include "tarvolin/config.hpp"

namespace tarvolin {
namespace test {

TempDir::TempDir(const std::string& base) {
  std::string templ = base + "/tarvolin-test-XXXXXX";
  // mkdtemp() replaces the X characters in place, so it gets a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
  path_ = buf.data();
  // mkdtemp() creates the directory with mode 0700, and chmod() is not subject to the umask.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A missing or empty file inserts nothing and sets a fail bit on ss, which does not matter to
  // str(). NUL bytes are kept.
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

HostLock holdHostLock() {
  try {
    // Waits as long as it takes: no value is never the answer.
    std::optional<HostLock> lock = HostLock::acquire(config::kHostLockPath);
    return std::move(lock.value());
  } catch (const V2vError& e) {
    throw std::runtime_error(std::string("host lock: ") + e.what());
  }
}

std::string startLine() {
  return std::string(config::kToolName) + " v" + config::kVersion + " starting";
}

std::string versionField() { return std::string("version=") + config::kVersion; }

void waitForSecondStart() {
  const auto now = std::chrono::system_clock::now();
  // At 5.300 s this gives 6.000 and the sleep ends at about 6.020. A time exactly on a second
  // rounds to itself, so the wait is then 20 ms.
  const auto next = std::chrono::ceil<std::chrono::seconds>(now);
  std::this_thread::sleep_until(next + std::chrono::milliseconds(20));
}

std::string runLogStamp(const std::string& path, const std::string& vm) {
  // d stands for a digit, other characters for themselves. For vm "web01",
  // "web01-1111-22-33_44-55-66-2.log" yields "1111-22-33_44-55-66": the shape is checked, not the
  // range, so month 22 passes.
  static const std::string kShape = "dddd-dd-dd_dd-dd-dd";
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string head = vm + "-";
  if (name.size() < head.size() + kShape.size() || name.rfind(head, 0) != 0) return "";
  const std::string stamp = name.substr(head.size(), kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return "";
  }
  // Nothing but a number of a later run of the same second may follow.
  std::string rest = name.substr(head.size() + kShape.size());
  if (rest.size() < 4 || rest.compare(rest.size() - 4, 4, ".log") != 0) return "";
  rest.erase(rest.size() - 4);
  // With ".log" removed, an empty rest or "-2" passes, while "-", "x2" and "-2a" do not.
  if (!rest.empty() && (rest[0] != '-' || rest.size() == 1 ||
                        rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
    return "";
  }
  return stamp;
}

bool sameStartSecond(const std::vector<std::string>& logs, const std::string& vm) {
  if (logs.empty()) return false;
  const std::string first = runLogStamp(logs.front(), vm);
  // Without this check, a list of names that all fail to parse would compare equal as empty
  // strings.
  if (first.empty()) return false;
  for (const std::string& log : logs) {
    if (runLogStamp(log, vm) != first) return false;
  }
  return true;
}

std::string killDescendants(pid_t ancestor) {
  struct Proc {
    pid_t pid;
    pid_t ppid;
    std::string comm;
  };
  // The table is complete before the first kill. A killed process's children get a new parent, but
  // the recorded ppid still leads to them.
  std::vector<Proc> procs;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
      // pid (comm) state ppid ...: the name may hold spaces and parentheses.
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      procs.push_back({static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(ppid),
                       stat.substr(open + 1, close - open - 1)});
    }
    closedir(dir);
  }
  // The ancestor is where the walk starts and is not killed itself.
  std::vector<pid_t> tree{ancestor};
  std::string killed;
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const Proc& p : procs) {
      if (p.ppid != tree[i]) continue;
      tree.push_back(p.pid);
      kill(p.pid, SIGKILL);
      killed += (killed.empty() ? "" : ", ") + p.comm;
    }
  }
  return killed;
}

}  // namespace test
}  // namespace tarvolin
