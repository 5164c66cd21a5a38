// OVF descriptor reader: libxml2 without entities, DTDs, XInclude or network, then a walk by local names.
#include "vmware/ovf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/text.hpp"
#include "util/v2v_error.hpp"
#include "vmware/ovf_values.hpp"

namespace tarvolin {
namespace {

// The names in a descriptor are matched by local name only: OVF 1.x and 2.x, the CIM
// schemas (rasd, vssd, epasd, sasd) and the vendor namespaces all change their URIs.
bool named(const xmlNode* node, const char* localName) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0;
}

std::vector<const xmlNode*> childrenNamed(const xmlNode* parent, const char* localName) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (named(n, localName)) out.push_back(n);
  }
  return out;
}

// Only text and CDATA children: an entity reference is never followed.
std::string textOf(const xmlNode* node) {
  std::string out;
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content != nullptr) {
      out += reinterpret_cast<const char*>(n->content);
    }
  }
  return trim(out);
}

std::string childText(const xmlNode* parent, const char* localName) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (named(n, localName)) return textOf(n);
  }
  return "";
}

// The first attribute of that local name, whatever its namespace; "" when absent.
std::string attr(const xmlNode* node, const char* localName) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->name == nullptr || std::strcmp(reinterpret_cast<const char*>(a->name), localName) != 0) continue;
    std::string out;
    for (const xmlNode* n = a->children; n != nullptr; n = n->next) {
      if (n->type == XML_TEXT_NODE && n->content != nullptr) out += reinterpret_cast<const char*>(n->content);
    }
    return trim(out);
  }
  return "";
}

// A section as OVF 1.x and 2.x write it (<DiskSection>), or as 0.9 did (<Section
// xsi:type="ovf:DiskSection_Type">).
bool isSection(const xmlNode* node, const std::string& kind) {
  if (named(node, kind.c_str())) return true;
  return named(node, "Section") && endsWith(attr(node, "type"), kind + "_Type");
}

std::vector<const xmlNode*> sections(const xmlNode* parent, const std::string& kind) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && isSection(n, kind)) out.push_back(n);
  }
  return out;
}

void findVirtualSystems(const xmlNode* node, std::vector<const xmlNode*>* out) {
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if (named(n, "VirtualSystem")) {
      out->push_back(n);
    } else if (named(n, "VirtualSystemCollection")) {
      findVirtualSystems(n, out);
    }
  }
}

// A descendant of that local name, depth first; nullptr when none.
const xmlNode* findDescendant(const xmlNode* node, const char* localName) {
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (named(n, localName)) return n;
    if (const xmlNode* found = findDescendant(n, localName)) return found;
  }
  return nullptr;
}

struct FileRef {
  std::string href;
  std::optional<std::uint64_t> size;
  std::string compression;
};

struct DiskDef {
  std::string fileRef;
  std::optional<std::uint64_t> capacityBytes;
  std::string format;
};

// A plain name of a file beside the descriptor: no scheme, no folder, nothing absolute.
bool isPlainFileName(const std::string& href) {
  if (href.empty() || href == "." || href == "..") return false;
  if (href.find('/') != std::string::npos || href.find('\\') != std::string::npos) return false;
  if (href.find(':') != std::string::npos) return false;  // a scheme, or a drive letter
  return true;
}

std::map<std::string, FileRef> readReferences(const xmlNode* root, const std::string& name,
                                              std::vector<std::string>* hrefs) {
  std::map<std::string, FileRef> files;
  for (const xmlNode* refs : sections(root, "References")) {
    for (const xmlNode* file : childrenNamed(refs, "File")) {
      const std::string id = attr(file, "id");
      FileRef ref;
      ref.href = attr(file, "href");
      if (!isPlainFileName(ref.href)) {
        throw V2vError(name + ": File '" + id + "' has the href '" + ref.href +
                           "', which is not a plain file name beside the descriptor (an absolute "
                           "path, a URL, a '/' or '..' are refused); export the VM again",
                       "", false);
      }
      if (!attr(file, "chunkSize").empty()) {
        throw V2vError(name + ": File '" + ref.href + "' is split into chunks (ovf:chunkSize), "
                           "which this tool does not read; export the VM again without chunks",
                       "", false);
      }
      ref.size = ovfNumber(attr(file, "size"));
      ref.compression = toLower(attr(file, "compression"));
      hrefs->push_back(ref.href);
      files.emplace(id, std::move(ref));
    }
  }
  return files;
}

