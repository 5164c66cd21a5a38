// Real Debian 12 guests that boot on VMware's hardware and not on the SATA disk and e1000
// NIC of a migrated VM: an initramfs with VMware's storage drivers alone (initramfs-tools
// or dracut), a data partition mounted by a VMware by-id name, a kernel without e1000. The
// dry run names the fault and changes nothing; a control migrated without the check stops
// where the guest would; --fix-guest (or, for the NIC, nothing at all) brings it to its
// marker with a lease.
#include <chrono>
#include <iostream>

#include "e2e_case.hpp"
#include "guest_boot.hpp"
#include "host_state.hpp"

namespace tarvolin {
namespace test {
namespace {

// Bounds of each step on a slow two-core machine under TCG: a fixing run rebuilds the
// initramfs inside the libguestfs appliance; a Debian boot to its marker or its fault takes
// 60-90 s. With the builder's 300 s the sum of a case's bounds stays below the CTest
// time-out of 1200 s.
constexpr int kDryRunSec = 240;
constexpr int kToolSec = 300;
constexpr int kFixSec = 600;
constexpr int kBootSec = 240;
constexpr int kLeaseSec = 30;

// The data partition's name on VMware (tests/support/vms/make-debian-vm.sh --data-by-id).
const char* const kByIdData = "/dev/disk/by-id/scsi-36000c29d3a5b7c9e1f2a4b6c8d0e2f4a-part2";

struct FaultCase {
  const char* name;
  DebianDef guest;
  // Parts of the one blocker line the dry run prints, in order on that line.
  std::vector<std::string> blocker;
  // What --fix-guest would change: parts of one line of the dry run's readiness section.
  std::vector<std::string> wouldChange;
  // Console lines that show the control's fault; watching stops at the first.
  std::vector<std::string> fault;
  // Parts of the one "What we changed" line of the fixing run.
  std::vector<std::string> changed;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

DebianDef faulty(const std::string& initramfs, bool dataById) {
  DebianDef d;
  d.initramfs = initramfs;
  d.dataById = dataById;
  return d;
}

// clang-format off
const FaultCase kFaults[] = {
    {"InitramfsToolsWithoutSata", faulty("list", false),
     {"  - The guest's initramfs /boot/initrd.img-", " has no driver for the sata disk bus (",
      "): the migrated VM will not find its root disk."},
     {"    - add ", " to the initramfs of kernel ", " (initramfs-tools)"},
     {"Dropping to a shell!"},
     {"  - Initramfs of kernel ", ": added ", " (initramfs-tools)."}},
    {"DracutWithoutSata", faulty("dracut", false),
     {"  - The guest's initramfs /boot/initrd.img-", " has no driver for the sata disk bus (",
      "): the migrated VM will not find its root disk."},
     {"    - add ", " to the initramfs of kernel ", " (dracut)"},
     {"Entering emergency mode", "dracut-initqueue: timeout"},
     {"  - Initramfs of kernel ", ": added ", " (dracut)."}},
    {"FstabByVmwareId", faulty("most", true),
     {std::string("  - /etc/fstab names ") + kByIdData + " for /srv/data, ",
      "a name bound to the VMware hardware that will not exist on the new one: the migrated VM "
      "will not boot (it stops in emergency mode)."},
     {std::string("    - /etc/fstab: ") + kByIdData + " -> UUID="},
     {"You are in emergency mode"},
     {std::string("  - /etc/fstab: ") + kByIdData + " -> UUID=",
      "(the old file is kept as /etc/fstab.tarvolin-v2v-orig)."}},
};
// clang-format on

// The lines of `text` that hold every part of `parts`, in that order.
std::vector<std::string> linesWithAll(const std::string& text,
                                      const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(text)) {
    size_t at = 0;
    bool all = true;
    for (const std::string& part : parts) {
      at = line.find(part, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += part.size();
    }
    if (all) out.push_back(line);
  }
  return out;
}

class E2eDebianFault : public E2eCase {
 protected:
  // Each case's wall time, for the timing table.
  void TearDown() override {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start_)
                       .count();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::cout << "[ time     ] " << info->test_suite_name() << "." << info->name() << ": " << s
              << " s" << std::endl;
  }

