// Boots what the tool defined, as an operator checks it: start the domain, watch its serial
// console, look up its DHCP lease. Also builds the bootable VM folders the boot cases use.
#pragma once

#include <string>
#include <vector>

namespace tarvolin {
namespace test {

// Options of tests/support/vms/make-bootable-vm.sh.
struct BootableDef {
  std::string firmware = "bios";  // "bios" or "efi"
  std::string guestOs = "debian12-64";
  int disks = 1;
  int rootDisk = 1;  // 1-based
  std::string subformat = "monolithicSparse";
  std::string efiLoader = "shim";  // with efi: "shim" (shim and GRUB) or "grub" (GRUB alone)
};

// Runs the builder into `dir` (replaced), with the cache the e2e_boot_assets fixture fills.
// Throws std::runtime_error with the builder's output when it fails.
void makeBootableFolder(const std::string& dir, const std::string& name, const std::string& mac,
                        const BootableDef& def);

// Options of tests/support/vms/make-debian-vm.sh: a real Debian 12 guest.
struct DebianDef {
  std::string firmware = "bios";      // "bios" or "efi"
  std::string net = "ifupdown";       // "ifupdown" or "netplan"
  std::string nicName = "ens33";      // the name its configuration uses
  std::string product = "workstation";  // "workstation" or "esxi"
  std::string slot = "33";            // ethernet0.pciSlotNumber
  // What keeps it from booting off VMware's hardware (--initramfs, --no-e1000, --data-by-id).
  std::string initramfs = "most";     // "most", "list" or "dracut": VMware's drivers alone
  bool noE1000 = false;               // the kernel's e1000 module removed
  bool dataById = false;              // /srv/data mounted by a VMware by-id name
};

// Runs that builder into `dir` (replaced), with the cache the e2e_debian_assets fixture
// fills. Throws std::runtime_error with the builder's output when it fails.
void makeDebianFolder(const std::string& dir, const std::string& name, const std::string& mac,
                      const DebianDef& def);

// Whether guests must run under TCG here: the test set-up found that KVM cannot run one and
// exported LIBGUESTFS_BACKEND_SETTINGS=force_tcg.
bool tcgOnly();
// The domain XML with only two changes: domain type 'qemu' instead of 'kvm', and no CPU
// element of mode host-passthrough (which needs KVM).
std::string tcgCopyXml(const std::string& xml);

// What the guest's init printed: "TARVOLIN-BOOT-OK root=... nic=... ip=...".
struct BootMarker {
  bool seen = false;
  std::string root, nic, ip;
};
BootMarker findMarker(const std::string& console);
extern const char* const kMarkerPrefix;
// The "ifaces=" field of a Debian guest's marker line: every NIC with its address.
std::string markerIfaces(const std::string& console);
// The last `n` bytes of a console, for failure messages.
std::string consoleTail(const std::string& console, size_t n = 6000);
// The lines of `text` that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);

// One start of a defined domain with its serial console open. The destructor destroys the
// domain when it still runs (its definition stays).
class GuestConsole {
 public:
  explicit GuestConsole(std::string domain) : domain_(std::move(domain)) {}
  ~GuestConsole();
  GuestConsole(const GuestConsole&) = delete;
  GuestConsole& operator=(const GuestConsole&) = delete;

  // Starts the domain as defined, or, when tcgOnly(), a live copy of it from tcgCopyXml
  // (`virsh create` of the same name and UUID: the persistent definition is untouched).
  // Then opens the serial pty of the live XML. Returns "" or what went wrong.
  std::string start(const std::string& scratchDir);
  // Reads the console until one of `needles` is in it on a complete line (or anywhere, without
  // `wholeLine`: a prompt ends in no line break), the console closes or timeoutSec passes.
  // Returns the index of the needle seen, or -1.
  int waitFor(const std::vector<std::string>& needles, int timeoutSec, bool wholeLine = true);
  // Polls `virsh domstate` until the domain is shut off or timeoutSec passes.
  bool waitShutOff(int timeoutSec);
  const std::string& text() const { return text_; }
  // How the domain was started, for the test output.
  const std::string& how() const { return how_; }

 private:
  std::string domain_;
  std::string how_;
  std::string text_;
  int fd_ = -1;
};

// `virsh domstate` of the domain, trimmed ("running", "shut off", ...).
std::string domainState(const std::string& name);
// The lines of `virsh net-dhcp-leases default` that name `mac`.
std::string leasesOf(const std::string& mac);
// leasesOf(mac), polled until it shows `ip` or timeoutSec passes: dnsmasq hands the lease to
// libvirt only after the guest has its address.
std::string waitForLease(const std::string& mac, const std::string& ip, int timeoutSec);

}  // namespace test
}  // namespace tarvolin
