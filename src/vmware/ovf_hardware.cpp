// An OVF hardware section's Items: controllers first, then the devices placed on them.
#include "vmware/ovf_hardware.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/text.hpp"
#include "util/v2v_error.hpp"
#include "vmware/ovf_values.hpp"
#include "vmware/ovf_xml.hpp"

namespace tarvolin {
namespace {

using namespace ovfxml;

// Fills the hardware part of an OvfEnvelope from one VirtualHardwareSection. Items that belong to
// the chosen configuration are collected first, then walked twice: one pass records the
// controllers by InstanceID, the next handles devices, which find their controller through Parent.
// Disks are joined to their DiskSection and References entries, held back, and moved to the
// envelope in sorted order at the end. Devices the new VM will not have become leftBehind texts or
// flags. Values that cannot be used, such as a zero CPU count or a disk without a file, throw
// V2vError.
bool appliesTo(const xmlNode* item, const std::string& configuration) {
  const std::string only = attr(item, "configuration");
  // An Item that names no configuration belongs to all of them; otherwise the attribute is a list
  // such as "small large", and one matching word is enough.
  if (only.empty()) return true;
  const std::vector<std::string> ids = words(only);
  return std::find(ids.begin(), ids.end(), configuration) != ids.end();
}

// A controller as its children need it: kind and bus make up the "scsi0" of "scsi0:1".
struct Controller {
  std::string kind;  // ide, nvme, sata, scsi: the .vmx's labels
  std::uint64_t bus = 0;
};

// A disk with its sort key beside it. `order` is kind, bus, unit, and means something only when
// `placed` is true.
struct DiskItem {
  OvfDisk disk;
  bool placed = false;
  std::tuple<std::string, std::uint64_t, std::uint64_t> order;
};

// State for one pass over one section. The two maps are held by reference and must outlive the
// reader; read() is meant to run once, as the counters and collected disks are not reset.
class HardwareReader {
 public:
  HardwareReader(std::string name, const std::map<std::string, OvfFileRef>& files,
                 const std::map<std::string, OvfDiskDef>& disks, OvfEnvelope* out)
      : name_(std::move(name)), files_(files), disks_(disks), out_(out) {}

  void read(const xmlNode* section, const std::string& configuration) {
    std::vector<const xmlNode*> items;
    for (const xmlNode* n = section->children; n != nullptr; n = n->next) {
      if ((named(n, "Item") || named(n, "EthernetPortItem") || named(n, "StorageItem")) &&
          appliesTo(n, configuration)) {
        items.push_back(n);
      }
      // Settings directly under the section are applied at once and are not filtered by
      // configuration.
      if (named(n, "Config") || named(n, "ExtraConfig")) config(attr(n, "key"), attr(n, "value"));
    }
    // All controllers must be known before any device is placed, because an Item may stand ahead
    // of the controller its Parent names.
    for (const xmlNode* item : items) controller(item);
    for (const xmlNode* item : items) device(item);
    // Placed disks come first, by kind in alphabetical order (ide, nvme, sata, scsi), then by bus
    // and unit as numbers, so scsi0:2 precedes scsi0:10. Disks without a place compare as equal,
    // and the stable sort leaves them in document order at the end.
    std::stable_sort(diskItems_.begin(), diskItems_.end(), [](const DiskItem& a, const DiskItem& b) {
      if (a.placed != b.placed) return a.placed;
      return a.placed && a.order < b.order;
    });
    for (DiskItem& item : diskItems_) out_->disks.push_back(std::move(item.disk));
  }

 private:
  void config(const std::string& key, const std::string& value) {
    const std::string lowerKey = toLower(key);
    // Anything other than "efi" means "bios", and the last firmware key read decides.
    if (lowerKey == "firmware") out_->firmware = toLower(value) == "efi" ? "efi" : "bios";
    if (lowerKey == "vtpm.present" && toLower(value) == "true") out_->hasVtpm = true;
  }

  void controller(const xmlNode* item) {
    const std::string type = childText(item, "ResourceType");
    std::string kind;
    if (type == "5") kind = "ide";
    if (type == "6") kind = "scsi";
    // Type 20 covers both SATA and NVMe here; only the subtype tells them apart, and one without
    // "nvme" in it counts as SATA.
    if (type == "20") {
      kind = toLower(childText(item, "ResourceSubType")).find("nvme") != std::string::npos ? "nvme" : "sata";
    }
    if (kind.empty()) return;
    Controller c;
    c.kind = kind;
    // Without a readable Address the bus is the number of controllers of this kind seen so far:
    // two SCSI controllers with no Address become scsi0 and scsi1. The count rises for addressed
    // ones too.
    c.bus = ovfNumber(childText(item, "Address")).value_or(busCount_[kind]);
    ++busCount_[kind];
    // If an InstanceID occurs twice, the first controller keeps it.
    controllers_.emplace(childText(item, "InstanceID"), c);
  }

