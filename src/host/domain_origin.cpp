// The origin element in a domain's <metadata>: written as text, read back with small
// patterns (the XML comes from libvirt, which prints the element the way libxml2 does).
#include "host/domain_origin.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "util/std_regex.hpp"

namespace tarvolin {
namespace {

// Keeps a record of a domain's source files inside its XML and reads it back for comparison.
// stampFiles notes size and modification time, originElement turns a DomainOrigin into text, and
// withOrigin splices that text into the domain XML; parseOrigin takes the element apart again and
// sameSource compares two origins. All of it works by string search and patterns without an XML
// tree, so writer and reader must agree on the prefix, the element names and the attribute order.
// domainDiskFiles stands apart and lists disk paths from the same kind of XML.
constexpr const char* kPrefix = "tarvolin";

}  // namespace

std::string xmlEscape(const std::string& text) {
  std::string out;
  // Each input character is looked at once, so the ampersand that starts an entity is not escaped
  // a second time.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Decodes the five named entities and numeric ones below 128 (libxml2 writes others as
// UTF-8); no value for anything else.
std::optional<std::string> unxmlEscape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find(';', i);
    // The distance counts the ampersand, so a name has at most 7 characters (quot gives 5). This
    // also caps a numeric entity at 6 digits, which strtol cannot overflow on.
    if (end == std::string::npos || end - i > 8) return std::nullopt;
    const std::string name = text.substr(i + 1, end - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      // Checked before strtol, which would take a sign or leading blanks and would return 0 for no
      // digits. An upper-case X is not seen as hex and fails here as a non-digit.
      if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                                std::string::npos) {
        return std::nullopt;
      }
      const long code = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
      // Below 128 one char is the whole UTF-8 sequence: #x41 gives 65, the letter A. Zero is
      // refused, so no NUL gets into the text.
      if (code <= 0 || code >= 128) return std::nullopt;
      out += static_cast<char>(code);
    } else {
      return std::nullopt;
    }
    // Moves to the semicolon; the loop's own increment then steps past it.
    i = end;
  }
  return out;
}

// Only `text` is escaped; `name` goes in as it is and must be a plain element name. childText
// looks for exactly these tags, without attributes.
std::string child(const std::string& name, const std::string& text) {
  return std::string("  <") + kPrefix + ":" + name + ">" + xmlEscape(text) + "</" + kPrefix + ":" +
         name + ">\n";
}

// The decoded text of the one child element `name` of `body`; no value when it is missing.
std::optional<std::string> childText(const std::string& body, const std::string& name) {
  const std::string open = std::string("<") + kPrefix + ":" + name + ">";
  const std::string close = std::string("</") + kPrefix + ":" + name + ">";
  // Takes the first match and ignores later ones. A tag with attributes or a self-closing one does
  // not match and counts as missing.
  const std::size_t at = body.find(open);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + open.size();
  // Escaped text holds no literal less-than sign, so the first end tag found is the element's own.
  const std::size_t to = body.find(close, from);
  if (to == std::string::npos) return std::nullopt;
  return unxmlEscape(body.substr(from, to - from));
}

}  // namespace

std::optional<std::vector<SourceFileStamp>> stampFiles(const std::vector<std::string>& paths) {
  std::vector<SourceFileStamp> stamps;
  for (const std::string& path : paths) {
    struct stat st {};
    // stat follows symbolic links, so the stamp describes the target. One failure drops the whole
    // list, which keeps a returned list at one stamp per path, in the same order.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds are widened before the multiplication; 2 s and 5 ns give 2000000005.
    stamps.push_back({path, static_cast<std::uintmax_t>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec});
  }
  return stamps;
}

std::string originElement(const DomainOrigin& origin) {
  std::string xml = std::string("<") + kPrefix + ":origin xmlns:" + kPrefix + "=\"" +
                    kOriginNamespace + "\">\n";
  xml += child("source-folder", origin.sourceFolder);
  xml += child("vmx", origin.vmxPath);
  for (const SourceFileStamp& file : origin.files) {
    // size comes before mtime-ns because the file pattern in parseOrigin accepts only that order.
    xml += std::string("  <") + kPrefix + ":file size=\"" + std::to_string(file.size) +
           "\" mtime-ns=\"" + std::to_string(file.mtimeNs) + "\">" + xmlEscape(file.path) + "</" +
           kPrefix + ":file>\n";
  }
  xml += child("run-start", origin.runStart);
  xml += child("tool-version", origin.toolVersion);
  xml += std::string("</") + kPrefix + ":origin>\n";
  return xml;
}