std::map<std::string, DiskDef> readDiskSection(const xmlNode* root) {
  std::map<std::string, DiskDef> disks;
  for (const xmlNode* section : sections(root, "DiskSection")) {
    for (const xmlNode* disk : childrenNamed(section, "Disk")) {
      DiskDef def;
      def.fileRef = attr(disk, "fileRef");
      def.format = attr(disk, "format");
      const std::optional<std::uint64_t> capacity = ovfNumber(attr(disk, "capacity"));
      const std::string unitText = attr(disk, "capacityAllocationUnits");
      const std::optional<std::uint64_t> unit = unitText.empty() ? 1 : ovfUnitBytes(unitText);
      if (capacity && unit && (*unit == 0 || *capacity <= UINT64_MAX / *unit)) {
        def.capacityBytes = *capacity * *unit;
      }
      disks.emplace(attr(disk, "diskId"), std::move(def));
    }
  }
  return disks;
}

// The configuration a deployment would take when none is chosen: the default one, else
// the first; "" when the descriptor offers none.
std::string defaultConfiguration(const xmlNode* root) {
  std::string first;
  for (const xmlNode* section : sections(root, "DeploymentOptionSection")) {
    for (const xmlNode* config : childrenNamed(section, "Configuration")) {
      if (toLower(attr(config, "default")) == "true") return attr(config, "id");
      if (first.empty()) first = attr(config, "id");
    }
  }
  return first;
}

bool appliesTo(const xmlNode* item, const std::string& configuration) {
  const std::string only = attr(item, "configuration");
  if (only.empty()) return true;
  const std::vector<std::string> ids = words(only);
  return std::find(ids.begin(), ids.end(), configuration) != ids.end();
}

// The hardware section a VMware target reads: the one of a vmx-* system type, else the first.
const xmlNode* hardwareSection(const xmlNode* system) {
  const std::vector<const xmlNode*> all = sections(system, "VirtualHardwareSection");
  for (const xmlNode* section : all) {
    const xmlNode* sys = findDescendant(section, "System");
    if (sys != nullptr && startsWith(toLower(childText(sys, "VirtualSystemType")), "vmx")) return section;
  }
  return all.empty() ? nullptr : all.front();
}

struct Controller {
  std::string kind;  // ide, nvme, sata, scsi: the .vmx's labels
  std::uint64_t bus = 0;
};

struct DiskItem {
  OvfDisk disk;
  bool placed = false;
  std::tuple<std::string, std::uint64_t, std::uint64_t> order;
};

class HardwareReader {
 public:
  HardwareReader(std::string name, std::map<std::string, FileRef> files,
                 std::map<std::string, DiskDef> disks, OvfEnvelope* out)
      : name_(std::move(name)), files_(std::move(files)), disks_(std::move(disks)), out_(out) {}

  void read(const xmlNode* section, const std::string& configuration) {
    std::vector<const xmlNode*> items;
    for (const xmlNode* n = section->children; n != nullptr; n = n->next) {
      if ((named(n, "Item") || named(n, "EthernetPortItem") || named(n, "StorageItem")) &&
          appliesTo(n, configuration)) {
        items.push_back(n);
      }
      if (named(n, "Config") || named(n, "ExtraConfig")) config(attr(n, "key"), attr(n, "value"));
    }
    for (const xmlNode* item : items) controller(item);
    for (const xmlNode* item : items) device(item);
    std::stable_sort(diskItems_.begin(), diskItems_.end(), [](const DiskItem& a, const DiskItem& b) {
      if (a.placed != b.placed) return a.placed;
      return a.placed && a.order < b.order;
    });
    for (DiskItem& item : diskItems_) out_->disks.push_back(std::move(item.disk));
  }

