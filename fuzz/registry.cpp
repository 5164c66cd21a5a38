// The registry hive reader and the Windows facts, decisions and fix plan over it. A hive
// comes from the guest: whatever its bytes, the walk ends within the limits, every path
// taken from a value stays on the system volume, and the plan renders.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz_support.hpp"
#include "guest/registry.hpp"
#include "guest/windows_check.hpp"
#include "guest/windows_facts.hpp"
#include "guest/windows_fix.hpp"

namespace {

using tarvolin::fuzz::require;

tarvolin::RegistryLimits fuzzLimits() {
  tarvolin::RegistryLimits limits;
  limits.maxHiveBytes = std::size_t{1} << 20;
  limits.maxDepth = 8;
  limits.maxChildren = 64;
  limits.maxValues = 64;
  limits.maxValueBytes = 4096;
  return limits;
}

// A path from a value: below the root, no "..", no empty or odd part.
void checkGuestPath(const std::optional<std::string>& path) {
  if (!path) return;
  require(!path->empty() && (*path)[0] == '/', "a guest path is absolute");
  require(path->find("/../") == std::string::npos && path->find("//") == std::string::npos &&
              path->find('\\') == std::string::npos && path->find('\0') == std::string::npos,
          "a guest path has no '..', empty part, backslash or NUL");
  require(path->size() < 3 || path->compare(path->size() - 3, 3, "/..") != 0,
          "a guest path does not end in '..'");
}

// Whatever the hive held, the .reg texts touch only keys of a control set and hold only
// the lines hivexregedit reads as keys, values and comments.
void checkRegText(const std::string& reg) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  require(reg.rfind(header, 0) == 0, "a .reg header");
  std::size_t at = header.size();
  while (at < reg.size()) {
    std::size_t end = reg.find('\n', at);
    require(end != std::string::npos, "a .reg text ends in a line break");
    const std::string line = reg.substr(at, end - at);
    at = end + 1;
    for (char c : line) require(static_cast<unsigned char>(c) >= 0x20, "no control character");
    if (line.empty() || line.rfind("; ", 0) == 0 || line.rfind("\"", 0) == 0) continue;
    require(line.rfind("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet", 0) == 0 ||
                line.rfind("[-HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet", 0) == 0,
            "a key line names a key of a control set");
  }
}

// Every key and value the limits let through, breadth first, at most 500 keys.
void walk(const tarvolin::RegistryHive& hive, const tarvolin::RegistryLimits& limits) {
  std::deque<tarvolin::RegistryKey> queue{hive.root()};
  std::size_t seen = 0;
  while (!queue.empty() && seen++ < 500) {
    const tarvolin::RegistryKey key = queue.front();
    queue.pop_front();
    require(key.depth <= limits.maxDepth, "a key lies within the depth limit");
    if (const auto names = hive.valueNames(key)) {
      require(names->size() <= limits.maxValues, "values listed within the limit");
      for (const std::string& n : *names) {
        const auto v = hive.value(key, n);
        if (!v) continue;
        require(v->data.size() <= limits.maxValueBytes, "a value within the size limit");
        (void)tarvolin::registryStrings(*v);
        (void)tarvolin::registryDword(*v);
        if (const auto s = tarvolin::registryString(*v)) {
          checkGuestPath(tarvolin::windowsGuestPath(*s, 'C', "/Windows"));
        }
      }
    }
    const auto subkeys = hive.subkeys(key);
    if (!subkeys) continue;
    require(subkeys->size() <= limits.maxChildren, "subkeys listed within the limit");
    for (const std::string& name : *subkeys) {
      if (const auto child = hive.child(key, name)) queue.push_back(*child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz-hive", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create");
  require(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
          "the input is written");
  const tarvolin::RegistryLimits limits = fuzzLimits();
  const tarvolin::HiveOpenResult opened = tarvolin::RegistryHive::openDescriptor(fd, limits);
  require((opened.status == tarvolin::HiveStatus::kRead) == (opened.hive != nullptr),
          "a hive exactly when it was read");
  if (!opened.hive) return 0;
  walk(*opened.hive, limits);

  // The same bytes as either hive, as a guest could give them.
  const tarvolin::WindowsFacts facts =
      tarvolin::readWindowsFacts(opened.hive.get(), opened.hive.get());
  for (const tarvolin::WindowsControlSet& set : facts.controlSets) {
    require(set.drivers.size() == tarvolin::kWindowsStorageDrivers.size(),
            "every storage driver is listed once per control set");
    for (const tarvolin::WindowsDriver& d : set.drivers) checkGuestPath(d.driverFile);
  }
  checkGuestPath(facts.systemRoot);
  for (const char* bus : {"sata", "ide"}) {
    tarvolin::WindowsCheckInput in;
    in.diskBus = bus;
    in.nicModel = "e1000";
    in.fixGuest = true;
    const tarvolin::WindowsCheck check = tarvolin::checkWindows(facts, in);
    checkRegText(tarvolin::windowsFixRegText(check.fix));
    checkRegText(tarvolin::windowsUndoRegText(check.fix));
    for (const tarvolin::GuestFinding& f : check.findings) {
      for (char c : f.what) require(c != '\n' && c != '\r', "a finding is one line");
    }
    (void)tarvolin::verifyWindowsFix(*opened.hive, check.fix);
  }
  return 0;
}
