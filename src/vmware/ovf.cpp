// OVF descriptor reader: libxml2 without entities, DTDs, XInclude or network, then a walk by local names.
#include "vmware/ovf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"
#include "util/v2v_error.hpp"
#include "vmware/ovf_hardware.hpp"
#include "vmware/ovf_values.hpp"
#include "vmware/ovf_xml.hpp"

namespace tarvolin {
namespace {

using namespace ovfxml;

// Turns the text of an OVF descriptor into an OvfEnvelope, or throws V2vError with text for the
// operator. readOvfFile loads the bytes under a size cap, and parseOvf parses them, insists on a
// single VirtualSystem and fills the envelope section by section. The order matters: References
// and DiskSection become maps keyed by id, the hardware reader joins the disk Items to them, and
// the VirtualBox step comes last because it adds to the NICs already found. The helpers walk nodes
// owned by the parsed document and copy out strings, so nothing returned points into the XML.
void findVirtualSystems(const xmlNode* node, std::vector<const xmlNode*>* out) {
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if (named(n, "VirtualSystem")) {
      out->push_back(n);
    } else if (named(n, "VirtualSystemCollection")) {
      findVirtualSystems(n, out);
    }
  }
}

// A plain name of a file beside the descriptor: no scheme, no folder, nothing absolute.
bool isPlainFileName(const std::string& href) {
  // "." and ".." contain no slash, so the separator test below would let them through; they need
  // their own check, as does an absent href, which arrives as an empty string.
  if (href.empty() || href == "." || href == "..") return false;
  if (href.find('/') != std::string::npos || href.find('\\') != std::string::npos) return false;
  if (href.find(':') != std::string::npos) return false;  // a scheme, or a drive letter
  return true;
}

// Maps each File's id to its href, size and compression, and appends every href to `hrefs` in
// document order. The map serves lookups by fileRef, while the list also keeps Files whose id is
// missing or repeated.
std::map<std::string, OvfFileRef> readReferences(const xmlNode* root, const std::string& name,
                                                 std::vector<std::string>* hrefs) {
  std::map<std::string, OvfFileRef> files;
  for (const xmlNode* refs : sections(root, "References")) {
    for (const xmlNode* file : childrenNamed(refs, "File")) {
      const std::string id = attr(file, "id");
      OvfFileRef ref;
      ref.href = attr(file, "href");
      // Checked before the chunk suffix is added, so both `hrefs` and the map hold only names that
      // passed. One bad File refuses the whole descriptor, even if no disk uses it.
      if (!isPlainFileName(ref.href)) {
        throw V2vError(name + ": File '" + id + "' has the href '" + ref.href +
                           "', which is not a plain file name beside the descriptor (an absolute "
                           "path, a URL, a '/' or '..' are refused); export the VM again",
                       "", false);
      }
      ref.size = ovfNumber(attr(file, "size"));
      const std::string chunkText = attr(file, "chunkSize");
      if (!chunkText.empty()) {
        // A file in chunks is href.000000000, href.000000001, ...; vCenter writes one
        // chunk for a disk smaller than the chunk size, and that chunk is the whole file.
        const std::optional<std::uint64_t> chunk = ovfNumber(chunkText);
        // One chunk is certain only when both numbers are readable and size <= chunkSize. A size
        // of 1000 with a chunkSize of 4096 passes and the name becomes href.000000000; a size of
        // 5000, or no size at all, is refused.
        if (!chunk || *chunk == 0 || !ref.size || *ref.size > *chunk) {
          throw V2vError(name + ": File '" + ref.href + "' is split into chunks (ovf:chunkSize " +
                             chunkText + "), which this tool does not join; export the VM again "
                             "without chunks",
                         "", false);
        }
        ref.href += ".000000000";
      }
      ref.compression = toLower(attr(file, "compression"));
      // Copied before the move on the next line empties `ref`. When an id occurs twice, emplace
      // keeps the first File in the map, but both names stay in this list.
      hrefs->push_back(ref.href);
      files.emplace(id, std::move(ref));
    }
  }
  return files;
}

// Maps each Disk's diskId to its definition; the first wins when an id repeats. Nothing is refused
// here: a fileRef that leads nowhere matters only once a hardware Item uses the disk.
std::map<std::string, OvfDiskDef> readDiskSection(const xmlNode* root) {
  std::map<std::string, OvfDiskDef> disks;
  for (const xmlNode* section : sections(root, "DiskSection")) {
    for (const xmlNode* disk : childrenNamed(section, "Disk")) {
      OvfDiskDef def;
      def.fileRef = attr(disk, "fileRef");
      def.format = attr(disk, "format");
      const std::optional<std::uint64_t> capacity = ovfNumber(attr(disk, "capacity"));
      const std::string unitText = attr(disk, "capacityAllocationUnits");
      // Without units the capacity counts bytes, so the factor is 1.
      const std::optional<std::uint64_t> unit = unitText.empty() ? 1 : ovfUnitBytes(unitText);
      // The division tests the product before it is made: with a unit of 2^30, a capacity of 40
      // gives 42949672960 bytes, while one above UINT64_MAX / 2^30 leaves capacityBytes without a
      // value. The test for zero comes first to keep the division defined.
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
      // Remembers the first id that is not empty, and the loop goes on because a later
      // Configuration may still be marked as the default.
      if (first.empty()) first = attr(config, "id");
    }
  }
  return first;
}

// The hardware section a VMware target reads: the one of a vmx-* system type, else the first.
const xmlNode* hardwareSection(const xmlNode* system) {
  // Picks one section and never merges them, since each describes the whole machine for one kind
  // of host. A type such as "vmx-13" matches by its prefix in any letter case; null comes back
  // only when the system has no hardware section.
  const std::vector<const xmlNode*> all = sections(system, "VirtualHardwareSection");
  for (const xmlNode* section : all) {
    const xmlNode* sys = findDescendant(section, "System");
    if (sys != nullptr && startsWith(toLower(childText(sys, "VirtualSystemType")), "vmx")) return section;
  }
  return all.empty() ? nullptr : all.front();
}

// Only the first OperatingSystemSection counts, hence the return inside the loop. Its osType
// attribute wins over the numeric id; with neither, out->osType stays empty, which means unknown.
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

// "08:00:27:d8:c3:a1" for VirtualBox's "080027D8C3A1"; "" for anything else.
std::string colonMac(const std::string& bare) {
  // Exactly twelve hex digits are required, so a MAC that already has colons gives "" as well.
  if (bare.size() != 12 || bare.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
  std::string mac;
  for (std::size_t i = 0; i < 12; i += 2) mac += (i == 0 ? "" : ":") + toLower(bare.substr(i, 2));
  return mac;
}

// VirtualBox keeps the firmware (<Firmware type="EFI"/>) and the NICs' MACs (<Adapter
// enabled="true" MACAddress=...>, by slot) in its own machine section, not in the Items.
// A MAC is taken only when its adapters and the Ethernet Items are as many.
void readVirtualBoxMachine(const xmlNode* system, OvfEnvelope* out) {
  for (const xmlNode* machine : childrenNamed(system, "Machine")) {
    const xmlNode* firmware = findDescendant(machine, "Firmware");
    // Only ever switches to "efi"; any other type leaves what the hardware section's Config set.
    if (firmware != nullptr && startsWith(toLower(attr(firmware, "type")), "efi")) out->firmware = "efi";
    const xmlNode* network = findDescendant(machine, "Network");
    if (network == nullptr) continue;
    // A multimap, so that adapters sharing a slot number are all kept and the count compared below
    // stays true. Keys sort as numbers, which puts slot 10 after slot 2, and an adapter without a
    // readable slot goes last under UINT64_MAX.
    std::multimap<std::uint64_t, std::string> macs;  // by slot
    for (const xmlNode* adapter : childrenNamed(network, "Adapter")) {
      if (toLower(attr(adapter, "enabled")) != "true") continue;
      // An unusable MACAddress is still entered, as "", to hold its place in the pairing.
      macs.emplace(ovfNumber(attr(adapter, "slot")).value_or(UINT64_MAX), colonMac(attr(adapter, "MACAddress")));
    }
    // Adapters and NICs are matched by position alone; with unequal counts a MAC could land on the
    // wrong NIC, so none is taken.
    if (macs.size() != out->nics.size()) continue;
    auto mac = macs.begin();
    for (OvfNic& nic : out->nics) {
      // An address from the Item itself wins. The iterator moves on either way, which keeps later
      // NICs paired with their own adapters.
      if (nic.mac.empty()) nic.mac = mac->second;
      ++mac;
    }
  }
}

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using CtxtPtr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;

// No entity substitution, no DTD loading or defaults, no XInclude, no network, no
// messages on standard error.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Parses the text into a document the caller owns. The size test comes first because the length is
// cast to int for libxml2, and kOvfMaxBytes is far below INT_MAX.
DocPtr parseXml(const std::string& text, const std::string& name) {
  if (text.size() > kOvfMaxBytes) {
    throw V2vError(name + " is larger than " + std::to_string(kOvfMaxBytes) +
                       " bytes, too large for an OVF descriptor",
                   "", false);
  }
  xmlInitParser();
  CtxtPtr ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
  if (!ctxt) throw V2vError(name + ": out of memory for the XML parser", "", false);
  // The document does not depend on the parser context, which is freed on return while the
  // document lives on.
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
  // A DOCTYPE leaves a subset on the parsed document, so it can be refused here, before any node
  // is walked.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    throw V2vError(name + " has a document type declaration (<!DOCTYPE>), which no OVF descriptor "
                       "has; its entities are not read",
                   "", false);
  }
  return doc;
}

}  // namespace