 private:
  void config(const std::string& key, const std::string& value) {
    const std::string lowerKey = toLower(key);
    if (lowerKey == "firmware") out_->firmware = toLower(value) == "efi" ? "efi" : "bios";
    if (lowerKey == "vtpm.present" && toLower(value) == "true") out_->hasVtpm = true;
  }

  void controller(const xmlNode* item) {
    const std::string type = childText(item, "ResourceType");
    std::string kind;
    if (type == "5") kind = "ide";
    if (type == "6") kind = "scsi";
    if (type == "20") kind = toLower(childText(item, "ResourceSubType")).find("nvme") != std::string::npos ? "nvme" : "sata";
    if (kind.empty()) return;
    Controller c;
    c.kind = kind;
    c.bus = ovfNumber(childText(item, "Address")).value_or(busCount_[kind]);
    ++busCount_[kind];
    controllers_.emplace(childText(item, "InstanceID"), c);
  }

  // "scsi0:1" for an Item on a known controller; "" otherwise.
  std::string placeOf(const xmlNode* item, DiskItem* order) const {
    auto it = controllers_.find(childText(item, "Parent"));
    const std::optional<std::uint64_t> unit = ovfNumber(childText(item, "AddressOnParent"));
    if (it == controllers_.end() || !unit) return "";
    if (order != nullptr) {
      order->placed = true;
      order->order = std::make_tuple(it->second.kind, it->second.bus, *unit);
    }
    return it->second.kind + std::to_string(it->second.bus) + ":" + std::to_string(*unit);
  }

  void device(const xmlNode* item) {
    const std::string type = childText(item, "ResourceType");
    const std::string subType = toLower(childText(item, "ResourceSubType"));
    if (type == "3" && !out_->cpus) {
      out_->cpus = positive(childText(item, "VirtualQuantity"), "CPU count");
      out_->coresPerSocket = childText(item, "CoresPerSocket");
    } else if (type == "4" && !out_->memoryMb) {
      memory(item);
    } else if (type == "17") {
      disk(item);
    } else if (type == "10") {
      out_->nics.push_back(OvfNic{childText(item, "ResourceSubType"), childText(item, "Address"),
                                  childText(item, "Connection")});
    } else if (type == "15" || type == "16") {
      const std::string place = placeOf(item, nullptr);
      std::string what = place.empty() ? "CD/DVD drive" : "CD/DVD drive " + place;
      const std::string file = fileOf(childText(item, "HostResource"));
      out_->leftBehind.push_back(file.empty() ? what : what + " (" + file + ")");
    } else if (type == "14") {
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

  void once(const std::string& what) {
    if (std::find(out_->leftBehind.begin(), out_->leftBehind.end(), what) == out_->leftBehind.end()) {
      out_->leftBehind.push_back(what);
    }
  }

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
      if (it != files_.end()) return it->second.href;
    }
    return "";
  }

  void disk(const xmlNode* item) {
    const std::string host = childText(item, "HostResource");
    std::string id;
    for (const char* prefix : {"ovf:/disk/", "/disk/"}) {
      if (startsWith(host, prefix)) id = host.substr(std::strlen(prefix));
    }
    DiskItem entry;
    entry.disk.device = placeOf(item, &entry);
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
    entry.disk.diskId = id;
    entry.disk.href = file->second.href;
    entry.disk.fileSize = file->second.size;
    entry.disk.compression = file->second.compression;
    entry.disk.capacityBytes = def->second.capacityBytes;
    entry.disk.format = def->second.format;
    diskItems_.push_back(std::move(entry));
  }

  std::string name_;
  std::map<std::string, FileRef> files_;
  std::map<std::string, DiskDef> disks_;
  OvfEnvelope* out_;
  std::map<std::string, Controller> controllers_;
  std::map<std::string, std::uint64_t> busCount_;
  std::set<std::string> usedDisks_;
  std::vector<DiskItem> diskItems_;
  int floppies_ = 0;
};

void readOperatingSystem(const xmlNode* system, OvfEnvelope* out) {
  for (const xmlNode* section : sections(system, "OperatingSystemSection")) {
    const std::string osType = attr(section, "osType");
    if (!osType.empty()) {
      out->osType = vmxGuestOsFromOsType(osType);
    } else if (const std::optional<std::uint64_t> id = ovfNumber(attr(section, "id"))) {
      out->osType = vmxGuestOsFromCimId(*id);
    }
    return;
  }
}

