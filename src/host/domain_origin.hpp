// Where a domain came from: the tool's own element in the domain's <metadata>, written by
// the run that defines it and read back by later runs of the same source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvolin {

// The XML namespace of the element (libvirt keeps metadata by namespace).
inline constexpr const char* kOriginNamespace = "urn:tarvolin-v2v:origin:1";

// One source file as it was: size in bytes and modification time in nanoseconds since the
// epoch.
struct SourceFileStamp {
  std::string path;
  std::uintmax_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const SourceFileStamp& other) const {
    return path == other.path && size == other.size && mtimeNs == other.mtimeNs;
  }
};

struct DomainOrigin {
  std::string sourceFolder;             // absolute, symbolic links resolved
  std::string vmxPath;                  // absolute, symbolic links resolved
  std::vector<SourceFileStamp> files;   // the VMX, then every disk file, in disk order
  std::string runStart;                 // local time, e.g. 2026-12-19T03:20:00+0000
  std::string toolVersion;
};

// `text` with & < > " and ' as entities, for XML text and attribute values.
std::string xmlEscape(const std::string& text);

// The stamps of `paths` as they are now; no value when one of them cannot be stat'ed.
std::optional<std::vector<SourceFileStamp>> stampFiles(const std::vector<std::string>& paths);

// The element <tarvolin:origin xmlns:tarvolin="..."> holding `origin`, text escaped.
std::string originElement(const DomainOrigin& origin);

// `domainXml` with originElement(origin) as the last child of its <metadata> (a
// <metadata> is made before </domain> when there is none; <domain .../> gets an end tag).
// No value when the XML has no domain element, or a <metadata> without its end.
std::optional<std::string> withOrigin(const std::string& domainXml, const DomainOrigin& origin);

// The origin recorded in a domain's XML as libvirt prints it (either quote style, entities
// decoded); no value when there is none or a part of it is missing or malformed.
std::optional<DomainOrigin> parseOrigin(const std::string& domainXml);

// The file of every <disk> of the domain that has a <source file=...>, in order.
std::vector<std::string> domainDiskFiles(const std::string& domainXml);

// True when both name the same folder and VMX file and the same files with the same
// stamps; the run start and the tool version do not count.
bool sameSource(const DomainOrigin& recorded, const DomainOrigin& now);

}  // namespace tarvolin