std::string readOvfFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the S_ISREG test below then
  // refuses it. For a regular file the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw V2vError("open " + path + ": " + std::strerror(errno), "", false);
  // Closes the descriptor on every way out, including the throws below.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) { ::close(*p); delete p; });
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw V2vError("stat " + path + ": " + std::strerror(errno), "", false);
  if (!S_ISREG(st.st_mode)) throw V2vError(path + " is not a regular file", "", false);
  // Refuses an oversized file before reading any of it; the loop repeats the limit against the
  // bytes really read.
  if (static_cast<std::uint64_t>(st.st_size) > kOvfMaxBytes) {
    throw V2vError(path + " is larger than " + std::to_string(kOvfMaxBytes) +
                       " bytes, too large for an OVF descriptor",
                   "", false);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal before it delivered data is simply tried again.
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
  // Every xmlNode pointer below points into this document, so it must live until the envelope is
  // complete.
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
  // Systems nested in collections were counted too, so a collection holding a single VM is
  // accepted.
  if (systems.size() != 1) {
    throw V2vError(name + (systems.empty() ? " describes no virtual machine (no VirtualSystem)"
                                           : " describes " + std::to_string(systems.size()) +
                                                 " virtual machines; export each VM on its own"),
                   "", false);
  }
  const xmlNode* system = systems.front();
  OvfEnvelope out;
  // Read before the hardware because disk and CD Items refer to Files by id. It also fills
  // out.files, whether or not a device uses the File.
  const std::map<std::string, OvfFileRef> files = readReferences(root, name, &out.files);
  out.name = childText(system, "Name");
  if (out.name.empty()) out.name = attr(system, "id");
  readOperatingSystem(system, &out);
  // Without a hardware section the envelope keeps its defaults: no CPU count, no memory size, no
  // disks and "bios".
  if (const xmlNode* hardware = hardwareSection(system)) {
    readOvfHardware(hardware, defaultConfiguration(root), name, files, readDiskSection(root), &out);
  }
  // Must follow readOvfHardware: it compares its adapters with out.nics and fills only the MACs
  // left empty there.
  readVirtualBoxMachine(system, &out);
  return out;
}

}  // namespace tarvolin

