// Reading the check's facts out of a guest, file by file, through a GuestFileReader.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "guest/guest_check.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// Reads a small text file and notes it as read.
std::optional<std::string> readText(GuestFileReader& reader, GuestFacts& facts,
                                    const std::string& path) {
  std::optional<std::string> text = reader.readFile(path, kMaxGuestTextBytes);
  // Only files that were really read are noted; a path that was tried without success leaves no
  // trace.
  if (text) facts.filesRead.push_back(path);
  return text;
}

// The first of `paths` that is a readable text file; no value when none is.
std::optional<GuestTextFile> firstText(GuestFileReader& reader, GuestFacts& facts,
                                       const std::vector<std::string>& paths) {
  // The order of the paths is their priority, and those after the first hit are not read.
  for (const std::string& path : paths) {
    if (std::optional<std::string> text = readText(reader, facts, path)) {
      return GuestTextFile{path, *text};
    }
  }
  return std::nullopt;
}

// The text of `file`; "" when there was none to read.
std::string textOf(const std::optional<GuestTextFile>& file) { return file ? file->text : ""; }

bool anyExists(GuestFileReader& reader, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return reader.exists(p); });
}

// The default kernel: GRUB's default entry, BLS entries when grub.cfg leaves the menu to
// them, else the newest kernel in /boot.
std::optional<BootEntry> findKernel(GuestFileReader& reader, GuestFacts& facts) {
  // The environment is read first because both the grub.cfg and the BLS lookup need it to pick the
  // default entry.
  const std::optional<GuestTextFile> env =
      firstText(reader, facts, {"/boot/grub/grubenv", "/boot/grub2/grubenv"});
  const std::map<std::string, std::string> grubEnv = parseGrubEnv(textOf(env));
  if (env) facts.texts.push_back(*env);
  const std::optional<GuestTextFile> cfg =
      firstText(reader, facts, {"/boot/grub/grub.cfg", "/boot/grub2/grub.cfg"});
  std::optional<BootEntry> kernel;
  if (cfg) {
    facts.texts.push_back(*cfg);
    kernel = grubDefaultEntry(cfg->text, grubEnv);
  }
  // Reached without a grub.cfg as well as with one that yields no entry.
  if (!kernel) {
    std::map<std::string, std::string> entries;
    std::size_t taken = 0;
    for (const std::string& name : reader.list("/boot/loader/entries")) {
      // The counter moves only for names ending in ".conf", so other files do not use up the limit
      // of 64 entries.
      if (!endsWith(name, ".conf") || ++taken > 64) continue;
      const std::string path = "/boot/loader/entries/" + name;
      if (std::optional<std::string> text = readText(reader, facts, path)) {
        // The key is the file name without its five characters of ".conf": "abc-6.1.conf" becomes
        // "abc-6.1".
        entries[name.substr(0, name.size() - 5)] = *text;
        facts.texts.push_back({path, *text});
      }
    }
    kernel = blsDefaultEntry(entries, grubEnv);
  }
  const std::vector<std::string> bootNames = reader.list("/boot");
  if (!kernel) kernel = newestKernel(bootNames);
  // Fills in the initrd only where the entry names none. The first candidate present in /boot
  // wins; if there is none the path stays empty, and readInitramfs then leaves the initramfs
  // without a value.
  if (kernel && kernel->initrd.empty() && !kernel->version.empty()) {
    for (const std::string& name : initrdCandidates(kernel->version)) {
      if (std::find(bootNames.begin(), bootNames.end(), name) != bootNames.end()) {
        kernel->initrd = "/boot/" + name;
        break;
      }
    }
  }
  return kernel;
}

// Needs facts.kernel to have a value, as does readInitramfs. If no modules.dep can be read,
// kernelModules keeps no value, which chooseNicModel takes as unknown and not as a kernel without
// drivers.
void readModules(GuestFileReader& reader, GuestFacts& facts) {
  const std::string& version = facts.kernel->version;
  // The version becomes one part of a path, so a slash in it would lead to another directory.
  if (version.empty() || version.find('/') != std::string::npos) return;
  for (const char* base : {"/lib/modules/", "/usr/lib/modules/"}) {
    const std::string dir = std::string(base) + version;
    const std::optional<std::string> dep = reader.readFile(dir + "/modules.dep", 16 * kMaxGuestTextBytes);
    if (!dep) continue;
    facts.filesRead.push_back(dir + "/modules.dep");
    const std::optional<std::string> builtin =
        reader.readFile(dir + "/modules.builtin", 16 * kMaxGuestTextBytes);
    if (builtin) {
      facts.filesRead.push_back(dir + "/modules.builtin");
      facts.builtin = modulesInList(*builtin);
    }
    std::set<std::string> all = modulesInList(*dep);
    // A built-in driver serves a network card as well as a module does, so the full set holds
    // both. facts.builtin is also kept apart, because a loadable module on the root disk does not
    // help checkInitramfs.
    all.insert(facts.builtin.begin(), facts.builtin.end());
    facts.kernelModules = all;
    return;
  }
}

