// The guest check through guestfish: one read-only server per check, driven file by file,
// and the one writing run of --fix-guest.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "host/guest_access.hpp"
#include "host/scratch_dir.hpp"
#include "run/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// Anything a guest names goes to guestfish as one word: no blanks, colons or quotes.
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

// Reads at most `max` bytes of a host file; no value when it is larger.
std::optional<std::string> readLocal(const std::string& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(max + 1, '\0');
  in.read(&data[0], static_cast<std::streamsize>(data.size()));
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  if (got > max) return std::nullopt;
  data.resize(got);
  return data;
}

bool writeLocal(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

// One guestfish server on the images, ended (exit, else a signal) with the object. A
// failed command ends the server, so every command is one that cannot fail on a path the
// guest lacks: is-file before filesize and download, is-dir before ls.
class GuestfishSession final : public GuestFileReader {
 public:
  GuestfishSession(const std::vector<std::string>& images, const std::string& format,
                   ProgressObserver* progress)
      : progress_(progress) {
    CommandOptions options;
    options.progress = progress;
    options.discardStderr = true;
    const CommandResult r = runCommand(guestfishListenArgs(format, images), options);
    if (r.ok()) pid_ = parseGuestfishPid(r.stdoutText).value_or(0);
    if (pid_ > 0) mounted_ = mountGuest();
  }
  ~GuestfishSession() override {
    if (pid_ <= 0) return;
    if (!call({"exit"}) && ::kill(pid_, 0) == 0) ::kill(pid_, SIGTERM);
  }
  GuestfishSession(const GuestfishSession&) = delete;
  GuestfishSession& operator=(const GuestfishSession&) = delete;

  bool started() const { return mounted_ && !scratch_.path().empty(); }
  const std::vector<std::pair<std::string, std::string>>& mounts() const { return mounts_; }

  std::optional<std::string> call(const std::vector<std::string>& command) {
    if (pid_ <= 0) return std::nullopt;
    CommandOptions options;
    options.progress = progress_;
    const CommandResult r = runCommand(guestfishRemoteArgs(pid_, command), options);
    if (!r.ok()) return std::nullopt;
    return r.stdoutText;
  }

  bool yes(const std::vector<std::string>& command) {
    const std::optional<std::string> out = call(command);
    return out && answersTrue(*out);
  }

  std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) override {
    if (!isSafeWord(path) || !yes({"is-file", path})) return std::nullopt;
    const std::optional<std::string> size = call({"filesize", path});
    if (!size) return std::nullopt;
    unsigned long long bytes = 0;
    try {
      bytes = std::stoull(*size);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (bytes > maxBytes) return std::nullopt;
    const std::string local = scratch_.path() + "/f" + std::to_string(++files_);
    if (!call({"download-offset", path, local, "0", std::to_string(bytes)})) return std::nullopt;
    std::optional<std::string> data = readLocal(local, maxBytes);
    std::error_code ec;
    fs::remove(local, ec);
    return data;
  }

  bool exists(const std::string& path) override {
    return isSafeWord(path) && yes({"exists", path});
  }

  std::vector<std::string> list(const std::string& dir) override {
    if (!isSafeWord(dir) || !yes({"is-dir", dir})) return {};
    std::vector<std::string> names;
    for (const std::string& name : splitLinesNoTrailingEmpty(call({"ls", dir}).value_or(""))) {
      if (isSafeWord(name) && name.find('/') == std::string::npos) names.push_back(name);
    }
    return names;
  }

  std::optional<std::string> fsUuid(const std::string& device) override {
    if (!devices_) {
      devices_ = splitLinesNoTrailingEmpty(call({"list-devices"}).value_or(""));
      const std::string partitions = call({"list-partitions"}).value_or("");
      for (const std::string& p : splitLinesNoTrailingEmpty(partitions)) {
        devices_->push_back(p);
      }
    }
    bool known = false;
    for (const std::string& d : *devices_) known = known || d == device;
    if (!known) return std::nullopt;
    const std::optional<std::string> out = call({"vfs-uuid", device});
    if (!out) return std::nullopt;
    const std::vector<std::string> l = splitLinesNoTrailingEmpty(*out);
    if (l.empty() || l[0].empty()) return std::nullopt;
    return l[0];
  }

  // Mounts the one guest the inspection finds read-only, as -i would, but only the file
  // systems whose device exists: -i refuses a guest whose fstab names a device the
  // appliance lacks, and those are the guests this check is for.
  bool mountGuest() {
    if (!call({"run"})) return false;
    const std::vector<std::string> roots =
        splitLinesNoTrailingEmpty(call({"inspect-os"}).value_or(""));
    if (roots.size() != 1 || !isSafeWord(roots[0])) return false;
    std::set<std::string> filesystems;
    const std::string listed = call({"list-filesystems"}).value_or("");
    for (const std::string& line : splitLinesNoTrailingEmpty(listed)) {
      const std::size_t colon = line.find(':');
      const std::string type = colon == std::string::npos ? "" : line.substr(colon + 2);
      if (type == "ext2" || type == "ext3" || type == "ext4" || type == "xfs" || type == "vfat") {
        filesystems.insert(line.substr(0, colon));
      }
    }
    std::vector<std::pair<std::string, std::string>> points;
    const std::string mountpoints = call({"inspect-get-mountpoints", roots[0]}).value_or("");
    for (const std::string& line : splitLinesNoTrailingEmpty(mountpoints)) {
      const std::size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      points.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
      return a.first.size() < b.first.size();
    });
    if (!call({"mount-ro", roots[0], "/"})) return false;
    mounts_.emplace_back("/", roots[0]);
    for (const auto& point : points) {
      if (point.first == "/" || !isSafeWord(point.first) || filesystems.count(point.second) == 0 ||
          !yes({"is-dir", point.first})) {
        continue;
      }
      if (!call({"mount-ro", point.second, point.first})) return false;
      mounts_.push_back(point);
    }
    return true;
  }

  // What readGuestNetwork reads, over this server.
  GuestNetworkConfig readNetwork() {
    GuestNetworkConfig config;
    config.status = yes({"is-file", "/usr/lib/systemd/systemd-udevd", "followsymlinks:true"}) ||
                            yes({"is-file", "/lib/systemd/systemd-udevd", "followsymlinks:true"})
                        ? GuestNetworkStatus::kRead
                        : GuestNetworkStatus::kNotSystemdLinux;
    if (config.status != GuestNetworkStatus::kRead) return config;
    const std::string root = scratch_.path() + "/net";
    for (const std::string& dir : networkCopyDirs()) {
      const std::string parent = root + (parentOf(dir).empty() ? "" : "/" + parentOf(dir));
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (yes({"is-dir", "/" + dir})) call({"copy-out", "/" + dir, parent});
    }
    config.names = namesInConfigTree(root);
    return config;
  }

 private:
  ProgressObserver* progress_;
  ScratchDir scratch_;
  int pid_ = 0;
  bool mounted_ = false;
  std::vector<std::pair<std::string, std::string>> mounts_;
  unsigned files_ = 0;
  std::optional<std::vector<std::string>> devices_;
};

}  // namespace

