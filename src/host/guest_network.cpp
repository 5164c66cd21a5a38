// The guest's network configuration through guestfish: read it, write NIC .link files.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "guest/nic_names.hpp"
#include "host/guest_access.hpp"
#include "host/scratch_dir.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// Reads a guest's network configuration and writes its .link files, each in one guestfish run that
// gets its script on standard input. For a read, the script first asks two questions about
// systemd-udevd and then copies directories into a scratch tree; networkReadStatus judges the
// answers and namesInConfigTree searches the tree. For a write, the texts are staged under
// numbered names that linkWriteScript uploads. The script builders only produce text, so the local
// folders and files they name must exist before the run.
bool startsWithDir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

}  // namespace

std::vector<std::string> networkCopyDirs() {
  std::vector<std::string> top;
  for (const std::string& dir : networkConfigDirs()) {
    bool inner = false;
    // A directory inside another listed one is left out, since the outer copy brings it along:
    // with a/b and a/b/c only a/b stays. The test wants a slash after the prefix, so a/bc is not
    // inside a/b, and no directory is inside itself.
    for (const std::string& other : networkConfigDirs()) inner = inner || startsWithDir(dir, other);
    if (!inner) top.push_back(dir);
  }
  return top;
}

std::string parentOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::vector<std::string> inspectedArgs(const std::string& mode, const std::string& format,
                                       const std::vector<std::string>& images) {
  // guestfish applies --format to the -a options after it, so it has to come before the images.
  std::vector<std::string> argv{"guestfish", mode, "--format=" + format};
  for (const std::string& image : images) {
    argv.push_back("-a");
    argv.push_back(image);
  }
  // Kept last: guestfishListenArgs and fixGuest remove it with pop_back.
  argv.push_back("-i");
  return argv;
}

std::string networkReadScript(const std::string& localRoot) {
  std::string script =
      "is-file /usr/lib/systemd/systemd-udevd followsymlinks:true\n"
      "is-file /lib/systemd/systemd-udevd followsymlinks:true\n";
  // A directory the guest lacks fails its copy-out; "-" lets the script go on.
  for (const std::string& dir : networkCopyDirs()) {
    const std::string parent = parentOf(dir);
    // copy-out creates the directory inside the local target, so the target is its parent: a/b
    // goes to localRoot/a and ends up as localRoot/a/b. readGuestNetwork makes these parents
    // beforehand.
    script += "-copy-out /" + dir + " " + localRoot + (parent.empty() ? "" : "/" + parent) + "\n";
  }
  return script;
}

GuestNetworkStatus networkReadStatus(bool exitOk, const std::string& output) {
  // The two is-file answers come first; later lines are not theirs.
  const std::vector<std::string> lines = splitLinesNoTrailingEmpty(output);
  // Either path is enough, and the size checks keep short output from being read past its end.
  const bool udev = (lines.size() > 0 && answersTrue(lines[0])) ||
                    (lines.size() > 1 && answersTrue(lines[1]));
  // A failed run without any output means nothing was mounted. If there was output, the answers
  // count even when a later command failed.
  if (lines.empty() && !exitOk) return GuestNetworkStatus::kNotInspected;
  return udev ? GuestNetworkStatus::kRead : GuestNetworkStatus::kNotSystemdLinux;
}

std::string linkWriteScript(const std::string& localDir, const std::vector<NicLink>& links) {
  std::string script = "mkdir-p /etc/systemd/network\n";
  for (std::size_t i = 0; i < links.size(); ++i) {
    script += "upload " + localDir + "/" + std::to_string(i) + ".link " + links[i].path + "\n";
    // Sets the mode outright, so it does not depend on the umask in the appliance.
    script += "chmod 0644 " + links[i].path + "\n";
  }
  return script;
}

GuestNetworkConfig GuestfishGuestAccess::readGuestNetwork(const std::vector<std::string>& images,
                                                        const std::string& format,
                                                        ProgressObserver* progress) {
  GuestNetworkConfig config;
  ScratchDir scratch;
  // The config still says kNotInspected here; a read reports trouble this way and does not throw.
  if (scratch.path().empty()) return config;
  for (const std::string& dir : networkCopyDirs()) {
    std::error_code ec;
    // The error code overload does not throw. If a folder could not be made, the copy into it
    // fails and the script goes on.
    fs::create_directories(scratch.path() + "/" + parentOf(dir), ec);
  }
  CommandOptions options;
  options.progress = progress;
  options.tickIntervalMs = 100;
  options.stdinData = networkReadScript(scratch.path());
  const CommandResult r = runCommand(inspectedArgs("--ro", format, images), options);
  config.status = networkReadStatus(r.ok(), r.stdoutText);
  if (config.status == GuestNetworkStatus::kRead) config.names = namesInConfigTree(scratch.path());
  return config;
}

void GuestfishGuestAccess::writeNicLinks(const std::vector<std::string>& qcows,
                                         const std::vector<NicLink>& links,
                                         ProgressObserver* progress) {
  if (links.empty()) return;
  ScratchDir scratch;
  if (scratch.path().empty()) throw V2vError("no scratch directory for the .link files", "", false);
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::ofstream out(scratch.path() + "/" + std::to_string(i) + ".link", std::ios::binary);
    out << links[i].text;
    // Flushing before the check brings out write errors such as a full disk before guestfish
    // touches the guest.
    if (!out.flush()) throw V2vError("could not stage the .link files", "", false);
  }
  CommandOptions options;
  options.progress = progress;
  options.tickIntervalMs = 100;
  options.stdinData = linkWriteScript(scratch.path(), links);
  // Keeps -i, so guestfish finds and mounts the guest's file systems itself; the script has no
  // mount commands.
  const CommandResult r = runCommand(inspectedArgs("--rw", "qcow2", qcows), options);
  if (!r.ok()) throw V2vError(r.stderrText, "", false);
}

}  // namespace tarvolin
