/*
 * Runs guests under libvirt through the virsh command and reads what they print. Shell scripts
 * build the VM folders; GuestConsole starts a domain, finds its serial pty in the live XML and
 * gathers the output in one growing text. findMarker and markerIfaces then pick fields out of that
 * text, so a caller first starts the domain, then waits for a needle, then parses. Waits here are
 * polling loops against a monotonic deadline, and the DHCP lease lookup works apart from the
 * console, by MAC.
 */
#include "guest_boot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>


#include "host_state.hpp"
#include "util/std_regex.hpp"
#include "support/test_support.hpp"
#include "test_paths.hpp"
#include "tool_run.hpp"

namespace tarvolin {
namespace test {

const char* const kMarkerPrefix = "TARVOLIN-BOOT-OK ";

namespace {

// Taken from the steady clock, so a change of the wall clock during a test cannot stretch or cut a
// deadline. Only differences between two values mean anything.
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

RunResult virsh(std::vector<std::string> args, int timeoutSec = 120) {
  args.insert(args.begin(), "virsh");
  RunOptions options;
  options.timeoutSec = timeoutSec;
  return runProgram(args, options);
}

// The casts to unsigned char matter: std::isspace is undefined for a negative char, which a byte
// above 127 can be.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// The CPUs this test may run on, as a cpuset list ("2-14"); "" when it may use all of them.
std::string ownCpuList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // An affinity mask as large as the online CPU count means no restriction, so there is nothing to
  // pass on to the guest.
  if (CPU_COUNT(&set) >= online) return "";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // Extends the run as far as neighbouring CPUs are set, then jumps the outer loop past it. CPUs
    // 2, 3, 4 and 7 give "2-4,7".
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    if (last > cpu) list += "-" + std::to_string(last);
    cpu = last;
  }
  return list;
}

}  // namespace

namespace {

// Runs tests/support/vms/`script` with `args` (a warm cache makes it seconds); throws on failure.
void runFolderBuilder(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", std::string(kSourceDir) + "/tests/support/vms/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeoutSec = 300;
  // A timeout also has to surface as a nonzero exit code to be reported here; timedOut only picks
  // the wording.
  RunResult r = runProgram(argv, options);
  if (r.exitCode != 0) {
    throw std::runtime_error("step '" + script + "' " +
                             (r.timedOut ? "did not end within 300 s" : "failed") + ":\n" +
                             describe(r));
  }
}

}  // namespace

void makeBootableFolder(const std::string& dir, const std::string& name, const std::string& mac,
                        const BootableDef& def) {
  runFolderBuilder("make-bootable-vm.sh", {"--cache",     TARVOLIN_E2E_BOOT_CACHE,
                                           "--firmware",  def.firmware,
                                           "--guest-os",  def.guestOs,
                                           "--disks",     std::to_string(def.disks),
                                           "--root-disk", std::to_string(def.rootDisk),
                                           "--subformat", def.subformat,
                                           "--efi-loader", def.efiLoader,
                                           "--mac",       mac,
                                           "--memory",    "384",
                                           dir,           name});
}

// The debootstrap is the fixture's; a variant takes seconds.
void makeDebianFolder(const std::string& dir, const std::string& name, const std::string& mac,
                      const DebianDef& def) {
  std::vector<std::string> args{"--cache",    TARVOLIN_E2E_DEBIAN_CACHE,
                                "--firmware", def.firmware,
                                "--net",      def.net,
                                "--nic-name", def.nicName,
                                "--product",  def.product,
                                "--slot",     def.slot,
                                "--mac",      mac,
                                "--initramfs", def.initramfs};
  // These two are bare switches without a value, so they are passed only when set. The folder and
  // the VM name are positional and go last.
  if (def.noE1000) args.push_back("--no-e1000");
  if (def.dataById) args.push_back("--data-by-id");
  args.insert(args.end(), {dir, name});
  runFolderBuilder("make-debian-vm.sh", args);
}

bool tcgOnly() {
  const char* settings = std::getenv("LIBGUESTFS_BACKEND_SETTINGS");
  // A substring search, because the variable can hold several settings separated by colons.
  return settings != nullptr && std::string(settings).find("force_tcg") != std::string::npos;
}

std::string tcgCopyXml(const std::string& xml) {
  // The \1 makes the closing quote match the opening one. The match ends at that quote, so further
  // attributes of the element stay as they are.
  std::string out =
      std::regex_replace(xml, std::regex("<domain type=(['\"])kvm\\1"), "<domain type='qemu'",
                         std::regex_constants::format_first_only);
  // Either <cpu mode='host-passthrough' .../> or the same element with children.
  out = std::regex_replace(
      out, std::regex("[ \\t]*<cpu [^>]*mode=(['\"])host-passthrough\\1[^>]*/>\\n?"), "");
  // The self-closing form has to be gone by now: this pattern would match it as an opening tag too
  // and delete everything up to a later </cpu>. The lazy [\s\S]*? crosses line breaks and stops at
  // the first </cpu>.
  out = std::regex_replace(
      out, std::regex("[ \\t]*<cpu [^>]*mode=(['\"])host-passthrough\\1[^>]*>[\\s\\S]*?</cpu>\\n?"),
      "");
  return out;
}

BootMarker findMarker(const std::string& console) {
  BootMarker m;
  std::smatch match;
  // The three fields must follow the prefix in this order. \S+ ends at whitespace, so a carriage
  // return before the line break stays out of ip, but a line read only halfway would give a
  // cut-off value.
  static const std::regex kLine(std::string(kMarkerPrefix) + "root=(\\S+) nic=(\\S+) ip=(\\S+)");
  if (std::regex_search(console, match, kLine)) {
    m.seen = true;
    m.root = match[1];
    m.nic = match[2];
    m.ip = match[3];
  }
  return m;
}

