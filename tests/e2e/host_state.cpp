/*
 * Inspects and cleans up the host by running virsh, qemu-img and sha256sum and cutting the wanted
 * values out of their output with plain string searches. Most queries turn a failed command into
 * an empty or false result instead of throwing. The XML helpers build on each other: a block or
 * opening tag is cut out first, then an attribute is read from it and its entities are decoded.
 * HostCleanup uses the removal functions in its destructor to undo what a test registered.
 */
#include "host_state.hpp"

#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "support/test_support.hpp"
#include "test_paths.hpp"
#include "tool_run.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Works in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". An
// entity outside the table is copied unchanged.
std::string decodeEntities(const std::string& s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& e : kEntities) {
        if (s.compare(i, std::char_traits<char>::length(e.first), e.first) == 0) {
          out += e.second;
          i += std::char_traits<char>::length(e.first);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// The value of attribute `name` in the tag text `tag` (either quote kind), decoded.
std::string attr(const std::string& tag, const std::string& name) {
  for (size_t pos = tag.find(name + "="); pos != std::string::npos;
       pos = tag.find(name + "=", pos + 1)) {
    // The name must follow whitespace, so a search for "type" passes over "subtype=".
    if (pos > 0 && !std::isspace(static_cast<unsigned char>(tag[pos - 1]))) continue;
    size_t q = pos + name.size() + 1;
    if (q >= tag.size() || (tag[q] != '\'' && tag[q] != '"')) continue;
    size_t end = tag.find(tag[q], q + 1);
    if (end == std::string::npos) return "";
    return decodeEntities(tag.substr(q + 1, end - q - 1));
  }
  return "";
}

// The opening tag "<name ...>" of the first element `name` at or after `from`.
std::string openTag(const std::string& xml, const std::string& name, size_t from = 0) {
  for (size_t pos = xml.find("<" + name, from); pos != std::string::npos;
       pos = xml.find("<" + name, pos + 1)) {
    // The character after the name must end it, or a search for "memory" would stop at
    // <memoryBacking>.
    char next = pos + name.size() + 1 < xml.size() ? xml[pos + name.size() + 1] : '\0';
    if (next != ' ' && next != '>' && next != '/' && next != '\n') continue;
    size_t end = xml.find('>', pos);
    return xml.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
  }
  return "";
}

// Every "<name ...> ... </name>" block, in order.
std::vector<std::string> blocks(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The blank after the name means that only elements with attributes are found. The first closing
  // tag ends a block, so elements of this name must not nest.
  while ((pos = xml.find("<" + name + " ", pos)) != std::string::npos) {
    size_t end = xml.find("</" + name + ">", pos);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Returns the text up to the next tag as written, without decoding entities. A missing element
// gives "".
std::string elementText(const std::string& xml, const std::string& name) {
  std::string tag = openTag(xml, name);
  if (tag.empty()) return "";
  size_t start = xml.find(tag) + tag.size();
  size_t end = xml.find('<', start);
  return xml.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

RunResult virsh(std::vector<std::string> args) {
  args.insert(args.begin(), "virsh");
  RunOptions options;
  options.timeoutSec = 120;
  return runProgram(args, options);
}

}  // namespace

// For a running domain dumpxml describes the live instance, including run-time values such as the
// pty path; otherwise it gives the stored definition.
std::string domainXml(const std::string& name) {
  RunResult r = virsh({"dumpxml", name});
  return r.exitCode == 0 ? r.out : "";
}

bool domainExists(const std::string& name) { return virsh({"dominfo", name}).exitCode == 0; }

void undefineDomain(const std::string& name) {
  if (!domainExists(name)) return;
  // libvirt refuses to undefine a domain with a UEFI variable store unless told what to do with
  // it; --nvram removes it. The plain form is the fallback when that call fails.
  if (virsh({"undefine", name, "--nvram"}).exitCode != 0) virsh({"undefine", name});
}

// Only defines the domain and never starts it. The name goes into the XML unescaped, so it must
// not contain characters such as & or <. The temporary file is needed just until virsh has read
// it.
void defineDummyDomain(const std::string& name, const std::string& mac) {
  TempDir dir;
  std::string xml = "<domain type='qemu'>\n  <name>" + name +
                    "</name>\n  <memory unit='MiB'>64</memory>\n  <vcpu>1</vcpu>\n"
                    "  <os><type arch='x86_64'>hvm</type></os>\n  <devices>\n";
  if (!mac.empty()) {
    xml += "    <interface type='network'><source network='default'/><mac address='" + mac +
           "'/><model type='e1000'/></interface>\n";
  }
  xml += "  </devices>\n</domain>\n";
  writeFile(dir.file("domain.xml"), xml);
  RunResult r = virsh({"define", dir.file("domain.xml")});
  if (r.exitCode != 0) throw std::runtime_error("virsh define failed:\n" + describe(r));
}

// What the XML lacks stays an empty string or 0, so callers can compare fields without checking
// for presence.
DomainFacts parseDomain(const std::string& xml) {
  DomainFacts f;
  f.name = elementText(xml, "name");
  std::string os = openTag(xml, "os");
  f.firmware = attr(os, "firmware");
  size_t osPos = xml.find(os);
  // Searching from <os> onwards picks the <type> inside it. The guard matters because find("")
  // returns 0, not npos.
  if (!os.empty()) f.machine = attr(openTag(xml, "type", osPos), "machine");
  f.clock = attr(openTag(xml, "clock"), "offset");
  f.osId = attr(openTag(xml, "libosinfo:os"), "id");
  f.vcpus = std::atoi(elementText(xml, "vcpu").c_str());
  std::string unit = attr(openTag(xml, "memory"), "unit");
  long long mem = std::atoll(elementText(xml, "memory").c_str());
  // Converts to KiB: 64 MiB becomes 65536 and 2 GiB becomes 2097152. A value with another unit or
  // none is taken as KiB already.
  if (unit == "MiB") mem *= 1024;
  if (unit == "GiB") mem *= 1024 * 1024;
  f.memoryKiB = mem;
  for (const auto& b : blocks(xml, "disk")) {
    // Looks at the block's opening tag only and leaves out CD-ROM and floppy drives, which are
    // <disk> elements too.
    if (attr(b.substr(0, b.find('>')), "device") != "disk") continue;
    DomainDisk d;
    d.source = attr(openTag(b, "source"), "file");
    std::string target = openTag(b, "target");
    d.dev = attr(target, "dev");
    d.bus = attr(target, "bus");
    f.disks.push_back(d);
  }
  for (const auto& b : blocks(xml, "interface")) {
    DomainNic n;
    n.mac = attr(openTag(b, "mac"), "address");
    n.model = attr(openTag(b, "model"), "type");
    // A NIC on a libvirt network normally has no bridge here and the reverse; the absent one stays
    // "".
    n.network = attr(openTag(b, "source"), "network");
    n.bridge = attr(openTag(b, "source"), "bridge");
    n.type = attr(b.substr(0, b.find('>')), "type");
    f.nics.push_back(n);
  }
  return f;
}

// Compares paths as text, without resolving symbolic links. Trailing slashes of dir are dropped
// first, so "/srv/vm//" finds a pool at "/srv/vm", while "/" itself is kept.
std::vector<std::string> poolsAt(const std::string& dir) {
  std::vector<std::string> found;
  std::string want = dir;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  for (const auto& line : splitLines(virsh({"pool-list", "--all", "--name"}).out)) {
    std::string name = trimRight(line);
    if (name.empty()) continue;
    std::string xml = virsh({"pool-dumpxml", name}).out;
    size_t a = xml.find("<path>"), b = xml.find("</path>");
    if (a == std::string::npos || b == std::string::npos || b < a) continue;
    // 6 is the length of "<path>".
    if (decodeEntities(xml.substr(a + 6, b - a - 6)) == want) found.push_back(name);
  }
  return found;
}

void removePoolsAt(const std::string& dir) {
  // Held until the function returns, so the listing and the removals happen under one lock.
  const HostLock lock = holdHostLock();
  for (const auto& name : poolsAt(dir)) {
    // The default pool belongs to the host and must survive, even when dir is its directory.
    if (name == "default") continue;
    // An active pool cannot be undefined, so it is stopped first. For an inactive one this fails,
    // which does not matter. Neither command deletes the files in the directory.
    virsh({"pool-destroy", name});
    virsh({"pool-undefine", name});
  }
}

// libvirt keeps its own list of volumes and does not notice files added or deleted behind its back
// until a refresh.
void refreshDefaultPool() { virsh({"pool-refresh", "default"}); }

bool poolHasVolume(const std::string& pool, const std::string& volume) {
  return virsh({"vol-info", "--pool", pool, volume}).exitCode == 0;
}

std::string defaultPoolDir() {
  // Asked once per process. An empty answer is kept as well, so a default pool created later is
  // not seen.
  static const std::string dir = [] {
    std::string xml = virsh({"pool-dumpxml", "default"}).out;
    size_t a = xml.find("<path>"), b = xml.find("</path>");
    if (a == std::string::npos || b == std::string::npos || b < a) return std::string();
    return decodeEntities(xml.substr(a + 6, b - a - 6));
  }();
  return dir;
}

std::string compareImages(const std::string& a, const std::string& aFormat, const std::string& b,
                          const std::string& bFormat) {
  // Compares the disk contents a guest would see, not the bytes of the files, so a VMDK can equal
  // a qcow2. Differing images and a failed comparison both give a nonzero exit code and thus a
  // message.
  RunResult r = runProgram({"qemu-img", "compare", "-f", aFormat, "-F", bFormat, a, b});
  if (r.exitCode == 0) return "";
  return "qemu-img compare " + a + " " + b + ": " + describe(r);
}

std::string imageFormat(const std::string& path) {
  RunResult r = runProgram({"qemu-img", "info", "--output=json", path});
  if (r.exitCode != 0) return "";
  size_t key = r.out.find("\"format\":");
  // 9 is the length of the key with its quotes and colon, so the next quote opens the value. npos
  // is handed on from step to step, and one check at the end covers them all.
  size_t open = key == std::string::npos ? key : r.out.find('"', key + 9);
  size_t close = open == std::string::npos ? open : r.out.find('"', open + 1);
  return close == std::string::npos ? "" : r.out.substr(open + 1, close - open - 1);
}

std::string runLogPath(const std::string& vm) {
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kRunLogDir, ec)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, vm.size(), vm) != 0) continue;
    // The rest of the name must be exactly a time stamp, so the logs of "web-2" are not taken for
    // those of "web".
    if (!matchesPattern(name.substr(vm.size()), "-dddd-dd-dd_dd-dd-dd.log")) continue;
    // The stamp has fixed width and runs from year to second, so the greatest path is the newest
    // log.
    if (e.path().string() > best) best = e.path().string();
  }
  return best;
}