std::vector<std::string> guestfishListenArgs(const std::string& format,
                                             const std::vector<std::string>& images) {
  std::vector<std::string> argv = inspectedArgs("--ro", format, images);
  argv.insert(argv.begin() + 1, "--listen");
  argv.pop_back();  // no -i: the server mounts what exists (mountGuest)
  return argv;
}

std::optional<int> parseGuestfishPid(const std::string& output) {
  const std::string key = "GUESTFISH_PID=";
  const std::size_t at = output.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + key.size();
  long pid = 0;
  const std::size_t start = i;
  while (i < output.size() && output[i] >= '0' && output[i] <= '9' && i - start < 9) {
    pid = pid * 10 + (output[i] - '0');
    ++i;
  }
  if (i == start || pid <= 1) return std::nullopt;
  return static_cast<int>(pid);
}

std::vector<std::string> guestfishRemoteArgs(int pid, const std::vector<std::string>& command) {
  std::vector<std::string> argv{"guestfish", "--remote=" + std::to_string(pid), "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string guestFixScript(const std::string& localDir, const GuestFixPlan& plan,
                           const std::vector<NicLink>& links) {
  std::string script = "run\n";
  for (const auto& mount : plan.mounts) script += "mount " + mount.second + " " + mount.first + "\n";
  if (!links.empty()) script += linkWriteScript(localDir, links);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::string& path = plan.files[i].path;
    script += "cp-a " + path + " " + path + kOrigSuffix + "\n";
    script += "upload " + localDir + "/file" + std::to_string(i) + " " + path + "\n";
  }
  if (plan.moveLvmDevices) {
    script += "mv /etc/lvm/devices/system.devices /etc/lvm/devices/system.devices" +
              std::string(kOrigSuffix) + "\n";
  }
  if (!plan.rebuildInitramfs) return script;
  if (plan.initramfsTool == "dracut") {
    if (!plan.addDrivers.empty()) {
      script += "mkdir-p /etc/dracut.conf.d\n";
      script += "upload " + localDir + "/dracut.conf " + kDracutDropIn + "\n";
      script += "chmod 0644 " + std::string(kDracutDropIn) + "\n";
    }
    script += "command \"dracut -f " + plan.initrd + " " + plan.kernelVersion + "\"\n";
  } else {
    if (!plan.addDrivers.empty()) {
      script += "-cp-a /etc/initramfs-tools/modules /etc/initramfs-tools/modules" +
                std::string(kOrigSuffix) + "\n";
      script += "upload " + localDir + "/modules /etc/initramfs-tools/modules\n";
    }
    script += "command \"update-initramfs -u -k " + plan.kernelVersion + "\"\n";
  }
  script += "download-offset " + plan.initrd + " " + localDir + "/initrd 0 " +
            std::to_string(kMaxInitramfsBytes) + "\n";
  return script;
}

