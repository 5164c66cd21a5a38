// The Windows facts, read key by key from the two hives; nothing here writes.
#include "guest/windows_facts.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tarvolin {

// Turns the SYSTEM and SOFTWARE hives into one WindowsFacts value and then answers questions over
// it: the current control set, the Windows family, the name to show, the drive letters that come
// over. SOFTWARE is read before SYSTEM, because the system drive and root found there are needed
// to turn the drivers' ImagePath values into guest paths. Control sets are then walked in name
// order, and the one Select\Current names also yields the interfaces, paging files and VMware
// services. A missing key or value leaves its field empty or at its default and reading goes on.
// The order of this list is the order of each control set's drivers.
const std::vector<std::string> kWindowsStorageDrivers{"storahci", "intelide", "pciide",
                                                      "atapi",    "viostor",  "vioscsi"};

// The device IDs come from QEMU 7.2's "info pci" (PIIX3 IDE 8086:7010 on the pc machine,
// PIIX4 IDE 8086:7111 with -device piix4-ide); the key names, services and class GUIDs
// are those of KB314082's merge file.
const std::vector<CriticalDeviceSpec> kQemuIdeCriticalDevices{
    {"pci#ven_8086&dev_7010", "intelide", "{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
    {"pci#ven_8086&dev_7111", "intelide", "{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
    {"primary_ide_channel", "atapi", "{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
    {"secondary_ide_channel", "atapi", "{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
    {"gendisk", "disk", "{4D36E967-E325-11CE-BFC1-08002BE10318}"},
};

namespace {

// Services VMware Tools installs (the Tools service, its guest authentication, and the
// drivers of VMware's virtual devices and shared folders).
const std::vector<std::string> kVmwareServices{"VMTools",  "VGAuthService", "vmci",  "vmhgfs",
                                               "vmmemctl", "vmrawdsk",      "vsock", "vm3dmp"};

// Registry names ignore case, so comparisons here fold both sides with this. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which bytes above 0x7F
// have where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The length is ten letters plus three digits: "ControlSet001" passes, the 17-character
// "CurrentControlSet" does not. Testing it first also keeps begin() + 10 within the string.
bool isControlSetName(const std::string& name) {
  if (name.size() != 13 || lower(name.substr(0, 10)) != "controlset") return false;
  return std::all_of(name.begin() + 10, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Makes an absent value and an empty one look the same. Where the difference counts, as for
// ImagePath, readDriver asks the hive directly and keeps the optional.
std::string stringOr(const RegistryHive& hive, const RegistryKey& key, std::string_view name) {
  return hive.string(key, name).value_or("");
}

std::vector<std::string> stringsOr(const RegistryHive& hive, const RegistryKey& key,
                                   std::string_view name) {
  return hive.strings(key, name).value_or(std::vector<std::string>{});
}

// NameServer is one string of addresses separated by commas or blanks.
std::vector<std::string> splitServers(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

WindowsDriver readDriver(const RegistryHive& hive, const RegistryKey& services,
                         const std::string& name, char systemDrive, const std::string& root) {
  WindowsDriver d;
  d.name = name;
  const std::optional<RegistryKey> key = hive.child(services, name);
  // A driver without a key is still returned, with its name and present false, so the caller can
  // keep one entry per name asked for.
  if (!key) return d;
  d.present = true;
  d.start = hive.dword(*key, "Start");
  d.imagePath = hive.string(*key, "ImagePath");
  // driverFile stays none when the path leaves the system volume, while imagePath still holds the
  // text as written.
  if (d.imagePath) d.driverFile = windowsGuestPath(*d.imagePath, systemDrive, root);
  if (const std::optional<RegistryKey> o = hive.child(*key, "StartOverride")) {
    // Set from the subkey's existence alone, before its values are filtered, so a StartOverride
    // that is empty or holds nothing kept below still shows.
    d.hasStartOverride = true;
    for (const std::string& v : hive.valueNames(*o).value_or(std::vector<std::string>{})) {
      // Windows numbers them; the names go into .reg texts, so only plain ones are kept.
      if (v.empty() || v.size() > 8 || !std::all_of(v.begin(), v.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
          })) {
        continue;
      }
      if (const std::optional<std::uint32_t> n = hive.dword(*o, v)) {
        d.startOverride.push_back({v, *n});
      }
    }
  }
  return d;
}

void readControlSet(const RegistryHive& hive, const RegistryKey& set, WindowsControlSet& out,
                    char systemDrive, const std::string& root) {
  const std::optional<RegistryKey> services = hive.child(set, "Services");
  // Adds an entry for each listed name even when the Services key is missing, so the drivers keep
  // the same length and order in all control sets.
  for (const std::string& name : kWindowsStorageDrivers) {
    out.drivers.push_back(services ? readDriver(hive, *services, name, systemDrive, root)
                                   : WindowsDriver{name, false, {}, {}, false, {}, {}});
  }
  const std::optional<RegistryKey> control = hive.child(set, "Control");
  const std::optional<RegistryKey> db = control ? hive.child(*control, "CriticalDeviceDatabase")
                                          : std::nullopt;
  if (!db) return;
  for (const CriticalDeviceSpec& spec : kQemuIdeCriticalDevices) {
    if (const std::optional<RegistryKey> e = hive.child(*db, spec.id)) {
      // The ID is taken from the table, but Service and ClassGUID come from the hive, so an entry
      // that names another driver stays visible to whoever compares it with the table.
      out.criticalDevices.push_back(
          {spec.id, stringOr(hive, *e, "Service"), stringOr(hive, *e, "ClassGUID")});
    }
  }
}

// Appends to the facts instead of replacing them, so it must run once per WindowsFacts;
// readWindowsFacts calls it for the set that Select\Current names.
void readCurrentSet(const RegistryHive& hive, const RegistryKey& set, WindowsFacts& f) {
  const std::optional<RegistryKey> services = hive.child(set, "Services");
  if (services) {
    for (const std::string& name : kVmwareServices) {
      if (hive.child(*services, name)) f.vmwareServices.push_back(name);
    }
  }
  const std::optional<RegistryKey> control = hive.child(set, "Control");
  // The adapters' names: Control\Network\{class of network adapters}\{GUID}\Connection.
  std::optional<RegistryKey> names;
  // From here each step goes down one key and an absent key leaves the optional empty, which skips
  // the steps after it. The connection names and the interface list are looked up separately, so
  // interfaces are recorded even when their names cannot be found.
  if (control) names = hive.child(*control, "Network");
  if (names) names = hive.child(*names, "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  std::optional<RegistryKey> ifs;
  if (services) ifs = hive.child(*services, "Tcpip");
  if (ifs) ifs = hive.child(*ifs, "Parameters");
  if (ifs) ifs = hive.child(*ifs, "Interfaces");
  if (ifs) {
    for (const std::string& guid : hive.subkeys(*ifs).value_or(std::vector<std::string>{})) {
      const std::optional<RegistryKey> k = hive.child(*ifs, guid);
      if (!k) continue;
      WindowsInterface i;
      i.guid = guid;
      // Without EnableDHCP the interface counts as using DHCP, the same default WindowsInterface
      // has.
      i.dhcp = hive.dword(*k, "EnableDHCP").value_or(1) != 0;
      i.addresses = stringsOr(hive, *k, "IPAddress");
      i.masks = stringsOr(hive, *k, "SubnetMask");
      i.gateways = stringsOr(hive, *k, "DefaultGateway");
      i.nameServers = splitServers(stringOr(hive, *k, "NameServer"));
      // The interface key and the connection key share the GUID as their name, which is what joins
      // an address to a name such as "Ethernet0".
      std::optional<RegistryKey> n = names ? hive.child(*names, guid) : std::nullopt;
      if (n) n = hive.child(*n, "Connection");
      if (n) i.name = stringOr(hive, *n, "Name");
      f.interfaces.push_back(i);
    }
  }
  if (!control) return;
  std::optional<RegistryKey> sm = hive.child(*control, "Session Manager");
  if (!sm) return;
  if (const std::optional<RegistryKey> mm = hive.child(*sm, "Memory Management")) {
    f.pagingFiles = stringsOr(hive, *mm, "PagingFiles");
    for (const std::string& p : f.pagingFiles) {
      // An entry such as "C:\pagefile.sys 0 0" adds C. One that starts with "?:" adds the question
      // mark, and entries without a colon in second place add no drive.
      if (p.size() >= 2 && p[1] == ':') {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        if ((c >= 'A' && c <= 'Z') || c == '?') f.pagingDrives.insert(c);
      }
    }
  }
  if (const std::optional<RegistryKey> power = hive.child(*sm, "Power")) {
    // Left as an optional so that an absent value can be told from a stored 0.
    f.hiberbootEnabled = hive.dword(*power, "HiberbootEnabled");
  }
}

// Needs at least 16 bytes and does not check for them; the caller passes what follows an 8-byte
// prefix in a 24-byte value. The first four bytes 78 56 34 12 come out as "12345678".
std::string hexGuid(const std::string& b) {
  // The mixed-endian layout of a GUID: three little-endian fields, then eight bytes.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  char buf[4];
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping. The digits are lower
    // case, which lettersComingOver relies on when it compares.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(b[static_cast<std::size_t>(order[i])]);
    std::snprintf(buf, sizeof buf, "%02x", byte);
    out += buf;
  }
  return out;
}

std::uint64_t littleEndian(const std::string& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  // Starts at the highest byte and shifts it up: 00 00 10 00 becomes 0x10, then 0x1000, then
  // 0x100000. The cast keeps bytes above 0x7F from being sign-extended over the higher bits. The
  // caller must make sure that at + n lies within the data.
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void readMountedDevices(const RegistryHive& hive, WindowsFacts& f) {
  const std::optional<RegistryKey> md = hive.child(hive.root(), "MountedDevices");
  if (!md) return;
  for (const std::string& name : hive.valueNames(*md).value_or(std::vector<std::string>{})) {
    // Accepts names of the form "\DosDevices\C:", twelve characters of prefix, the letter and a
    // colon. Other names in this key, such as those of volumes without a letter, are passed over.
    if (name.size() != 14 || lower(name.substr(0, 12)) != "\\dosdevices\\" || name[13] != ':') {
      continue;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[12])));
    if (letter < 'A' || letter > 'Z') continue;
    const std::optional<RegistryValue> v = hive.value(*md, name);
    if (!v) continue;
    MountedVolume m;
    m.letter = letter;
    // The length tells the two layouts apart: 12 bytes are a 4-byte disk signature and an 8-byte
    // partition offset, while 24 bytes are the "DMIO:ID:" mark and a 16-byte GUID.
    if (v->data.size() == 12) {
      m.mbrSignature = static_cast<std::uint32_t>(littleEndian(v->data, 0, 4));
      m.mbrOffset = littleEndian(v->data, 4, 8);
    } else if (v->data.size() == 24 && v->data.compare(0, 8, "DMIO:ID:") == 0) {
      m.gptPartition = hexGuid(v->data.substr(8));
    } else {
      continue;  // a removable or network volume: it names no partition
    }
    f.mountedDevices.push_back(m);
  }
}

}  // namespace

std::string controlSetName(std::uint32_t number) {
  char buf[32];
  // The remainder keeps the number within three digits, the length isControlSetName accepts.
  std::snprintf(buf, sizeof buf, "ControlSet%03u", static_cast<unsigned>(number % 1000));
  return buf;
}

// The pointer leads into facts.controlSets, so it holds only as long as the facts live and that
// vector is not changed.
const WindowsControlSet* currentControlSet(const WindowsFacts& facts) {
  if (!facts.currentControlSet) return nullptr;
  const std::string want = lower(controlSetName(*facts.currentControlSet));
  for (const WindowsControlSet& s : facts.controlSets) {
    if (lower(s.name) == want) return &s;
  }
  return nullptr;
}

std::optional<std::string> windowsGuestPath(std::string_view value, char systemDrive,
                                            const std::string& systemRoot) {
  std::string v(value);
  std::string base;  // the part of the guest path the rest of the value is below
  const std::string l = lower(v);
  auto drop = [&](std::size_t n) { v = v.substr(n); };
  if (l.rfind("\\??\\", 0) == 0) {
    drop(4);
  }
  const std::string l2 = lower(v);
  if (l2.rfind("\\systemroot\\", 0) == 0 || l2.rfind("%systemroot%\\", 0) == 0 ||
      l2.rfind("%windir%\\", 0) == 0) {
    // Searching from index 1 skips a leading backslash. For "\SystemRoot\System32\x.sys" the next
    // one is at 11, so 12 characters go and "System32\x.sys" remains, to be put below systemRoot.
    drop(v.find('\\', 1) + 1);
    base = systemRoot;
  } else if (v.size() >= 2 && v[1] == ':') {
    if (std::toupper(static_cast<unsigned char>(v[0])) !=
        std::toupper(static_cast<unsigned char>(systemDrive))) {
      return std::nullopt;
    }
    // The base stays empty here, because the root of the system drive is the root of the guest
    // path: "C:\Windows" becomes "/Windows".
    drop(2);
  } else if (!v.empty() && (v[0] == '\\' || v[0] == '/' || v[0] == '%')) {
    return std::nullopt;  // a device, a UNC path, another variable
  } else {
    base = systemRoot;  // relative: a driver's "System32\drivers\x.sys"
  }
  std::string out = base;
  std::string part;
  // The added backslash flushes the last part. Empty parts and "." are dropped, so doubled
  // separators collapse into one.
  for (char c : v + "\\") {
    if (c == '\\' || c == '/') {
      // Refused instead of resolved, so a result cannot climb above its base.
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") out += "/" + part;
      part.clear();
    } else if (static_cast<unsigned char>(c) < 0x20 || c == ':' || c == '%' || c == '*' ||
               c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
      return std::nullopt;
    } else {
      part += c;
    }
  }
  // A value that names nothing below its base, such as "C:\" or "\SystemRoot\", gives none.
  if (out.empty() || out == base) return std::nullopt;
  return out;
}

WindowsFacts readWindowsFacts(const RegistryHive* system, const RegistryHive* software) {
  WindowsFacts f;
  if (software != nullptr) {
    f.softwareHive = HiveStatus::kRead;
    const std::optional<RegistryKey> cv = software->find("Microsoft\\Windows NT\\CurrentVersion");
    if (cv) {
      f.productName = stringOr(*software, *cv, "ProductName");
      f.currentVersion = stringOr(*software, *cv, "CurrentVersion");
      f.buildNumber = stringOr(*software, *cv, "CurrentBuildNumber");
      f.majorVersion = software->dword(*cv, "CurrentMajorVersionNumber");
      f.minorVersion = software->dword(*cv, "CurrentMinorVersionNumber");
      f.editionId = stringOr(*software, *cv, "EditionID");
      f.installationType = stringOr(*software, *cv, "InstallationType");
      const std::string root = stringOr(*software, *cv, "SystemRoot");
      if (root.size() >= 3 && root[1] == ':' && std::isalpha(static_cast<unsigned char>(root[0]))) {
        f.systemDrive = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
        // The empty systemRoot argument has no effect, since a value with a drive letter does not
        // use it. The drive is set just before, so the drive test in windowsGuestPath matches.
        f.systemRoot = windowsGuestPath(root, f.systemDrive, "");
      }
    }
    f.vmwareToolsKey = software->find("VMware, Inc.\\VMware Tools").has_value();
    if (const std::optional<RegistryKey> fve = software->find("Policies\\Microsoft\\FVE")) {
      f.bitLockerPolicy = software->valueNames(*fve).value_or(std::vector<std::string>{});
    }
  }
  if (system == nullptr) return f;
  f.systemHive = HiveStatus::kRead;
  // The fallback serves to resolve driver paths; f.systemRoot itself stays none, so callers can
  // still tell that the hive did not give it.
  const std::string root = f.systemRoot.value_or("/Windows");
  if (const std::optional<RegistryKey> select = system->child(system->root(), "Select")) {
    f.currentControlSet = system->dword(*select, "Current");
  }
  std::vector<std::string> names =
      system->subkeys(system->root()).value_or(std::vector<std::string>{});
  // With three digits in each control set name, ordering by text is ordering by number.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  for (const std::string& name : names) {
    if (!isControlSetName(name)) continue;
    const std::optional<RegistryKey> set = system->child(system->root(), name);
    if (!set) continue;
    WindowsControlSet cs;
    cs.name = "ControlSet" + name.substr(10);  // one spelling for the texts and the plan
    readControlSet(*system, *set, cs, f.systemDrive, root);
    f.controlSets.push_back(cs);
    if (f.currentControlSet && lower(name) == lower(controlSetName(*f.currentControlSet))) {
      readCurrentSet(*system, *set, f);
    }
  }
  readMountedDevices(*system, f);
  return f;
}

WindowsFacts readWindowsFactsFromFiles(const std::string& systemPath,
                                       const std::string& softwarePath,
                                       const RegistryLimits& limits) {
  HiveOpenResult system = RegistryHive::open(systemPath, limits);
  HiveOpenResult software = RegistryHive::open(softwarePath, limits);
  WindowsFacts f = readWindowsFacts(system.hive.get(), software.hive.get());
  // readWindowsFacts can tell just a hive that was given from one that was not, so the status from
  // opening each file replaces its value.
  f.systemHive = system.status;
  f.softwareHive = software.status;
  return f;
}

WindowsFamily windowsFamily(const WindowsFacts& facts) {
  unsigned major = 0;
  unsigned minor = 0;
  // The numeric value is preferred because CurrentVersion stays at "6.3" on later releases. A
  // major version of 10 gives kWindows8Up; without it, "6.1" is parsed and gives kVista7.
  if (facts.majorVersion) {
    major = *facts.majorVersion;
    minor = facts.minorVersion.value_or(0);
  } else if (std::sscanf(facts.currentVersion.c_str(), "%u.%u", &major, &minor) != 2) {
    return WindowsFamily::kUnknown;
  }
  if (major == 5) return WindowsFamily::kXp2003;
  if (major == 6 && minor <= 1) return WindowsFamily::kVista7;
  // Version 6.0 and 6.1 have already returned, so a 6 that gets here has a minor version of 2 or
  // more.
  if (major >= 6) return WindowsFamily::kWindows8Up;
  return WindowsFamily::kUnknown;
}

std::string windowsName(const WindowsFacts& facts) {
  std::string name = facts.productName;
  unsigned build = 0;
  // Build stays 0 when the text holds no number, and the name is then returned as the hive has it.
  std::sscanf(facts.buildNumber.c_str(), "%u", &build);
  // The installation type keeps servers with high build numbers out. "Windows 10 Pro" on client
  // build 22631 becomes "Windows 11 Pro": ten characters are replaced and the edition stays.
  if (build >= 22000 && facts.installationType == "Client" && name.rfind("Windows 10", 0) == 0) {
    name.replace(0, 10, "Windows 11");
  }
  return name;
}

std::set<char> lettersComingOver(const WindowsFacts& facts, const std::vector<VolumeId>& volumes) {
  std::set<char> out;
  for (const MountedVolume& m : facts.mountedDevices) {
    for (const VolumeId& v : volumes) {
      // Both signatures must be present, since two empty optionals would compare equal and match
      // unrelated volumes. The offset tells apart partitions that share one disk's signature.
      const bool mbr = m.mbrSignature && v.mbrSignature && *m.mbrSignature == *v.mbrSignature &&
                       m.mbrOffset == v.mbrOffset;
      // The emptiness test matters because an MBR volume has no GUID on either side, and two empty
      // strings would otherwise match.
      const bool gpt = !m.gptPartition.empty() && m.gptPartition == lower(v.gptPartition);
      if (mbr || gpt) out.insert(m.letter);
    }
  }
  return out;
}

}  // namespace tarvolin