std::vector<std::string> appLogRecords(const std::string& vm) {
  std::vector<std::string> out;
  // The presence check keeps an empty vm from matching records that have no such field.
  for (const auto& line : splitLines(readFile(std::string(kAppLogDir) + "/tarvolin-v2v.log")))
    if (recordHasField(line, "vm") && recordField(line, "vm") == vm) out.push_back(line);
  return out;
}

bool recordHasField(const std::string& record, const std::string& key) {
  // The leading blank keeps "vm" from matching inside a longer key. A key at the very start of the
  // record is therefore not found.
  return record.find(" " + key + "=") != std::string::npos;
}

std::string recordField(const std::string& record, const std::string& key) {
  size_t pos = record.find(" " + key + "=");
  if (pos == std::string::npos) return "";
  // Skips the blank, the key and the equals sign. A quoted value then runs to the next quote and
  // may contain blanks; a bare one ends at the next blank.
  pos += key.size() + 2;
  if (pos < record.size() && record[pos] == '"') {
    size_t end = record.find('"', pos + 1);
    return record.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
  }
  size_t end = record.find(' ', pos);
  return record.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string sha256File(const std::string& path) {
  // The "--" keeps a path that starts with a dash from being read as an option.
  RunResult r = runProgram({"sha256sum", "--", path});
  // A text no hash can equal, so an unreadable file shows up as a difference when two maps are
  // compared.
  if (r.exitCode != 0) return "unreadable: " + path;
  std::string out = r.out;
  if (!out.empty() && out[0] == '\\') out.erase(0, 1);  // sha256sum marks escaped names so
  return out.substr(0, 64);
}

// Keys are full paths, so comparing two maps reveals added, deleted and changed files alike.
// Directories get no entry of their own.
std::map<std::string, std::string> hashFiles(const std::string& dir,
                                             const std::vector<std::string>& extra) {
  std::map<std::string, std::string> hashes;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) hashes[it->path().string()] = sha256File(it->path().string());
  }
  // Listed even when missing, so that a file in extra that appears or vanishes changes the map.
  for (const auto& path : extra) hashes[path] = sha256File(path);
  return hashes;
}