// Has three results: a listing, a listing marked too large, or no value when the path is empty or
// nothing exists there. checkInitramfs words its warning by which of them it gets.
void readInitramfs(GuestFileReader& reader, GuestFacts& facts) {
  const std::string& path = facts.kernel->initrd;
  if (path.empty()) return;
  const std::optional<std::string> image = reader.readFile(path, kMaxInitramfsBytes);
  if (image) {
    facts.filesRead.push_back(path);
    facts.initramfs = listInitramfs(*image);
  } else if (reader.exists(path)) {
    // There, but not a regular file within the size bound.
    InitramfsListing listing;
    listing.status = InitramfsStatus::kTooLarge;
    facts.initramfs = listing;
  }
}

}  // namespace

std::optional<std::string> applianceDeviceFor(const std::string& boundName,
                                              std::size_t diskCount) {
  if (diskCount != 1) return std::nullopt;
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is used.
  const std::string base = boundName.substr(boundName.rfind('/') + 1);
  // Takes the last "-part", since the id before it may hold the same text.
  // "/dev/disk/by-id/ata-x-part2" becomes "/dev/sda2", and the same name without "-part2" becomes
  // "/dev/sda".
  const std::size_t part = base.rfind("-part");
  if (part == std::string::npos) return std::string("/dev/sda");
  const std::string number = base.substr(part + 5);
  // Accepts 1 to 999 without leading zeros; any other ending gives no device instead of a guess at
  // one.
  if (number.empty() || number.size() > 3 || number[0] == '0') return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return "/dev/sda" + number;
}

// Gathers the facts in an order that matters: the kernel comes first, because the module lists,
// the initramfs and the command line are all looked up through it. A file that is missing leaves
// its facts at their defaults and does not stop the rest.
GuestFacts readGuestFacts(GuestFileReader& reader, std::size_t diskCount) {
  GuestFacts facts;
  const std::optional<GuestTextFile> osRelease =
      firstText(reader, facts, {"/etc/os-release", "/usr/lib/os-release"});
  if (std::optional<OsRelease> os = parseOsRelease(textOf(osRelease))) facts.os = *os;

  facts.kernel = findKernel(reader, facts);
  if (facts.kernel) {
    readModules(reader, facts);
    readInitramfs(reader, facts);
  }
  // dracut is looked for first, so it wins in a guest that has both tools.
  if (anyExists(reader, {"/usr/bin/dracut", "/usr/sbin/dracut", "/sbin/dracut"})) {
    facts.initramfsTool = "dracut";
  } else if (anyExists(reader, {"/usr/sbin/update-initramfs", "/sbin/update-initramfs"})) {
    facts.initramfsTool = "initramfs-tools";
  }
  if (facts.initramfsTool == "initramfs-tools") {
    const std::optional<GuestTextFile> modules =
        firstText(reader, facts, {"/etc/initramfs-tools/modules"});
    // Kept so that checkGuest can append the drivers to the guest's present list instead of
    // replacing it.
    if (modules) facts.texts.push_back(*modules);
  }

  std::vector<BoundName> bound;
  const std::optional<GuestTextFile> fstab = firstText(reader, facts, {"/etc/fstab"});
  if (fstab) {
    facts.texts.push_back(*fstab);
    bound = boundNamesInFstab(fstab->text);
  }
  const std::optional<GuestTextFile> crypttab = firstText(reader, facts, {"/etc/crypttab"});
  if (crypttab) {
    facts.texts.push_back(*crypttab);
    for (BoundName& n : boundNamesInCrypttab(crypttab->text)) bound.push_back(n);
  }
  // Only the command line of the default kernel is searched; other boot entries add no bound
  // names.
  if (facts.kernel) {
    for (BoundName& n : boundNamesInCmdline(facts.kernel->cmdline)) bound.push_back(n);
  }
  const std::optional<GuestTextFile> defaultGrub =
      firstText(reader, facts, {"/etc/default/grub"});
  // No names are collected from this file, but planFileChanges replaces in it the names found
  // elsewhere.
  if (defaultGrub) facts.texts.push_back(*defaultGrub);
  facts.boundNames = bound;
  // A name without an entry in `uuids` is one that cannot be rewritten. With several disks
  // applianceDeviceFor gives no device, so the map stays empty and each bound name remains a
  // finding that --fix-guest cannot mend.
  for (const BoundName& n : bound) {
    if (facts.uuids.count(n.device) != 0) continue;
    const std::optional<std::string> device = applianceDeviceFor(n.device, diskCount);
    if (!device) continue;
    if (std::optional<std::string> uuid = reader.fsUuid(*device)) facts.uuids[n.device] = *uuid;
  }

  const std::optional<GuestTextFile> lvm =
      firstText(reader, facts, {"/etc/lvm/devices/system.devices"});
  // With no devices file the text is empty and both flags stay false, so checkLvm adds nothing.
  facts.lvm = parseLvmDevicesFile(textOf(lvm));
  facts.vmwareToolsTarball =
      anyExists(reader, {"/usr/bin/vmware-uninstall-tools.pl", "/etc/vmware-tools/locations"});
  // The disabling file turns the fact off even though cloud-init is installed.
  facts.cloudInit = reader.exists("/etc/cloud/cloud.cfg") &&
                    !reader.exists("/etc/cloud/cloud-init.disabled");
  return facts;
}

}  // namespace tarvolin