  // "scsi0:1" for an Item on a known controller; "" otherwise.
  std::string placeOf(const xmlNode* item, DiskItem* order) const {
    auto it = controllers_.find(childText(item, "Parent"));
    const std::optional<std::uint64_t> unit = ovfNumber(childText(item, "AddressOnParent"));
    // An unknown Parent or an unreadable unit gives no place at all rather than a guessed one;
    // `order` then stays untouched and its `placed` false.
    if (it == controllers_.end() || !unit) return "";
    if (order != nullptr) {
      order->placed = true;
      order->order = std::make_tuple(it->second.kind, it->second.bus, *unit);
    }
    return it->second.kind + std::to_string(it->second.bus) + ":" + std::to_string(*unit);
  }

  // Sorts an Item by ResourceType, and by subtype for devices whose type number does not settle
  // it. The first matching branch wins; an Item that matches none, as controllers normally do, is
  // ignored.
  void device(const xmlNode* item) {
    const std::string type = childText(item, "ResourceType");
    const std::string subType = toLower(childText(item, "ResourceSubType"));
    // The first processor Item sets both the count and the cores per socket; the check on
    // out_->cpus keeps a later one from overwriting them. Memory works the same way.
    if (type == "3" && !out_->cpus) {
      out_->cpus = positive(childText(item, "VirtualQuantity"), "CPU count");
      out_->coresPerSocket = childText(item, "CoresPerSocket");
    } else if (type == "4" && !out_->memoryMb) {
      memory(item);
    } else if (type == "17") {
      disk(item);
    } else if (type == "10") {
      OvfNic nic{childText(item, "ResourceSubType"), childText(item, "Address"),
                 childText(item, "Connection"), ""};
      for (const xmlNode* config : childrenNamed(item, "Config")) {
        if (toLower(attr(config, "key")) == "slotinfo.pcislotnumber") nic.pciSlotNumber = attr(config, "value");
      }
      out_->nics.push_back(std::move(nic));
    } else if (type == "15" || type == "16") {
      // A CD/DVD drive needs only its label, so no sort key is passed. The text becomes "CD/DVD
      // drive ide1:0 (tools.iso)" when both the place and the image are known.
      const std::string place = placeOf(item, nullptr);
      std::string what = place.empty() ? "CD/DVD drive" : "CD/DVD drive " + place;
      const std::string file = fileOf(childText(item, "HostResource"));
      out_->leftBehind.push_back(file.empty() ? what : what + " (" + file + ")");
    } else if (type == "14") {
      // Floppies are numbered in the order they occur: floppy0, floppy1 and so on.
      out_->leftBehind.push_back("floppy floppy" + std::to_string(floppies_++));
    } else if (type == "23") {
      once("USB");
    } else if (type == "35" || subType.find("soundcard") != std::string::npos) {
      once("sound");
    } else if (type == "21") {
      out_->hasSerial = true;
    } else if (subType.find("vtpm") != std::string::npos) {
      out_->hasVtpm = true;
    } else if (subType.find("pcipassthru") != std::string::npos) {
      out_->hasPassthrough = true;
    }
  }

  // Adds a text to leftBehind unless it is already there, so two USB controllers are reported as
  // one "USB".
  void once(const std::string& what) {
    if (std::find(out_->leftBehind.begin(), out_->leftBehind.end(), what) == out_->leftBehind.end()) {
      out_->leftBehind.push_back(what);
    }
  }

  // Reads a number that must be at least 1. Missing text, a malformed number and zero all throw,
  // with `what` naming the value in the message.
  std::uint64_t positive(const std::string& text, const char* what) const {
    const std::optional<std::uint64_t> n = ovfNumber(text);
    if (!n || *n == 0) {
      throw V2vError(name_ + ": the " + what + " '" + text + "' is not a positive whole number", "", false);
    }
    return *n;
  }