// Blank lines are kept, but a final line break adds none: "a\n\nb\n" gives "a", "" and "b". One
// trailing carriage return per line is removed.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string stripStamp(const std::string& line) {
  const char* kStamp = "[dddd-dd-dd dd:dd:dd] ";
  const size_t n = std::char_traits<char>::length(kStamp);
  // The stamp is 22 characters long. A shorter line fails the length check in matchesPattern and
  // comes back whole.
  return matchesPattern(line.substr(0, n), kStamp) ? line.substr(n) : line;
}

// A 'd' in the pattern stands for one digit, everything else for itself, so a pattern cannot ask
// for a literal d.
bool matchesPattern(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i])
      return false;
  }
  return true;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : splitLines(text)) {
    // On a terminal a progress display may precede the line, ended by a carriage return.
    size_t cr = l.rfind('\r');
    // The whole line must match, not a part of it: "50%\r[stamp] Done" equals "Done" once the
    // progress text and the stamp are gone.
    if (stripStamp(cr == std::string::npos ? l : l.substr(cr + 1)) == line) return true;
  }
  return false;
}

// Domains go first, so that no definition still refers to the pools and files removed after them.
HostCleanup::~HostCleanup() {
  for (const auto& d : domains_) undefineDomain(d);
  for (const auto& p : poolDirs_) removePoolsAt(p);
  bool inDefault = false;
  const std::string pool = defaultPoolDir();
  for (const auto& f : files_) {
    std::error_code ec;
    // remove() is true only if the file existed. The added slash keeps a pool at "/srv/vm" from
    // claiming "/srv/vm2/a.qcow2". One refresh after the loop then serves all deleted files.
    if (fs::remove(f, ec) && !pool.empty() && f.compare(0, pool.size() + 1, pool + "/") == 0)
      inDefault = true;
  }
  if (inDefault) refreshDefaultPool();
}

}  // namespace test
}  // namespace tarvolin
