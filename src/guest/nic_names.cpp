/*
 * Collects the interface names that a guest's network configuration mentions and turns them into
 * systemd .link files for the NICs whose VMware name is among them. namesInConfigTree walks a
 * fixed list of directories under the guest root, reads the small regular files there and picks a
 * parser by directory. The parsers pass what they find through addName, so the sets hold plain
 * names and no patterns. planNicLinks takes such a set together with the source VM's NICs and
 * keeps those whose slot-derived name occurs in it. The result is paths and texts for the caller;
 * no guest file is written here.
 */
#include "guest/nic_names.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// udev goes through .link files in lexical order of their names and applies the first that
// matches, so the "10-" prefix puts these ahead of systemd's own 99-default.link.
const char kLinkDir[] = "/etc/systemd/network/";
const char kLinkPrefix[] = "10-tarvolin-v2v-";
// Configuration files are small; a larger one is not read.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// A name as the kernel takes it (at most 15 bytes, no "/", ":" or space), without glob
// characters: a pattern names no particular interface.
bool isPlainName(const std::string& name) {
  // 15 is the kernel's 16-byte name buffer less its NUL. "." and ".." cannot be names because an
  // interface is also a directory in sysfs.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    // "[" is enough to spot a character set, since "]" means nothing without it. Quotes and
    // backslashes go beyond the kernel's rule: a value that still carries them is dropped, so
    // parsers of quoted formats must unquote first.
    if (isSpace(c) || c == '/' || c == ':' || c == '*' || c == '?' || c == '[' || c == '!' ||
        c == '"' || c == '\'' || c == '\\') {
      return false;
    }
  }
  return true;
}

void addName(std::set<std::string>& names, const std::string& name) {
  if (isPlainName(name)) names.insert(name);
}

// "ens33.100" and "ens33:1" stand for ens33 too.
void addIfupdownName(std::set<std::string>& names, std::string name) {
  // The cut is at the first of either character, so "ens33.100:1" gives "ens33". A name that
  // begins with one of them becomes empty, and addName drops it.
  const std::size_t cut = name.find_first_of(".:");
  if (cut != std::string::npos) name = name.substr(0, cut);
  addName(names, name);
}

// Calls `visit(section, key, value)` for each key=value line of an INI-style file; section
// names are lower-cased, keys kept.
template <typename Visit>
void forEachIniEntry(const std::string& text, Visit visit) {
  // Stays empty until the first header, so entries above it reach `visit` with section "" and fail
  // the callers' section tests.
  std::string section;
  for (const std::string& raw : splitLinesNoTrailingEmpty(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // One character cannot be both brackets, so the line has at least two and size() - 2 does not
    // wrap.
    if (line.front() == '[' && line.back() == ']') {
      section = toLower(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    // The first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    visit(section, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
}

void addScalar(std::set<std::string>& names, const YAML::Node& node) {
  // A key missing from the YAML map yields a node that tests false, so callers can pass
  // conf["link"] without checking it.
  if (node && node.IsScalar()) addName(names, node.as<std::string>());
}

// Ids of a netplan device map (bonds, bridges, vlans, ...) and the interfaces they name.
void addNetplanMembers(std::set<std::string>& names, const YAML::Node& devices) {
  // Adds the entries of "interfaces" and the "link" of a device, not the device's own key: a VLAN
  // "vlan100" with link ens33 adds just ens33. Anything that is not a map is passed over.
  if (!devices || !devices.IsMap()) return;
  for (const auto& device : devices) {
    const YAML::Node& conf = device.second;
    if (!conf.IsMap()) continue;
    const YAML::Node members = conf["interfaces"];
    if (members && members.IsSequence()) {
      for (const auto& member : members) addScalar(names, member);
    }
    addScalar(names, conf["link"]);
  }
}

// The content of a regular file of at most kMaxConfigBytes; no value for anything else.
std::optional<std::string> readSmallFile(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself. An absolute link from the guest would otherwise
  // resolve against the root of the machine this runs on.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxConfigBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An empty file ends as an empty string, not as no value: inserting no characters merely sets
  // failbit on `out`.
  out << in.rdbuf();
  return out.str();
}

// Regular files of a directory (not links, not below subdirectories), sorted.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (ec || st.type() != fs::file_type::directory) return files;
  fs::directory_iterator it(dir, ec);
  // increment(ec) reports a failure in `ec` instead of throwing; the files gathered up to then are
  // still returned.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry: one that cannot be examined is skipped, while an error in
    // `ec` would end the loop.
    std::error_code fec;
    if (it->symlink_status(fec).type() == fs::file_type::regular && !fec) {
      files.push_back(it->path());
    }
  }
  // A directory is read in no defined order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

void merge(std::set<std::string>& into, const std::set<std::string>& from) {
  into.insert(from.begin(), from.end());
}

// Lower case only, because normalMac lower-cases its input before the test.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Six colon-separated pairs of hex digits, lower-cased; no value for anything else.
std::optional<std::string> normalMac(const std::string& mac) {
  const std::string m = toLower(trim(mac));
  // Six pairs and five colons make 17 characters. The colons sit at indexes 2, 5, 8, 11 and 14,
  // where i % 3 is 2, so a MAC written with dashes is refused.
  if (m.size() != 17) return std::nullopt;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i % 3 == 2 ? m[i] != ':' : !isHex(m[i])) return std::nullopt;
  }
  return m;
}

}  // namespace