std::string markerIfaces(const std::string& console) {
  std::smatch m;
  static const std::regex kIfaces(std::string(kMarkerPrefix) + "[^\\n]* ifaces=(\\S+)");
  return std::regex_search(console, m, kIfaces) ? m[1].str() : "";
}

std::string consoleTail(const std::string& console, size_t n) {
  // A shortened text is n bytes plus the three dots that show the cut.
  return console.size() <= n ? console : "..." + console.substr(console.size() - n);
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(text)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

GuestConsole::~GuestConsole() {
  if (fd_ >= 0) close(fd_);
  // how_ is set only once virsh has started the domain, so a failed start destroys nothing, while
  // a start that fails later, at the pty, is still cleaned up.
  if (!how_.empty() && domainState(domain_) != "shut off") virsh({"destroy", domain_});
}

std::string GuestConsole::start(const std::string& scratchDir) {
  if (tcgOnly()) {
    const std::string xml = domainXml(domain_);
    if (xml.empty()) return "no domain " + domain_;
    const std::string copy = scratchDir + "/" + domain_ + "-tcg.xml";
    writeFile(copy, tcgCopyXml(xml));
    RunResult r = virsh({"create", copy});
    if (r.exitCode != 0) return "virsh create of the TCG copy failed:\n" + describe(r);
    how_ =
        "KVM cannot run guests here (LIBGUESTFS_BACKEND_SETTINGS=force_tcg): started a live "
        "copy with domain type 'qemu' and without the host-passthrough CPU (virsh create)";
  } else {
    RunResult r = virsh({"start", domain_});
    if (r.exitCode != 0) return "virsh start failed:\n" + describe(r);
    how_ = "started as defined (virsh start)";
  }
  // A test pinned to some CPUs (taskset) keeps its guest there too: libvirtd starts qemu
  // with its own affinity.
  const std::string cpus = ownCpuList();
  if (!cpus.empty()) {
    virsh({"emulatorpin", domain_, cpus, "--live"});
    const int vcpus = parseDomain(domainXml(domain_)).vcpus;
    for (int i = 0; i < vcpus; ++i) virsh({"vcpupin", domain_, std::to_string(i), cpus, "--live"});
    how_ += "; pinned to CPUs " + cpus + " like the test";
  }
  static const std::regex kPty("<serial type=['\"]pty['\"]>\\s*<source path=['\"]([^'\"]+)['\"]");
  std::smatch match;
  // Read again after the start, because libvirt assigns the pty path only when the domain runs.
  const std::string live = domainXml(domain_);
  if (!std::regex_search(live, match, kPty)) return "no serial pty in the live XML:\n" + live;
  // O_NOCTTY keeps the guest's pty from becoming the test's controlling terminal, O_NONBLOCK keeps
  // read() from hanging past the deadline, and O_CLOEXEC keeps the descriptor out of programs run
  // later.
  fd_ = open(match[1].str().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return "cannot open the serial pty " + match[1].str();
  // Raw, so that nothing the guest prints is echoed back to it as input.
  termios tio{};
  if (tcgetattr(fd_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  return "";
}

// Searches all text gathered so far before it looks at the clock or the descriptor. Output from an
// earlier call therefore counts again, even with a timeout of 0 or a closed console. If several
// needles are present, the lowest index wins, not the one printed first.
int GuestConsole::waitFor(const std::vector<std::string>& needles, int timeoutSec,
                          bool wholeLine) {
  const long long deadline = nowMs() + timeoutSec * 1000LL;
  for (;;) {
    // A needle counts once its line is complete: the marker's fields follow it.
    for (size_t i = 0; i < needles.size(); ++i) {
      size_t at = text_.find(needles[i]);
      if (at != std::string::npos && (!wholeLine || text_.find('\n', at) != std::string::npos)) {
        return static_cast<int>(i);
      }
    }
    const long long left = deadline - nowMs();
    if (left <= 0 || fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    // Waits at most one second at a time; a timeout or an interrupted poll goes back to the
    // deadline check.
    if (poll(&p, 1, static_cast<int>(std::min(left, 1000LL))) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      text_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fd_);  // qemu has gone: EIO on the pty
      // The next pass searches the text one last time and then returns -1.
      fd_ = -1;
    }
  }
}

bool GuestConsole::waitShutOff(int timeoutSec) {
  const long long deadline = nowMs() + timeoutSec * 1000LL;
  while (nowMs() < deadline) {
    if (domainState(domain_) == "shut off") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // One last look, for a domain that went down during the final sleep. A failing virsh yields "",
  // which does not count as shut off.
  return domainState(domain_) == "shut off";
}

std::string domainState(const std::string& name) {
  RunResult r = virsh({"domstate", name});
  return r.exitCode == 0 ? trim(r.out) : "";
}

std::string leasesOf(const std::string& mac) {
  std::string out;
  for (const auto& line : splitLines(virsh({"net-dhcp-leases", "default", "--mac", mac}).out)) {
    // Drops the table's heading lines. The comparison is case-sensitive, so mac must be spelled as
    // virsh prints it.
    if (line.find(mac) != std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace test
}  // namespace tarvolin

namespace tarvolin {
namespace test {

std::string waitForLease(const std::string& mac, const std::string& ip, int timeoutSec) {
  const long long deadline = nowMs() + timeoutSec * 1000LL;
  for (;;) {
    std::string leases = leasesOf(mac);
    // The space before and the slash after make the address match whole: one ending in .1 is not
    // found in one ending in .12. On timeout the last lease lines come back as they are, so the
    // caller has to check them for the address.
    if (leases.find(" " + ip + "/") != std::string::npos || nowMs() >= deadline) return leases;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace test
}  // namespace tarvolin
