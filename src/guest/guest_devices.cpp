// Device names in fstab, crypttab and the kernel command line that name the VMware
// hardware, their rewrite to UUID=, and LVM's devices file.
#include <sstream>
#include <string>
#include <vector>

#include "guest/guest_files.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// Compares whole options between commas, so "nofail" matches in "defaults,nofail" but not in
// "x-nofail".
bool hasOption(const std::string& options, const std::string& name) {
  std::istringstream in(options);
  for (std::string opt; std::getline(in, opt, ',');) {
    if (trim(opt) == name) return true;
  }
  return false;
}

bool optional(const std::string& options) {
  return hasOption(options, "nofail") || hasOption(options, "noauto");
}

bool isDelimiter(char c) {
  return isSpace(c) || c == '"' || c == '\'' || c == ',' || c == '=';
}

}  // namespace

bool isHardwareBoundName(const std::string& device) {
  const std::string d = toLower(device);
  // The prefix is 18 characters long, so the bare directory does not count as a device name.
  if (startsWith(d, "/dev/disk/by-path/")) return d.size() > 18;
  if (!startsWith(d, "/dev/disk/by-id/")) return false;
  // Skips the 16 characters of "/dev/disk/by-id/". The bus prefixes must stand at the start of
  // what is left, while the two patterns below may appear anywhere in it.
  const std::string id = d.substr(16);
  for (const char* bus : {"scsi-", "wwn-", "ata-", "nvme-", "usb-", "virtio-", "mmc-"}) {
    if (startsWith(id, bus)) return true;
  }
  return id.find("vmware") != std::string::npos || id.find("6000c29") != std::string::npos;
}

std::vector<BoundName> boundNamesInFstab(const std::string& text) {
  std::vector<BoundName> out;
  for (const std::string& line : boundedLines(text)) {
    const std::vector<std::string> f = words(line);
    if (f.size() < 2 || f[0][0] == '#' || !isHardwareBoundName(f[0])) continue;
    const std::string type = f.size() > 2 ? f[2] : "";
    const std::string options = f.size() > 3 ? f[3] : "";
    BoundName n;
    n.file = "/etc/fstab";
    n.device = f[0];
    n.use = f[1];
    n.root = f[1] == "/";
    // "/usr" counts as needed even with nofail. Otherwise swap and entries with nofail or noauto
    // do not: "/data ext4 defaults" is needed, "/data ext4 defaults,nofail" is not.
    n.neededAtBoot = n.root || f[1] == "/usr" || (type != "swap" && !optional(options));
    out.push_back(n);
  }
  return out;
}

std::vector<BoundName> boundNamesInCrypttab(const std::string& text) {
  std::vector<BoundName> out;
  for (const std::string& line : boundedLines(text)) {
    const std::vector<std::string> f = words(line);
    // In crypttab the device is the second field and the mapped name the first, the reverse of
    // what the fstab reader above expects.
    if (f.size() < 2 || f[0][0] == '#' || !isHardwareBoundName(f[1])) continue;
    BoundName n;
    n.file = "/etc/crypttab";
    n.device = f[1];
    n.use = f[0];
    n.neededAtBoot = !optional(f.size() > 3 ? f[3] : "");
    out.push_back(n);
  }
  return out;
}

std::vector<BoundName> boundNamesInCmdline(const std::string& cmdline) {
  std::vector<BoundName> out;
  for (const std::string& word : words(cmdline.substr(0, kMaxGuestTextBytes))) {
    // Splits at the first "=", so "root=UUID=ab" gives the value "UUID=ab", which is not a bound
    // name.
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = unquote(word.substr(eq + 1));
    if (!isHardwareBoundName(value)) continue;
    BoundName n;
    n.file = "the kernel command line";
    n.device = value;
    // Keeps the "=", which the comparison with "root=" below depends on.
    n.use = word.substr(0, eq + 1);
    n.root = n.use == "root=";
    // Only root= is treated as needed; a bound name in another argument, such as resume=, leads to
    // a warning.
    n.neededAtBoot = n.root;
    out.push_back(n);
  }
  return out;
}

// Replaces `from` only where it stands as a whole name. A disk's name is also the start of its
// partitions' names: in "scsi-1-part2" a hit for "scsi-1" is followed by "-", so it is copied
// unchanged.
std::string replaceDeviceName(const std::string& text, const std::string& from,
                              const std::string& to) {
  // An empty string is found at every position without moving `pos`, so the loop would not end.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    const std::size_t end = hit + from.size();
    const bool before = hit == 0 || isDelimiter(text[hit - 1]);
    const bool after = end == text.size() || isDelimiter(text[end]);
    out += text.substr(pos, hit - pos);
    out += before && after ? to : from;
    pos = end;
  }
  return out + text.substr(pos);
}

LvmDevicesFile parseLvmDevicesFile(const std::string& text) {
  LvmDevicesFile file;
  for (const std::string& raw : boundedLines(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    for (const std::string& w : words(line)) {
      if (!startsWith(w, "IDTYPE=")) continue;
      file.listsDevices = true;
      const std::string type = toLower(w.substr(7));
      // One entry of this kind is enough to set the flag for the whole file, and it is never set
      // without listsDevices.
      if (startsWith(type, "sys_") || startsWith(type, "wwid")) file.hardwareIds = true;
    }
  }
  return file;
}

}  // namespace tarvolin