// "160" gives "ens160". The limit of five digits keeps the result at eight characters, well within
// an interface name. "0" and "033" give no value, since a slot number in a name is not padded with
// zeros.
std::optional<std::string> vmwareNicName(const std::string& pciSlotNumber) {
  const std::string slot = trim(pciSlotNumber);
  if (slot.empty() || slot.size() > 5) return std::nullopt;
  for (char c : slot) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (slot[0] == '0') return std::nullopt;
  return "ens" + slot;
}

std::set<std::string> namesInIfupdown(const std::string& text) {
  std::set<std::string> names;
  for (const std::string& raw : splitLinesNoTrailingEmpty(text)) {
    std::string line = raw;
    // Everything after a "#" is dropped, also in the middle of a line.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line = line.substr(0, hash);
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    // These take one name, and what follows is not a name: "iface ens33 inet static" adds ens33.
    // The keywords handled below take a list, so all their words are added. A word such as "none"
    // gets in too, but it equals no slot name in planNicLinks.
    if (w[0] == "iface" || w[0] == "mapping") {
      if (w.size() > 1) addIfupdownName(names, w[1]);
    } else if (w[0] == "auto" || startsWith(w[0], "allow-")) {
      for (std::size_t i = 1; i < w.size(); ++i) addIfupdownName(names, w[i]);
    } else if (w[0] == "bond-slaves" || w[0] == "bridge_ports" || w[0] == "bridge-ports" ||
               w[0] == "vlan-raw-device") {
      for (std::size_t i = 1; i < w.size(); ++i) addIfupdownName(names, w[i]);
    }
  }
  return names;
}

std::set<std::string> namesInNetplan(const std::string& text) {
  std::set<std::string> names;
  try {
    // The whole text is parsed before a name is added, so a syntax error leaves the set empty.
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return names;
    const YAML::Node network = root["network"];
    if (!network || !network.IsMap()) return names;
    const YAML::Node ethernets = network["ethernets"];
    if (ethernets && ethernets.IsMap()) {
      for (const auto& entry : ethernets) {
        const YAML::Node& conf = entry.second;
        // With a match, the entry's key is a free label and not an interface name, so it is left
        // out and match name and set-name count instead. A label "lan0" matching a MAC with
        // set-name ens33 gives just ens33.
        const YAML::Node match = conf.IsMap() ? conf["match"] : YAML::Node();
        if (match && match.IsMap()) {
          addScalar(names, match["name"]);
        } else if (entry.first.IsScalar()) {
          addName(names, entry.first.as<std::string>());
        }
        if (conf.IsMap()) addScalar(names, conf["set-name"]);
      }
    }
    for (const char* kind : {"bonds", "bridges", "vlans", "tunnels", "vrfs"}) {
      addNetplanMembers(names, network[kind]);
    }
  } catch (const YAML::Exception&) {
    // netplan refuses such a file too.
  }
  return names;
}

std::set<std::string> namesInNmKeyfile(const std::string& text) {
  std::set<std::string> names;
  forEachIniEntry(text, [&](const std::string& section, const std::string& key,
                            const std::string& value) {
    if (section == "connection" && key == "interface-name") addName(names, value);
  });
  return names;
}