// Works on a copy and adds without replacing: where the metadata already holds an origin, the new
// one goes after it, and parseOrigin reads the first.
std::optional<std::string> withOrigin(const std::string& domainXml, const DomainOrigin& origin) {
  std::string xml = domainXml;
  if (xml.rfind("</domain>") == std::string::npos) {
    // <domain .../>: an element without children gets its end tag.
    const std::size_t at = xml.find("<domain");
    const std::size_t close = xml.rfind("/>");
    // The first closing bracket after the domain tag's start must belong to the last self-closing
    // tag, which proves that this tag is the domain itself. If a child such as a self-closing name
    // follows an open domain tag, the positions differ and the XML is refused.
    if (at == std::string::npos || close == std::string::npos || close < at ||
        xml.find('>', at) != close + 1) {
      return std::nullopt;
    }
    xml.replace(close, 2, "></domain>");
  }
  const std::size_t domainEnd = xml.rfind("</domain>");
  const std::size_t metadata = xml.find("<metadata");
  if (metadata != std::string::npos && metadata < domainEnd) {
    // <metadata/> has no end tag to insert before.
    const std::size_t tagEnd = xml.find('>', metadata);
    if (tagEnd == std::string::npos) return std::nullopt;
    // The slash before the bracket marks the self-closing form; the whole tag is replaced by a
    // start tag, the element and an end tag.
    if (xml[tagEnd - 1] == '/') {
      xml.replace(metadata, tagEnd + 1 - metadata, "<metadata>\n" + originElement(origin) + "</metadata>");
      return xml;
    }
    const std::size_t end = xml.find("</metadata>", tagEnd);
    if (end == std::string::npos || end > domainEnd) return std::nullopt;
    // Inserting right before the end tag leaves the other metadata children untouched.
    xml.insert(end, originElement(origin));
    return xml;
  }
  xml.insert(domainEnd, "<metadata>\n" + originElement(origin) + "</metadata>\n");
  return xml;
}

std::optional<DomainOrigin> parseOrigin(const std::string& domainXml) {
  // The element that declares the namespace, whatever quotes libvirt gave it.
  static const std::regex kStart(std::string("<") + kPrefix + ":origin\\s+xmlns:" + kPrefix +
                                 "=([\"'])" + kOriginNamespace + "\\1\\s*>");
  std::smatch start;
  if (!std::regex_search(domainXml, start, kStart)) return std::nullopt;
  // The first character after the start tag. Later searches see only the text from here to the end
  // tag, so elements elsewhere in the domain cannot be picked up.
  const std::size_t from = static_cast<std::size_t>(start.position(0) + start.length(0));
  const std::size_t to = domainXml.find(std::string("</") + kPrefix + ":origin>", from);
  if (to == std::string::npos) return std::nullopt;
  const std::string body = domainXml.substr(from, to - from);

  DomainOrigin origin;
  const auto folder = childText(body, "source-folder");
  const auto vmx = childText(body, "vmx");
  const auto runStart = childText(body, "run-start");
  const auto version = childText(body, "tool-version");
  if (!folder || !vmx || !runStart || !version) return std::nullopt;
  origin.sourceFolder = *folder;
  origin.vmxPath = *vmx;
  origin.runStart = *runStart;
  origin.toolVersion = *version;

  static const std::regex kFile(std::string("<") + kPrefix + ":file\\s+size=([\"'])([0-9]{1,20})\\1" +
                                "\\s+mtime-ns=([\"'])(-?[0-9]{1,19})\\3\\s*>([^<]*)</" + kPrefix +
                                ":file>");
  // Groups 1 and 3 hold the quote characters, which must recur at the end of each value; 2 is the
  // size, 4 the time and 5 the path.
  for (std::sregex_iterator it(body.begin(), body.end(), kFile), end; it != end; ++it) {
    const auto path = unxmlEscape((*it)[5].str());
    if (!path) return std::nullopt;
    // The conversions set errno only on failure, so it is cleared first and one test covers both.
    // The pattern lets through 20 digits, and 99999999999999999999 is out of range for 64 bits.
    errno = 0;
    const unsigned long long size = std::strtoull((*it)[2].str().c_str(), nullptr, 10);
    const long long mtime = std::strtoll((*it)[4].str().c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    origin.files.push_back({*path, static_cast<std::uintmax_t>(size), mtime});
  }
  // A file entry the pattern skipped is a malformed one.
  std::size_t entries = 0;
  const std::string fileTag = std::string("<") + kPrefix + ":file ";
  for (std::size_t at = body.find(fileTag); at != std::string::npos; at = body.find(fileTag, at + 1)) {
    ++entries;
  }
  // With two file tags, one of them with its attributes swapped, files has 1 entry against 2
  // counted and the origin is refused. An origin without files is refused too.
  if (origin.files.empty() || origin.files.size() != entries) return std::nullopt;
  return origin;
}

std::vector<std::string> domainDiskFiles(const std::string& domainXml) {
  static const std::regex kSource("<source\\s+file=(?:'([^']*)'|\"([^\"]*)\")");
  std::vector<std::string> files;
  for (std::size_t at = domainXml.find("<disk "); at != std::string::npos;
       at = domainXml.find("<disk ", at + 1)) {
    const std::size_t end = domainXml.find("</disk>", at);
    if (end == std::string::npos) break;
    // Cutting at the disk's end tag keeps a disk without a file from being given the next disk's
    // source.
    const std::string body = domainXml.substr(at, end - at);
    std::smatch source;
    if (!std::regex_search(body, source, kSource)) continue;
    // `matched` tells which quote style was met, even for an empty value. A path that cannot be
    // decoded is left out of the list.
    if (auto path = unxmlEscape(source[1].matched ? source[1].str() : source[2].str())) {
      files.push_back(*path);
    }
  }
  return files;
}

bool sameSource(const DomainOrigin& recorded, const DomainOrigin& now) {
  // The file lists are compared in order, so the same files in another order count as a different
  // source.
  return recorded.sourceFolder == now.sourceFolder && recorded.vmxPath == now.vmxPath &&
         recorded.files == now.files;
}

}  // namespace tarvolin
