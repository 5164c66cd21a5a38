// What end-to-end tests read back from the host and clean up there: libvirt domains and
// pools, images, the tool's run logs and application-log records, file hashes.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvolin {
namespace test {

// ---- libvirt domains ----

// `virsh dumpxml`; empty when there is no such domain.
std::string domainXml(const std::string& name);
bool domainExists(const std::string& name);
// Undefines with --nvram, falling back to a plain undefine. Quiet when there is none.
void undefineDomain(const std::string& name);
// Defines a minimal powered-off domain; with a MAC it has a NIC on the default network.
// Throws std::runtime_error when virsh refuses.
void defineDummyDomain(const std::string& name, const std::string& mac = "");

struct DomainDisk {
  std::string source;  // <source file=...>, entities decoded
  std::string dev;     // <target dev=...>
  std::string bus;     // <target bus=...>
};
struct DomainNic {
  std::string mac, model, network;
  std::string type, bridge;  // <interface type=...>, <source bridge=...>
};
// The facts of a domain XML that the tests check (attribute quoting of either kind).
struct DomainFacts {
  std::string name;
  std::string firmware;  // <os firmware=...>, "" for BIOS
  std::string machine;   // <type machine=...>
  std::string clock;     // <clock offset=...>
  std::string osId;      // libosinfo os id, "" when none
  int vcpus = 0;
  long long memoryKiB = 0;
  std::vector<DomainDisk> disks;  // device="disk" only, in XML order
  std::vector<DomainNic> nics;
};
DomainFacts parseDomain(const std::string& xml);

// ---- storage pools and images ----

// Names of the libvirt pools whose target path is `dir` (the dir pools virt-install
// defines for folders outside every pool).
std::vector<std::string> poolsAt(const std::string& dir);
// pool-destroy and pool-undefine of every pool at `dir`; never the 'default' pool.
void removePoolsAt(const std::string& dir);
void refreshDefaultPool();
// `virsh vol-info --pool POOL VOLUME` succeeds.
bool poolHasVolume(const std::string& pool, const std::string& volume);
// Path of the 'default' pool's directory (/var/lib/libvirt/images on a stock host).
std::string defaultPoolDir();

// `qemu-img compare -f FA -F FB a b`: "" when the guest-visible contents are identical,
// otherwise qemu-img's output.
std::string compareImages(const std::string& a, const std::string& aFormat, const std::string& b,
                          const std::string& bFormat);
// The format qemu-img detects ("qcow2", "vmdk", ...); "" when it cannot open the file.
std::string imageFormat(const std::string& path);

// ---- the tool's logs ----

// The run log of the run that converted `vm` (<run-log dir>/<vm>-<timestamp>.log); ""
// when there is none. With several, the newest name.
std::string runLogPath(const std::string& vm);
// Every application-log record whose vm= field is exactly `vm`, oldest first.
std::vector<std::string> appLogRecords(const std::string& vm);
// The value of `key`= in a record ("" when absent); reason= loses its quotes.
std::string recordField(const std::string& record, const std::string& key);
bool recordHasField(const std::string& record, const std::string& key);

// ---- files ----

std::string sha256File(const std::string& path);
// sha256 of every regular file below `dir` (recursively) and of each of `extra`, by path.
std::map<std::string, std::string> hashFiles(const std::string& dir,
                                             const std::vector<std::string>& extra = {});
// `text` cut at line feeds; a trailing CR is dropped from each line.
std::vector<std::string> splitLines(const std::string& text);
// The console line without its "[YYYY-MM-DD HH:MM:SS] " stamp; unchanged when it has none.
std::string stripStamp(const std::string& line);
// `s` has the length of `pattern` and matches it, 'd' standing for any ASCII digit.
bool matchesPattern(const std::string& s, const std::string& pattern);
// True when `text` has a line that, without its time stamp (and without a progress display
// ended by a carriage return before it), equals `line`.
bool hasLine(const std::string& text, const std::string& line);

// Removes, when it goes away, whatever a test registered: domains first, then dir pools,
// then files; refreshes the default pool when a file inside it was removed.
class HostCleanup {
 public:
  HostCleanup() = default;
  ~HostCleanup();
  HostCleanup(const HostCleanup&) = delete;
  HostCleanup& operator=(const HostCleanup&) = delete;

  void domain(const std::string& name) { domains_.push_back(name); }
  void poolDir(const std::string& dir) { poolDirs_.push_back(dir); }
  void file(const std::string& path) { files_.push_back(path); }

 private:
  std::vector<std::string> domains_, poolDirs_, files_;
};

}  // namespace test
}  // namespace tarvolin
