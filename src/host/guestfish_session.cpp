// The guestfish --listen server of the guest check and of the Windows fix.
#include "host/guestfish_session.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <system_error>

#include "util/text.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// Passes everything on to the run's observer, and ends the launch when it is not done by
// the deadline. The appliance's processes go first: the launch then fails, and a server
// that ends by itself closes its handle, which removes libguestfs' folders in /tmp (an
// overlay of the disk, the daemon's socket). Only a server that still waits after a grace
// is killed, with whatever is under it then.
class LaunchDeadline final : public ProgressObserver {
 public:
  // Zero or fewer seconds means no bound. The time counts from construction, on the steady clock,
  // so a change of the host's time does not move the deadline.
  LaunchDeadline(ProgressObserver* inner, int serverPid, int seconds)
      : inner_(inner),
        pid_(serverPid),
        bounded_(seconds > 0),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
  void onOutput(std::string_view chunk) override {
    if (inner_ != nullptr) inner_->onOutput(chunk);
  }
  // Nothing happens between ticks, and each tick takes at most one step. With 300 seconds, the
  // first tick at or after 300 kills the processes below the server, and the first at or after 315
  // kills the server if the command is still running.
  void onTick() override {
    if (inner_ != nullptr) inner_->onTick();
    if (!bounded_ || serverKilled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!expired_) {
      if (now < deadline_) return;
      // Stays set for good, so launch() reports a time-out whatever the command then returns.
      expired_ = true;
      for (int child : descendantPids(pid_)) ::kill(child, SIGKILL);
      return;
    }
    // The grace runs from the deadline, not from the tick that killed the appliance.
    if (now < deadline_ + kGrace) return;
    serverKilled_ = true;
    // The tree first: once the server is gone its children belong to init.
    const std::vector<int> below = descendantPids(pid_);
    ::kill(pid_, SIGKILL);
    for (int child : below) ::kill(child, SIGKILL);
  }
  void onFinish() override {
    if (inner_ != nullptr) inner_->onFinish();
  }
  bool expired() const { return expired_; }
  bool serverKilled() const { return serverKilled_; }

