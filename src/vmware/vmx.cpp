// VMX reader and VMDK descriptor parent check.
#include "vmware/vmx.hpp"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/std_regex.hpp"
#include "util/text.hpp"
#include "util/v2v_error.hpp"
#include "vmware/vmdk.hpp"

namespace tarvolin {
namespace {

// The text strictly between the first two double quotes at or after `from`; no value
// when there is no such pair.
std::optional<std::string> quotedValue(const std::string& line, std::size_t from) {
  std::size_t open = line.find('"', from);
  if (open == std::string::npos || open + 1 >= line.size()) return std::nullopt;
  std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

struct Entry {
  std::string lowerKey;
  std::string value;
};

std::vector<Entry> parseEntries(const std::string& text) {
  std::vector<Entry> entries;
  for (const std::string& line : splitLinesKeepEmpty(text)) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    Entry entry;
    entry.lowerKey = toLower(std::move(key));
    entry.value = quotedValue(line, eq + 1).value_or("");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// First occurrence of each key. A map instead of a scan per lookup keeps a
// file with many device keys from turning the disk selection quadratic.
class FirstValues {
 public:
  explicit FirstValues(const std::vector<Entry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      first_.emplace(entries[i].lowerKey, &entries[i].value);
    }
  }
  std::string operator()(const std::string& lowerKey) const {
    auto it = first_.find(lowerKey);
    return it == first_.end() ? std::string() : *it->second;
  }
  bool has(const std::string& lowerKey) const { return first_.count(lowerKey) != 0; }

 private:
  std::unordered_map<std::string, const std::string*> first_;
};

const std::regex& macKeyPattern() {
  static const std::regex kMacKey("^ethernet[0-9]+\\.generatedaddress$", std::regex::ECMAScript);
  return kMacKey;
}
const std::regex& diskKeyPattern() {
  static const std::regex kDiskKey("^(scsi|sata|nvme|ide)[0-9]+:[0-9]+\\.filename$",
                                   std::regex::ECMAScript);
  return kDiskKey;
}
const std::regex& passthruKeyPattern() {
  static const std::regex kPassthruKey("^pcipassthru[0-9]+\\.present$", std::regex::ECMAScript);
  return kPassthruKey;
}
const std::regex& serialKeyPattern() {
  static const std::regex kSerialKey("^serial[0-9]+\\.present$", std::regex::ECMAScript);
  return kSerialKey;
}

// libstdc++ matches by recursion, one level per byte of a [0-9]+ run, so a key
// with a very long digit run overflows the stack. The patterns hold no digit
// outside those runs, hence a key matches exactly when the key with every
// digit run shortened to one digit does; long keys are matched in that form.
bool matchesKey(const std::string& lowerKey, const std::regex& pattern) {
  constexpr std::size_t kDirectMatchLimit = 256;
  if (lowerKey.size() <= kDirectMatchLimit) return std::regex_match(lowerKey, pattern);
  std::string collapsed;
  for (std::size_t i = 0; i < lowerKey.size(); ++i) {
    bool digit = lowerKey[i] >= '0' && lowerKey[i] <= '9';
    if (digit && i > 0 && lowerKey[i - 1] >= '0' && lowerKey[i - 1] <= '9') continue;
    collapsed.push_back(lowerKey[i]);
  }
  return std::regex_match(collapsed, pattern);
}

struct DeviceKey {
  std::string key;    // e.g. scsi0:1
  std::string label;  // e.g. scsi0
  int unit = 0;
};

// Controller labels as byte strings, then unit numbers as int. Unit numbers
// are converted before sorting so that an out-of-range one throws here, with
// std::stoi's own exception, and never from inside std::sort.
std::vector<std::string> sortedDeviceKeys(std::vector<std::string> keys) {
  if (keys.size() < 2) return keys;
  std::vector<DeviceKey> devices;
  devices.reserve(keys.size());
  for (std::string& key : keys) {
    DeviceKey device;
    std::size_t colon = key.find(':');
    device.label = key.substr(0, colon);
    device.unit = std::stoi(key.substr(colon + 1));
    device.key = std::move(key);
    devices.push_back(std::move(device));
  }
  std::sort(devices.begin(), devices.end(), [](const DeviceKey& a, const DeviceKey& b) {
    if (a.label != b.label) return a.label < b.label;
    if (a.unit != b.unit) return a.unit < b.unit;
    return a.key < b.key;  // scsi0:0 and scsi0:00 tie; keeps copies of one key adjacent
  });
  std::vector<std::string> sorted;
  sorted.reserve(devices.size());
  for (DeviceKey& device : devices) sorted.push_back(std::move(device.key));
  return sorted;
}

bool isSelectableDisk(const FirstValues& firstValue, const std::string& dev, std::string* fileName) {
  *fileName = firstValue(dev + ".filename");
  if (fileName->empty()) return false;
  if (!endsWith(toLower(*fileName), ".vmdk")) return false;
  if (toLower(firstValue(dev + ".present")) != "true") return false;
  std::string deviceType = toLower(firstValue(dev + ".devicetype"));
  for (const char* skipped : {"cdrom", "atapi", "floppy"}) {
    if (deviceType.find(skipped) != std::string::npos) return false;
  }
  return true;
}

// Device keys (e.g. scsi0:1) of every disk-like filename key, in device order, once each.
std::vector<std::string> deviceKeys(const std::vector<Entry>& entries) {
  static const std::string kSuffix = ".filename";
  std::vector<std::string> devKeys;
  for (const Entry& entry : entries) {
    if (matchesKey(entry.lowerKey, diskKeyPattern())) {
      devKeys.push_back(entry.lowerKey.substr(0, entry.lowerKey.size() - kSuffix.size()));
    }
  }
  devKeys = sortedDeviceKeys(std::move(devKeys));
  devKeys.erase(std::unique(devKeys.begin(), devKeys.end()), devKeys.end());
  return devKeys;
}

std::vector<std::string> selectDisks(const std::vector<std::string>& devKeys,
                                     const FirstValues& firstValue, const std::string& vmPath) {
  std::vector<std::string> disks;
  for (const std::string& dev : devKeys) {
    std::string fileName;
    if (!isSelectableDisk(firstValue, dev, &fileName)) continue;
    disks.push_back(startsWith(fileName, "/") ? fileName : vmPath + "/" + fileName);
  }
  return disks;
}

bool isTrue(const std::string& value) { return toLower(value) == "true"; }

// "<what> (<file>)", or just what when there is no file name.
std::string withFile(const std::string& what, const std::string& fileName) {
  return fileName.empty() ? what : what + " (" + fileName + ")";
}

// Source devices that the new VM will not have, in a fixed order of kinds.
std::vector<std::string> devicesLeftBehind(const std::vector<Entry>& entries,
                                           const std::vector<std::string>& devKeys,
                                           const FirstValues& firstValue) {
  std::vector<std::string> left;
  for (const std::string& dev : devKeys) {
    if (!isTrue(firstValue(dev + ".present"))) continue;
    if (toLower(firstValue(dev + ".devicetype")).find("cdrom") == std::string::npos) continue;
    left.push_back(withFile("CD/DVD drive " + dev, firstValue(dev + ".filename")));
  }
  bool sharedFolders = false;
  std::vector<std::string> floppies;
  for (const Entry& entry : entries) {
    const std::string& key = entry.lowerKey;
    if (!endsWith(key, ".present") || !isTrue(firstValue(key))) continue;
    if (startsWith(key, "sharedfolder")) sharedFolders = true;
    const std::string dev = key.substr(0, key.size() - 8);
    if (!startsWith(key, "floppy") || std::count(floppies.begin(), floppies.end(), dev) != 0) continue;
    floppies.push_back(dev);
    left.push_back(withFile("floppy " + dev, firstValue(dev + ".filename")));
  }
  if (isTrue(firstValue("usb.present")) || isTrue(firstValue("ehci.present")) ||
      isTrue(firstValue("usb_xhci.present"))) {
    left.push_back("USB");
  }
  if (isTrue(firstValue("sound.present"))) left.push_back("sound");
  if (sharedFolders) left.push_back("shared folders");
  for (const std::string& dev : devKeys) {
    std::string fileName;
    if (!isSelectableDisk(firstValue, dev, &fileName)) continue;
    if (toLower(firstValue(dev + ".mode")) != "independent-nonpersistent") continue;
    left.push_back("independent-nonpersistent mode of disk " + dev + " (" + fileName +
                   "; it comes over as a normal disk)");
  }
  return left;
}

// "ethernetN" when the key is "ethernetN.<something>"; no value otherwise. Hand-written:
// a regex over a long digit run would recurse once per digit.
std::optional<std::string> nicPrefix(const std::string& lowerKey) {
  static const std::string kEthernet = "ethernet";
  if (!startsWith(lowerKey, kEthernet)) return std::nullopt;
  std::size_t i = kEthernet.size();
  while (i < lowerKey.size() && lowerKey[i] >= '0' && lowerKey[i] <= '9') ++i;
  if (i == kEthernet.size() || i + 1 >= lowerKey.size() || lowerKey[i] != '.') return std::nullopt;
  return lowerKey.substr(0, i);
}

std::vector<VmxNic> readNics(const std::vector<Entry>& entries, const FirstValues& firstValue) {
  std::vector<std::string> prefixes;
  std::unordered_map<std::string, bool> seen;
  for (const Entry& entry : entries) {
    std::optional<std::string> prefix = nicPrefix(entry.lowerKey);
    if (prefix && seen.emplace(*prefix, true).second) prefixes.push_back(std::move(*prefix));
  }
  // The first of the two keys with a value.
  const auto either = [&](const std::string& a, const std::string& b) {
    return firstValue(a).empty() ? firstValue(b) : firstValue(a);
  };
  std::vector<VmxNic> nics;
  for (const std::string& p : prefixes) {
    const std::string generated = p + ".generatedaddress";
    const std::string fixed = p + ".address";
    const bool present = firstValue.has(p + ".present")
                             ? toLower(firstValue(p + ".present")) == "true"
                             : firstValue.has(generated) || firstValue.has(fixed);
    if (!present) continue;
    VmxNic nic;
    nic.key = p;
    // "generated" and "vpx" (vCenter) both write generatedAddress.
    nic.mac = toLower(firstValue(p + ".addresstype")) == "static"
                  ? either(fixed, generated)
                  : either(generated, fixed);
    nic.virtualDev = toLower(firstValue(p + ".virtualdev"));
    nic.networkName = firstValue(p + ".networkname");
    nic.connectionType = toLower(firstValue(p + ".connectiontype"));
    nic.vnet = firstValue(p + ".vnet");
    nic.pciSlotNumber = firstValue(p + ".pcislotnumber");
    nics.push_back(std::move(nic));
  }
  return nics;
}

}  // namespace

VmxData parseVmx(const std::string& vmxPath, const std::string& vmPath) {
  std::ifstream in(vmxPath, std::ios::in | std::ios::binary);
  if (!in) throw V2vError("Could not read the VMX file: " + vmxPath, "", false);
  std::string text;
  {
    std::ostringstream whole;
    whole << in.rdbuf();
    text = whole.str();
  }

  const std::vector<Entry> entries = parseEntries(text);
  text.clear();
  text.shrink_to_fit();
  const FirstValues firstValue(entries);

  VmxData data;
  data.displayName = firstValue("displayname");
  data.numVcpus = firstValue("numvcpus");
  data.memSize = firstValue("memsize");
  data.guestOs = toLower(firstValue("guestos"));
  data.firmware = toLower(firstValue("firmware"));
  if (data.numVcpus.empty()) data.numVcpus = "1";
  if (data.firmware.empty()) data.firmware = "bios";

  for (const Entry& entry : entries) {
    if (matchesKey(entry.lowerKey, macKeyPattern())) data.macAddresses.push_back(entry.value);
  }
  data.nics = readNics(entries, firstValue);

  data.coresPerSocket = firstValue("cpuid.corespersocket");
  const std::vector<std::string> devKeys = deviceKeys(entries);
  data.vmdkFiles = selectDisks(devKeys, firstValue, vmPath);
  data.leftBehind = devicesLeftBehind(entries, devKeys, firstValue);
  for (const std::string& path : data.vmdkFiles) {
    if (vmdkHasParent(path)) data.snapDisks.push_back(baseName(path));
  }

  data.checkpointVmState = firstValue("checkpoint.vmstate");
  data.hasVtpm = toLower(firstValue("vtpm.present")) == "true";
  for (const Entry& entry : entries) {
    if (entry.value.size() != 4 || toLower(entry.value) != "true") continue;
    if (matchesKey(entry.lowerKey, passthruKeyPattern())) data.hasPassthrough = true;
    if (matchesKey(entry.lowerKey, serialKeyPattern())) data.hasSerial = true;
  }
  return data;
}

}  // namespace tarvolin