  void memory(const xmlNode* item) {
    const std::uint64_t quantity = positive(childText(item, "VirtualQuantity"), "memory size");
    // Absent units: MiB, what every exporter means by a bare memory figure.
    const std::string unitText = childText(item, "AllocationUnits");
    const std::optional<std::uint64_t> unit = unitText.empty() ? (1u << 20) : ovfUnitBytes(unitText);
    if (!unit || *unit == 0) {
      throw V2vError(name_ + ": the memory's allocation units '" + unitText + "' are not understood", "", false);
    }
    constexpr std::uint64_t kMiB = 1u << 20;
    // Whole MiB, rounded up; computed without overflow for any quantity and unit.
    const std::uint64_t mb = *unit >= kMiB && *unit % kMiB == 0
                                 ? (quantity > UINT64_MAX / (*unit / kMiB) ? 0 : quantity * (*unit / kMiB))
                                 : (quantity > UINT64_MAX / *unit ? 0 : (quantity * *unit + kMiB - 1) / kMiB);
    // Since quantity and unit are both at least 1, a result of 0 can only mean overflow. The upper
    // bound of 2^32 MiB is itself still accepted.
    if (mb == 0 || mb > (std::uint64_t{1} << 32)) {
      throw V2vError(name_ + ": the memory size " + std::to_string(quantity) + " x '" + unitText +
                         "' is out of range",
                     "", false);
    }
    out_->memoryMb = mb;
  }

  // The href of an "ovf:/file/ID" host resource; "" for anything else.
  std::string fileOf(const std::string& hostResource) const {
    for (const char* prefix : {"ovf:/file/", "/file/"}) {
      if (!startsWith(hostResource, prefix)) continue;
      auto it = files_.find(hostResource.substr(std::strlen(prefix)));
      // An id that References does not list falls through to "", so the drive is reported without
      // a file name.
      if (it != files_.end()) return it->second.href;
    }
    return "";
  }

  // Follows the chain from HostResource to Disk to File, throws when a link is missing, and queues
  // the joined disk for sorting.
  void disk(const xmlNode* item) {
    const std::string host = childText(item, "HostResource");
    std::string id;
    for (const char* prefix : {"ovf:/disk/", "/disk/"}) {
      // "ovf:/disk/vmdisk1" gives "vmdisk1". With neither prefix the id stays empty and the lookup
      // below refuses the disk.
      if (startsWith(host, prefix)) id = host.substr(std::strlen(prefix));
    }
    DiskItem entry;
    entry.disk.device = placeOf(item, &entry);
    // Names the disk in the messages by its place, such as scsi0:1, or by its quoted ElementName
    // when it has none.
    const std::string label = entry.disk.device.empty() ? "'" + childText(item, "ElementName") + "'"
                                                        : entry.disk.device;
    auto def = disks_.find(id);
    if (id.empty() || def == disks_.end()) {
      throw V2vError(name_ + ": disk " + label + " refers to '" + host +
                         "', which is no Disk of the DiskSection; export the VM again",
                     "", false);
    }
    // A Disk attached twice is one source disk.
    if (!usedDisks_.insert(id).second) return;
    auto file = files_.find(def->second.fileRef);
    if (def->second.fileRef.empty() || file == files_.end()) {
      throw V2vError(name_ + ": disk " + label + " (" + id +
                         ") has no file in the package (no ovf:fileRef, or one References does "
                         "not list); export the VM again with its disks",
                     "", false);
    }
    // Everything is copied, since the maps are const and several Disks may share one File.
    entry.disk.diskId = id;
    entry.disk.href = file->second.href;
    entry.disk.fileSize = file->second.size;
    entry.disk.compression = file->second.compression;
    entry.disk.capacityBytes = def->second.capacityBytes;
    entry.disk.format = def->second.format;
    diskItems_.push_back(std::move(entry));
  }

  std::string name_;
  const std::map<std::string, OvfFileRef>& files_;
  const std::map<std::string, OvfDiskDef>& disks_;
  OvfEnvelope* out_;
  // Keyed by InstanceID, the value a device gives as its Parent; filled in the first pass and only
  // read in the second.
  std::map<std::string, Controller> controllers_;
  std::map<std::string, std::uint64_t> busCount_;
  // The diskIds already taken, so that each source disk is queued once.
  std::set<std::string> usedDisks_;
  std::vector<DiskItem> diskItems_;
  int floppies_ = 0;
};

}  // namespace

void readOvfHardware(const xmlNode* section, const std::string& configuration, const std::string& name,
                     const std::map<std::string, OvfFileRef>& files,
                     const std::map<std::string, OvfDiskDef>& disks, OvfEnvelope* out) {
  // The reader is a temporary that ends with this statement, so the maps it refers to, even ones
  // the caller passed as temporaries, outlive it.
  HardwareReader(name, files, disks, out).read(section, configuration);
}

}  // namespace tarvolin