std::set<std::string> namesInIfcfg(const std::string& text, const std::string& fileName) {
  std::set<std::string> names;
  // Set by any DEVICE= line, even one whose value is then rejected, so the file name counts only
  // where that line is absent: "ifcfg-ens33" without it gives ens33.
  bool device = false;
  for (const std::string& raw : splitLinesNoTrailingEmpty(text)) {
    const std::string line = trim(raw);
    for (const char* key : {"DEVICE=", "PHYSDEV=", "MASTER="}) {
      if (!startsWith(line, key)) continue;
      // Values may be quoted as in shell, and isPlainName would refuse them with their quotes.
      const std::string value = unquote(line.substr(std::string(key).size()));
      if (std::string(key) == "DEVICE=") device = true;
      addIfupdownName(names, value);
    }
  }
  const std::string prefix = "ifcfg-";
  if (!device && startsWith(fileName, prefix) && fileName != "ifcfg-lo") {
    addIfupdownName(names, fileName.substr(prefix.size()));
  }
  return names;
}

std::set<std::string> namesInNetworkd(const std::string& text) {
  std::set<std::string> names;
  forEachIniEntry(text, [&](const std::string& section, const std::string& key,
                            const std::string& value) {
    if (section != "match" || key != "Name") return;
    const std::vector<std::string> w = words(value);
    // "!" inverts the whole list: it names what is not to be matched.
    if (!w.empty() && startsWith(w[0], "!")) return;
    for (const std::string& name : w) addName(names, name);
  });
  return names;
}

// The entries must stay without a leading slash: joining an absolute path to `root` would discard
// `root` and read the host's own configuration. A new entry also needs a matching branch in
// namesInConfigTree.
const std::vector<std::string>& networkConfigDirs() {
  static const std::vector<std::string> kDirs{
      "etc/network",          "etc/network/interfaces.d",          "etc/netplan",
      "lib/netplan",          "etc/NetworkManager/system-connections",
      "etc/sysconfig/network-scripts", "etc/systemd/network",
  };
  return kDirs;
}

std::set<std::string> namesInConfigTree(const std::string& root) {
  std::set<std::string> names;
  for (const std::string& dir : networkConfigDirs()) {
    for (const fs::path& file : filesIn(fs::path(root) / dir)) {
      const std::string base = file.filename().string();
      // A file that is too large or not regular names nothing.
      const std::string text = readSmallFile(file).value_or("");
      // The prefix also takes in etc/network/interfaces.d, where files count whatever their name.
      // It is case-sensitive, so etc/NetworkManager does not match.
      if (startsWith(dir, "etc/network")) {
        // /etc/network holds more than the interfaces file (if-up.d scripts are dirs).
        if (dir == "etc/network" && base != "interfaces") continue;
        merge(names, namesInIfupdown(text));
      } else if (endsWith(dir, "netplan")) {
        if (endsWith(base, ".yaml")) merge(names, namesInNetplan(text));
      } else if (startsWith(dir, "etc/NetworkManager")) {
        merge(names, namesInNmKeyfile(text));
      } else if (startsWith(dir, "etc/sysconfig")) {
        if (startsWith(base, "ifcfg-")) merge(names, namesInIfcfg(text, base));
      } else if (endsWith(base, ".network")) {
        merge(names, namesInNetworkd(text));
      }
    }
  }
  return names;
}

// A NIC with slot "33" and a configuration naming ens33 yields 10-tarvolin-v2v-ens33.link, tied to
// that NIC's MAC.
std::vector<NicLink> planNicLinks(const std::vector<GuestNic>& nics,
                                  const std::set<std::string>& configNames) {
  std::vector<NicLink> links;
  std::set<std::string> taken;
  for (const GuestNic& nic : nics) {
    const std::optional<std::string> normal = normalMac(nic.mac);
    const std::optional<std::string> slotName = vmwareNicName(nic.pciSlotNumber);
    if (!normal || !slotName || configNames.count(*slotName) == 0) continue;
    const std::string& mac = *normal;
    const std::string& name = *slotName;
    // Claimed only after the other tests, so a NIC without a usable MAC does not use up a name. Of
    // two NICs with the same slot the first gets the file.
    if (!taken.insert(name).second) continue;
    links.push_back({name, mac, kLinkDir + std::string(kLinkPrefix) + name + ".link",
                     linkFileText(name, mac)});
  }
  return links;
}

// Both arguments are inserted as they are, so they must hold no line break; planNicLinks passes
// "ens" plus digits and a normalised MAC. Type= narrows the match because a VLAN or bridge on top
// of a NIC commonly shares its MAC.
std::string linkFileText(const std::string& name, const std::string& mac) {
  return "# Written by tarvolin-v2v --keep-nic-names: the name this NIC had under VMware,\n"
         "# which the network configuration uses. Delete this file to let udev name it.\n"
         "[Match]\n"
         "MACAddress=" +
         mac +
         "\n"
         "Type=ether\n"
         "\n"
         "[Link]\n"
         "Name=" +
         name + "\n";
}

}  // namespace tarvolin