// VirtualBox keeps its firmware in its own machine section: <Firmware type="EFI"/>.
void readVirtualBoxFirmware(const xmlNode* system, OvfEnvelope* out) {
  for (const xmlNode* machine : childrenNamed(system, "Machine")) {
    const xmlNode* firmware = findDescendant(machine, "Firmware");
    if (firmware != nullptr && startsWith(toLower(attr(firmware, "type")), "efi")) out->firmware = "efi";
  }
}

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using CtxtPtr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;

// No entity substitution, no DTD loading or defaults, no XInclude, no network, no
// messages on standard error.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

DocPtr parseXml(const std::string& text, const std::string& name) {
  if (text.size() > kOvfMaxBytes) {
    throw V2vError(name + " is larger than " + std::to_string(kOvfMaxBytes) +
                       " bytes, too large for an OVF descriptor",
                   "", false);
  }
  xmlInitParser();
  CtxtPtr ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
  if (!ctxt) throw V2vError(name + ": out of memory for the XML parser", "", false);
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                               nullptr, kXmlOptions),
             &xmlFreeDoc);
  if (!doc) {
    const xmlError* error = xmlCtxtGetLastError(ctxt.get());
    std::string why = error != nullptr && error->message != nullptr ? withoutLineEnds(error->message) : "";
    if (error != nullptr && error->line > 0) why = "line " + std::to_string(error->line) + ": " + why;
    throw V2vError(name + " is not well-formed XML" + (why.empty() ? "" : " (" + why + ")") +
                       "; export the VM again",
                   "", false);
  }
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    throw V2vError(name + " has a document type declaration (<!DOCTYPE>), which no OVF descriptor "
                       "has; its entities are not read",
                   "", false);
  }
  return doc;
}

}  // namespace

std::string readOvfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw V2vError("open " + path + ": " + std::strerror(errno), "", false);
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) { ::close(*p); delete p; });
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw V2vError("stat " + path + ": " + std::strerror(errno), "", false);
  if (!S_ISREG(st.st_mode)) throw V2vError(path + " is not a regular file", "", false);
  if (static_cast<std::uint64_t>(st.st_size) > kOvfMaxBytes) {
    throw V2vError(path + " is larger than " + std::to_string(kOvfMaxBytes) +
                       " bytes, too large for an OVF descriptor",
                   "", false);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw V2vError("read " + path + ": " + std::strerror(errno), "", false);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the fstat.
    if (text.size() > kOvfMaxBytes) {
      throw V2vError(path + " is larger than " + std::to_string(kOvfMaxBytes) +
                         " bytes, too large for an OVF descriptor",
                     "", false);
    }
  }
  return text;
}

OvfEnvelope parseOvf(const std::string& text, const std::string& name) {
  const DocPtr doc = parseXml(text, name);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !named(root, "Envelope")) {
    throw V2vError(name + " is not an OVF descriptor: its root element is <" +
                       std::string(root != nullptr ? reinterpret_cast<const char*>(root->name) : "") +
                       ">, not <Envelope>",
                   "", false);
  }
  std::vector<const xmlNode*> systems;
  findVirtualSystems(root, &systems);
  if (systems.size() != 1) {
    throw V2vError(name + (systems.empty() ? " describes no virtual machine (no VirtualSystem)"
                                           : " describes " + std::to_string(systems.size()) +
                                                 " virtual machines; export each VM on its own"),
                   "", false);
  }
  const xmlNode* system = systems.front();
  OvfEnvelope out;
  const std::map<std::string, FileRef> files = readReferences(root, name, &out.files);
  out.name = childText(system, "Name");
  if (out.name.empty()) out.name = attr(system, "id");
  readOperatingSystem(system, &out);
  readVirtualBoxFirmware(system, &out);
  if (const xmlNode* hardware = hardwareSection(system)) {
    HardwareReader reader(name, files, readDiskSection(root), &out);
    reader.read(hardware, defaultConfiguration(root));
  }
  return out;
}

}  // namespace tarvolin