  void makeGuest(const DebianDef& guest) {
    ASSERT_NO_THROW(makeDebianFolder(srcDir(), vm_, mac_, guest));
    cleanup_.domain(vm_);
  }

  RunResult migrate(std::vector<std::string> extra, int timeoutSec) {
    std::vector<std::string> args{"-p", srcDir(), "-o", outDir(), "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.timeoutSec = timeoutSec;
    return runTool(args, options);
  }

  // Starts the defined domain and reads its console until one of `needles` (or the marker)
  // is on it; the console is left open for more.
  std::unique_ptr<GuestConsole> boot(const std::vector<std::string>& needles) {
    auto console = std::make_unique<GuestConsole>(vm_);
    const std::string error = console->start(tmp_.path());
    EXPECT_EQ(error, "") << "step 'start the defined domain' failed";
    if (!error.empty()) return nullptr;
    std::cout << "[ boot     ] " << vm_ << ": " << console->how() << std::endl;
    std::vector<std::string> all = needles;
    all.push_back(kMarkerPrefix);
    console->waitFor(all, kBootSec);
    return console;
  }

  // The marker is on the console, with an address on `nic` (any name when empty) that
  // libvirt's DHCP server leased to the source MAC.
  void expectMarkerAndLease(const GuestConsole& console, const std::string& root,
                            const std::string& nic) {
    const BootMarker m = findMarker(console.text());
    ASSERT_TRUE(m.seen) << "step 'boot to the guest's marker' did not end within " << kBootSec
                        << " s\n--- serial console ---\n"
                        << consoleTail(console.text());
    const std::string ifaces = markerIfaces(console.text());
    for (const std::string& line : linesWith(console.text(), kMarkerPrefix)) {
      std::cout << "[ console  ] " << vm_ << ": " << line << std::endl;
    }
    EXPECT_EQ(m.root, root);
    if (!nic.empty()) {
      EXPECT_EQ(m.nic, nic) << "ifaces=" << ifaces;
    }
    ASSERT_NE(m.ip, "none") << "no address on " << m.nic << ": ifaces=" << ifaces;
    const std::string leases = waitForLease(mac_, m.ip, kLeaseSec);
    EXPECT_NE(leases.find(" " + m.ip + "/"), std::string::npos)
        << "virsh net-dhcp-leases default has no lease of " << m.ip << " for " << mac_ << ":\n"
        << leases;
    std::cout << "[ lease    ] " << vm_ << ": " << leases << std::flush;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class E2eDebianFaultGuest : public E2eDebianFault,
                            public ::testing::WithParamInterface<FaultCase> {};

// One source folder for both runs: the dry run leaves it as it was.
TEST_P(E2eDebianFaultGuest, DryRunNamesItAndTheUncheckedGuestStopsThere) {
  const FaultCase& c = GetParam();
  makeGuest(c.guest);
  if (HasFatalFailure()) return;

  const auto before = hashFiles(srcDir(), {});
  RunOptions options;
  options.timeoutSec = kDryRunSec;
  const RunResult dry = runTool({"-p", srcDir(), "-o", outDir(), "-d"}, options);
  ASSERT_FALSE(dry.timedOut) << describe(dry);
  EXPECT_EQ(dry.exitCode, 1) << describe(dry);
  const std::vector<std::string> named = linesWithAll(dry.out, c.blocker);
  EXPECT_EQ(named.size(), 1u) << "the dry run does not name the fault once:\n" << dry.out;
  expectLines(dry.out, {"    Re-run with --fix-guest" + std::string(c.guest.dataById
                                                                  ? " to change it to UUID=, or "
                                                                    "use UUID= in the guest "
                                                                    "before migrating."
                                                                  : " to add the driver(s) to "
                                                                    "the converted disk's "
                                                                    "initramfs.")});
  EXPECT_EQ(linesWithAll(dry.out, c.wouldChange).size(), 1u)
      << "the dry run does not say what --fix-guest would change:\n"
      << dry.out;
  for (const std::string& line : named) std::cout << "[ dry run  ] " << vm_ << ":" << line << "\n";
  EXPECT_EQ(hashFiles(srcDir(), {}), before) << "the dry run changed the source folder";
  EXPECT_FALSE(domainExists(vm_));

  // The control: migrated as if nobody had looked.
  const RunResult r = migrate({"--no-guest-check"}, kToolSec);
  ASSERT_FALSE(r.timedOut) << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  auto console = boot(c.fault);
  if (console == nullptr) return;
  std::vector<std::string> seen;
  for (const std::string& needle : c.fault) {
    for (const std::string& line : linesWith(console->text(), needle)) seen.push_back(line);
  }
  for (const std::string& line : seen) std::cout << "[ console  ] " << vm_ << ": " << line << "\n";
  EXPECT_FALSE(seen.empty()) << "the control showed none of its fault lines within " << kBootSec
                             << " s\n--- serial console ---\n"
                             << consoleTail(console->text());
  EXPECT_FALSE(findMarker(console->text()).seen) << "the control booted";
}

TEST_P(E2eDebianFaultGuest, FixGuestBootsToItsMarkerWithALease) {
  const FaultCase& c = GetParam();
  makeGuest(c.guest);
  if (HasFatalFailure()) return;
  const RunResult r = migrate({"--fix-guest"}, kFixSec);
  ASSERT_FALSE(r.timedOut) << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const std::vector<std::string> changed = linesWithAll(r.out, c.changed);
  EXPECT_EQ(changed.size(), 1u) << r.out;
  for (const std::string& line : changed) std::cout << "[ tool     ] " << vm_ << ":" << line << "\n";
  // --fix-guest keeps the NIC names too.
  expectLines(r.out, {"  NIC names: wrote /etc/systemd/network/10-tarvolin-v2v-ens33.link (ens33 for " +
                      mac_ + ")."});
  auto console = boot(c.fault);
  if (console == nullptr) return;
  expectMarkerAndLease(*console, "/dev/sda1", "ens33");
}

INSTANTIATE_TEST_SUITE_P(Guests, E2eDebianFaultGuest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A kernel without e1000 (as RHEL 8's): the tool picks e1000e by itself and the guest gets
// its lease; the control, migrated without the check, gets e1000 and has no NIC at all.
struct NicCase {
  const char* name;
  bool check;
  const char* model;
};
void PrintTo(const NicCase& c, std::ostream* os) { *os << c.name; }

class E2eDebianFaultNic : public E2eDebianFault, public ::testing::WithParamInterface<NicCase> {};

TEST_P(E2eDebianFaultNic, KernelWithoutE1000) {
  const NicCase& c = GetParam();
  DebianDef guest;
  guest.nicName = "eth0";  // net.ifnames=0: the name does not depend on the model
  guest.noE1000 = true;
  makeGuest(guest);
  if (HasFatalFailure()) return;
  const RunResult r = migrate(c.check ? std::vector<std::string>{}
                                      : std::vector<std::string>{"--no-guest-check"},
                              kToolSec);
  ASSERT_FALSE(r.timedOut) << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const DomainFacts facts = parseDomain(domainXml(vm_));
  ASSERT_EQ(facts.nics.size(), 1u);
  EXPECT_EQ(facts.nics[0].model, c.model);
  if (c.check) {
    expectLines(r.out, {"  Guest kernel has no e1000 driver: the NIC model is e1000e.",
                        "  - Storage set to SATA and network to e1000e (the guest kernel has no "
                        "e1000 driver)."});
    expectRecord({{"hw", "sata+e1000e"}});
  }
  auto console = boot({});
  if (console == nullptr) return;
  if (c.check) {
    expectMarkerAndLease(*console, "/dev/sda1", "eth0");
    return;
  }
  const BootMarker m = findMarker(console->text());
  ASSERT_TRUE(m.seen) << consoleTail(console->text());
  for (const std::string& line : linesWith(console->text(), kMarkerPrefix)) {
    std::cout << "[ console  ] " << vm_ << ": " << line << std::endl;
  }
  EXPECT_EQ(m.nic, "none") << "the guest found a NIC without an e1000 driver";
  EXPECT_EQ(leasesOf(mac_), "");
}

INSTANTIATE_TEST_SUITE_P(Guests, E2eDebianFaultNic,
                         ::testing::Values(NicCase{"GetsE1000e", true, "e1000e"},
                                           NicCase{"UncheckedControlHasNoNic", false, "e1000"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tarvolin