 private:
  static constexpr std::chrono::seconds kGrace{15};
  ProgressObserver* inner_;
  int pid_;
  bool bounded_;
  bool expired_ = false;
  bool serverKilled_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// The parent pid in /proc/<pid>/stat: the field after the command's closing parenthesis.
std::optional<int> parentPid(int pid) {
  // A process may end between the listing of /proc and this read; it then has no parent here and
  // is passed over.
  const std::optional<std::string> stat =
      readLocal("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> ...": the comm may hold blanks and parentheses.
  const std::size_t close = stat->rfind(')');
  // After the last parenthesis come a blank, the state letter and another blank, so the parent pid
  // starts at close + 4. In "12 (a) b) S 7 1" rfind finds the second parenthesis and the field is
  // "7". The size test makes sure at least one character is there.
  if (close == std::string::npos || close + 5 > stat->size()) return std::nullopt;
  const std::size_t from = close + 4;
  const std::size_t to = stat->find(' ', from);
  const std::string field = stat->substr(from, to == std::string::npos ? to : to - from);
  // Nine digits at most, so stoi can neither overflow an int nor throw.
  if (field.empty() || field.size() > 9 ||
      !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(field);
}

}  // namespace

// An allow-list in plain ASCII ranges, independent of the locale. Backslashes, blanks and
// non-ASCII bytes are refused, and callers drop or reject such a name instead of quoting it.
bool isSafeWord(const std::string& s) {
  if (s.empty() || s.size() > 4096) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == '~' ||
                    c == '@' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> readLocal(const std::string& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than allowed is asked for, which shows a file that is too large without relying
  // on its reported size; files in /proc report 0. With max 4096, 4096 bytes are returned and 4097
  // give no value.
  std::string data(max + 1, '\0');
  in.read(&data[0], static_cast<std::streamsize>(data.size()));
  // A short read sets the stream's fail bit, so the count decides and not the stream's state. An
  // empty file gives an empty string, not a missing value.
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  if (got > max) return std::nullopt;
  data.resize(got);
  return data;
}

bool writeLocal(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Flushing first brings out write errors still hidden in the buffer. A file that could not be
  // opened also ends up false here.
  return static_cast<bool>(out.flush());
}

// Takes one snapshot of all parent links, then walks down from `pid`, which is not in the result
// itself. If /proc cannot be opened the list is empty.
std::vector<int> descendantPids(int pid) {
  std::multimap<int, int> children;  // parent -> child
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // Only the numeric entries are processes. Fewer than ten digits keeps stoi within an int.
      const bool digits = !name.empty() && name.size() < 10 && std::all_of(name.begin(), name.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (!digits) continue;
      const int child = std::stoi(name);
      if (const std::optional<int> parent = parentPid(child)) children.emplace(*parent, child);
    }
    ::closedir(dir);
  }
  std::vector<int> out;
  std::vector<int> todo{pid};
  // The limit is tested before each parent, so the list can end somewhat over 4096. It also ends
  // the walk should the links, read one by one while processes change, form a loop.
  while (!todo.empty() && out.size() < 4096) {
    const int p = todo.back();
    todo.pop_back();
    const auto range = children.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Nothing is thrown for a server that does not start, launch or mount: the object is left
// unmounted, and callers ask started(), timedOut() or mountAs().
GuestfishSession::GuestfishSession(const std::vector<std::string>& images,
                                   const std::string& format, ProgressObserver* progress,
                                   bool writable, int launchTimeoutSeconds)
    : progress_(progress) {
  CommandOptions options;
  options.progress = progress;
  options.discardStderr = true;
  std::vector<std::string> argv = guestfishListenArgs(format, images);
  // Relies on guestfishListenArgs putting its access option at index 2; a change in that order
  // must be followed here.
  if (writable) argv[2] = "--rw";
  const CommandResult r = runCommand(argv, options);
  // Without a readable pid this stays 0, and call() then refuses every command.
  if (r.ok()) pid_ = parseGuestfishPid(r.stdoutText).value_or(0);
  if (pid_ <= 0 || !launch(launchTimeoutSeconds)) return;
  if (!writable) mounted_ = mountGuest();
}

GuestfishSession::~GuestfishSession() {
  if (pid_ <= 0) return;
  // Signal 0 only asks whether the process still exists. SIGTERM is sent when the exit command
  // failed and the server is still there.
  if (!call({"exit"}) && ::kill(pid_, 0) == 0) ::kill(pid_, SIGTERM);
}

bool GuestfishSession::launch(int launchTimeoutSeconds) {
  // Stands in for the run's observer during this one command; later calls use progress_ directly
  // and have no time limit.
  LaunchDeadline deadline(progress_, pid_, launchTimeoutSeconds);
  CommandOptions options;
  options.progress = &deadline;
  const CommandResult r = runCommand(guestfishRemoteArgs(pid_, {"run"}), options);
  // Tested before the command's own result, since killing the appliance makes `run` fail too and
  // would hide the time-out.
  if (deadline.expired()) {
    timedOut_ = true;
    // Also keeps the destructor from signalling a pid the system may have given to another
    // process. If the server was not killed, pid_ stays and the destructor ends it.
    if (deadline.serverKilled()) pid_ = 0;  // nothing left to end
    return false;
  }
  return r.ok();
}

// A command that succeeds without output returns an empty string, which still counts as a value.
// So `!call(...)` tests for failure, not for silence.
std::optional<std::string> GuestfishSession::call(const std::vector<std::string>& command) {
  if (pid_ <= 0) return std::nullopt;
  CommandOptions options;
  options.progress = progress_;
  const CommandResult r = runCommand(guestfishRemoteArgs(pid_, command), options);
  if (!r.ok()) return std::nullopt;
  return r.stdoutText;
}

bool GuestfishSession::yes(const std::vector<std::string>& command) {
  const std::optional<std::string> out = call(command);
  // A failed command counts as "no", the same as a false answer.
  return out && answersTrue(*out);
}

bool GuestfishSession::mountAs(const std::vector<std::pair<std::string, std::string>>& mounts) {
  if (pid_ <= 0 || scratch_.path().empty()) return false;
  // Mounted in the order given, so a parent such as "/" must come before what lies below it. The
  // pair is (mount point, device) but guestfish's mount takes the device first: {"/", "/dev/sda2"}
  // becomes "mount /dev/sda2 /".
  for (const auto& mount : mounts) {
    if (!isSafeWord(mount.first) || !isSafeWord(mount.second) ||
        !call({"mount", mount.second, mount.first})) {
      return false;
    }
    mounts_.push_back(mount);
  }
  // An empty list counts as failure. A mount that fails midway leaves the earlier ones in place
  // and mounted_ false.
  mounted_ = !mounts.empty();
  return mounted_;
}

bool GuestfishSession::download(const std::string& path, const std::string& local,
                                std::size_t maxBytes) {
  // is-file comes first because filesize on a missing path would fail and end the server.
  if (!isSafeWord(path) || !yes({"is-file", path})) return false;
  const std::optional<std::string> size = call({"filesize", path});
  if (!size) return false;
  unsigned long long bytes = 0;
  try {
    bytes = std::stoull(*size);
  } catch (const std::exception&) {
    return false;
  }
  // The limit is tested before any data is copied to the host.
  if (bytes > maxBytes) return false;
  // The length is fixed to the size just measured, so the copy cannot exceed the limit even if the
  // file is longer by then.
  return call({"download-offset", path, local, "0", std::to_string(bytes)}).has_value();
}

std::optional<std::string> GuestfishSession::readFile(const std::string& path,
                                                      std::size_t maxBytes) {
  // The counter gives each read its own file name (f1, f2, ...), whatever the guest's path looks
  // like.
  const std::string local = scratch_.path() + "/f" + std::to_string(++files_);
  if (!download(path, local, maxBytes)) return std::nullopt;
  std::optional<std::string> data = readLocal(local, maxBytes);
  std::error_code ec;
  fs::remove(local, ec);
  return data;
}

bool GuestfishSession::exists(const std::string& path) {
  return isSafeWord(path) && yes({"exists", path});
}

std::vector<std::string> GuestfishSession::list(const std::string& dir) {
  // A missing folder, a refused path and an empty folder all give the same empty list; a caller
  // that must tell them apart has to ask is-dir itself.
  if (!isSafeWord(dir) || !yes({"is-dir", dir})) return {};
  std::vector<std::string> names;
  for (const std::string& name : splitLinesNoTrailingEmpty(call({"ls", dir}).value_or(""))) {
    // Names with blanks or other refused characters are left out silently, so the list can be
    // shorter than the folder.
    if (isSafeWord(name) && name.find('/') == std::string::npos) names.push_back(name);
  }
  return names;
}

std::optional<std::string> GuestfishSession::fsUuid(const std::string& device) {
  // Disks and partitions are asked for once and kept for later calls, since the images do not
  // change while the server runs.
  if (!devices_) {
    devices_ = splitLinesNoTrailingEmpty(call({"list-devices"}).value_or(""));
    const std::string partitions = call({"list-partitions"}).value_or("");
    for (const std::string& p : splitLinesNoTrailingEmpty(partitions)) {
      devices_->push_back(p);
    }
  }
  bool known = false;
  for (const std::string& d : *devices_) known = known || d == device;
  // vfs-uuid on a device the appliance lacks would fail and end the server, so an unlisted device
  // gets no value without being asked about.
  if (!known) return std::nullopt;
  const std::optional<std::string> out = call({"vfs-uuid", device});
  if (!out) return std::nullopt;
  const std::vector<std::string> l = splitLinesNoTrailingEmpty(*out);
  if (l.empty() || l[0].empty()) return std::nullopt;
  return l[0];
}

bool GuestfishSession::mountGuest() {
  const std::vector<std::string> roots =
      splitLinesNoTrailingEmpty(call({"inspect-os"}).value_or(""));
  // Exactly one operating system is accepted. With none, or with two, nothing is mounted, as there
  // is no rule here for choosing.
  if (roots.size() != 1 || !isSafeWord(roots[0])) return false;
  root_ = roots[0];
  osType_ = trim(call({"inspect-get-type", root_}).value_or(""));
  std::set<std::string> filesystems;
  const std::string listed = call({"list-filesystems"}).value_or("");
  for (const std::string& line : splitLinesNoTrailingEmpty(listed)) {
    const std::size_t colon = line.find(':');
    // In "/dev/sda1: ext4" the colon is at 9 and the type starts at 11. A line without a colon has
    // no type and so matches none of the tests below.
    const std::string type = colon == std::string::npos ? "" : line.substr(colon + 2);
    const std::string device = line.substr(0, colon);
    // Only these types are mounted besides the root, which is mounted whatever its type. A second
    // NTFS volume is therefore examined below but not mounted.
    if (type == "ext2" || type == "ext3" || type == "ext4" || type == "xfs" || type == "vfat") {
      filesystems.insert(device);
    }
    // Asked before anything is mounted: a mounted volume is busy for the probe.
    if (type == "BitLocker") bitLocker_.push_back(device);
    // "true" asks whether the volume could be mounted read-write, and 0 means it could. A failed
    // call is read as "0" too, so only a definite refusal puts the device on the list.
    if (type == "ntfs" && isSafeWord(device) &&
        trim(call({"ntfs-3g-probe", "true", device}).value_or("0")) != "0") {
      readOnlyNtfs_.push_back(device);
    }
  }
  std::vector<std::pair<std::string, std::string>> points;
  const std::string mountpoints = call({"inspect-get-mountpoints", root_}).value_or("");
  for (const std::string& line : splitLinesNoTrailingEmpty(mountpoints)) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    points.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  // A parent's path is shorter than any path below it, so "/var" (4) is mounted before "/var/log"
  // (8). Paths of equal length cannot be nested, so their order does not matter.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
    return a.first.size() < b.first.size();
  });
  // The root goes first, since the is-dir tests below look inside it. Its own entry in `points` is
  // skipped in the loop.
  if (!call({"mount-ro", root_, "/"})) return false;
  mounts_.emplace_back("/", root_);
  for (const auto& point : points) {
    // An entry is passed over when its device was not listed with one of the types above, or its
    // mount point does not exist. That is tested beforehand because a failed mount would end the
    // server.
    if (point.first == "/" || !isSafeWord(point.first) || filesystems.count(point.second) == 0 ||
        !yes({"is-dir", point.first})) {
      continue;
    }
    if (!call({"mount-ro", point.second, point.first})) return false;
    // Recorded in mounting order, parents first, which is also the order mountAs needs.
    mounts_.push_back(point);
  }
  return true;
}

GuestNetworkConfig GuestfishSession::readNetwork() {
  GuestNetworkConfig config;
  // Either location of systemd-udevd will do, and links are followed, as the path may be a link.
  // With neither, the function returns without copying anything.
  config.status = yes({"is-file", "/usr/lib/systemd/systemd-udevd", "followsymlinks:true"}) ||
                          yes({"is-file", "/lib/systemd/systemd-udevd", "followsymlinks:true"})
                      ? GuestNetworkStatus::kRead
                      : GuestNetworkStatus::kNotSystemdLinux;
  if (config.status != GuestNetworkStatus::kRead) return config;
  const std::string root = scratch_.path() + "/net";
  for (const std::string& dir : networkCopyDirs()) {
    // copy-out places the folder under its own name inside `parent`, so the parent's path is
    // rebuilt first and the tree below `root` mirrors the guest's.
    const std::string parent = root + (parentOf(dir).empty() ? "" : "/" + parentOf(dir));
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Not every guest has each of these folders; a missing one is skipped, since copy-out on it
    // would fail and end the server.
    if (yes({"is-dir", "/" + dir})) call({"copy-out", "/" + dir, parent});
  }
  // Runs on the host's copy after the last copy-out, so it needs no further commands to the
  // server.
  config.names = namesInConfigTree(root);
  return config;
}

}  // namespace tarvolin
