// The guest check through guestfish: one read-only server per check, driven file by file,
// and the one writing run of --fix-guest.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/guest_access.hpp"
#include "host/guestfish_session.hpp"
#include "host/scratch_dir.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {

// Drives guestfish for the read-only guest check and for the --fix-guest write. inspectGuest opens
// a session, returns early if it did not start, and otherwise chooses the Windows or the Linux
// reader by the OS type. fixGuest needs the mounts listed in its plan: it stages local files under
// the names guestFixScript uploads from, runs that script in one process and reads back the
// initramfs it downloaded. The listen, pid and remote helpers make the argument vectors for a
// guestfish server and read its pid.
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
  // Stops at the first non-digit, so "GUESTFISH_PID=4321; export" gives 4321. At most nine digits
  // are read, which always fits an int.
  while (i < output.size() && output[i] >= '0' && output[i] <= '9' && i - start < 9) {
    pid = pid * 10 + (output[i] - '0');
    ++i;
  }
  // 0 and 1 are refused along with a missing number: neither can be the pid of a started server.
  if (i == start || pid <= 1) return std::nullopt;
  return static_cast<int>(pid);
}

std::vector<std::string> guestfishRemoteArgs(int pid, const std::vector<std::string>& command) {
  // The double dash ends guestfish's own options, so a command word that starts with a dash is not
  // taken for one.
  std::vector<std::string> argv{"guestfish", "--remote=" + std::to_string(pid), "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string guestFixScript(const std::string& localDir, const GuestFixPlan& plan,
                           const std::vector<NicLink>& links) {
  // fixGuest drops -i, so the script has to start the appliance itself before it can mount
  // anything.
  std::string script = "run\n";
  // Each pair is mount point, then device, while guestfish wants the device first. The order of
  // plan.mounts is kept, so the root must come before what is mounted below it.
  for (const auto& mount : plan.mounts) script += "mount " + mount.second + " " + mount.first + "\n";
  if (!links.empty()) script += linkWriteScript(localDir, links);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::string& path = plan.files[i].path;
    // The copy has no leading dash, so a failed backup ends the script before the upload
    // overwrites the file.
    script += "cp-a " + path + " " + path + kOrigSuffix + "\n";
    script += "upload " + localDir + "/file" + std::to_string(i) + " " + path + "\n";
  }
  // Done before the rebuild below, which then no longer finds the file under its old name.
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
    // The image and kernel version are named because the command runs under the appliance's
    // kernel, whose version is not the guest's.
    script += "command \"dracut -f " + plan.initrd + " " + plan.kernelVersion + "\"\n";
  } else {
    if (!plan.addDrivers.empty()) {
      // The leading dash lets the script go on when there is no modules file to copy.
      script += "-cp-a /etc/initramfs-tools/modules /etc/initramfs-tools/modules" +
                std::string(kOrigSuffix) + "\n";
      script += "upload " + localDir + "/modules /etc/initramfs-tools/modules\n";
    }
    script += "command \"update-initramfs -u -k " + plan.kernelVersion + "\"\n";
  }
  // From offset 0, with the same size bound that fixGuest gives readLocal.
  script += "download-offset " + plan.initrd + " " + localDir + "/initrd 0 " +
            std::to_string(kMaxInitramfsBytes) + "\n";
  return script;
}

GuestInspection GuestfishGuestAccess::inspectGuest(const std::vector<std::string>& images,
                                                 const std::string& format, bool readNetwork,
                                                 ProgressObserver* progress) {
  GuestInspection inspection;
  GuestfishSession session(images, format, progress, false, launchTimeoutSeconds_);
  // Set before the early return, so a network that was asked for but not read shows as
  // kNotInspected and not as "not asked for".
  if (readNetwork) inspection.network = GuestNetworkConfig{};
  inspection.timedOut = session.timedOut();
  if (!session.started()) return inspection;
  inspection.inspected = true;
  if (session.osType() == "windows") {
    inspection.windows = readWindowsGuest(session);
  } else {
    inspection.facts = readGuestFacts(session, images.size());
  }
  // Must follow readGuestFacts, whose result replaces the whole of facts. It is set for Windows
  // guests too.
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
  // A Windows guest has no .link files and nothing of the Linux plan.
  if (!plan.windows.empty()) {
    writeWindowsFix(qcows, plan, progress, launchTimeoutSeconds_);
    return written;
  }
  ScratchDir scratch;
  const std::string& dir = scratch.path();
  // An empty path means there is no scratch directory. From the first failure on, `staged` skips
  // the remaining writes and leads to the single throw below.
  bool staged = !dir.empty();
  for (std::size_t i = 0; staged && i < links.size(); ++i) {
    staged = writeLocal(dir + "/" + std::to_string(i) + ".link", links[i].text);
  }
  for (std::size_t i = 0; staged && i < plan.files.size(); ++i) {
    staged = writeLocal(dir + "/file" + std::to_string(i), plan.files[i].text);
  }
  // Both files are staged whatever the tool; the script uploads at most one of them.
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
  // guestfish stops at the first failing command that has no leading dash; changes made before it
  // are not undone.
  if (!r.ok()) throw V2vError(r.stderrText, "", false);
  if (plan.rebuildInitramfs) {
    const std::optional<std::string> image = readLocal(dir + "/initrd", kMaxInitramfsBytes);
    // An unreadable image gives an empty listing, which the caller can tell from no value, meaning
    // no rebuild.
    written.rebuilt = image ? listInitramfs(*image) : InitramfsListing{};
  }
  return written;
}

}  // namespace tarvolin