GuestInspection GuestfishGuestAccess::inspectGuest(const std::vector<std::string>& images,
                                                 const std::string& format, bool readNetwork,
                                                 ProgressObserver* progress) {
  GuestInspection inspection;
  GuestfishSession session(images, format, progress);
  if (readNetwork) inspection.network = GuestNetworkConfig{};
  if (!session.started()) return inspection;
  inspection.inspected = true;
  inspection.facts = readGuestFacts(session, images.size());
  inspection.facts.mounts = session.mounts();
  if (readNetwork) inspection.network = session.readNetwork();
  return inspection;
}

GuestFixWrite GuestfishGuestAccess::fixGuest(const std::vector<std::string>& qcows,
                                             const GuestFixPlan& plan,
                                             const std::vector<NicLink>& links,
                                             ProgressObserver* progress) {
  GuestFixWrite written;
  if (plan.empty() && links.empty()) return written;
  if (plan.mounts.empty()) {
    throw V2vError("the check found no file system to mount on the converted disk", "", false);
  }
  ScratchDir scratch;
  const std::string& dir = scratch.path();
  bool staged = !dir.empty();
  for (std::size_t i = 0; staged && i < links.size(); ++i) {
    staged = writeLocal(dir + "/" + std::to_string(i) + ".link", links[i].text);
  }
  for (std::size_t i = 0; staged && i < plan.files.size(); ++i) {
    staged = writeLocal(dir + "/file" + std::to_string(i), plan.files[i].text);
  }
  if (staged) staged = writeLocal(dir + "/dracut.conf", dracutDropInText(plan.addDrivers));
  if (staged) staged = writeLocal(dir + "/modules", plan.initramfsModules);
  if (!staged) {
    throw V2vError("could not write the files for the guest into a scratch directory", "", false);
  }
  CommandOptions options;
  options.progress = progress;
  options.stdinData = guestFixScript(dir, plan, links);
  std::vector<std::string> argv = inspectedArgs("--rw", "qcow2", qcows);
  argv.pop_back();  // mounted by the script, as the check found them
  const CommandResult r = runCommand(argv, options);
  if (!r.ok()) throw V2vError(r.stderrText, "", false);
  if (plan.rebuildInitramfs) {
    const std::optional<std::string> image = readLocal(dir + "/initrd", kMaxInitramfsBytes);
    written.rebuilt = image ? listInitramfs(*image) : InitramfsListing{};
  }
  return written;
}

}  // namespace tarvolin
