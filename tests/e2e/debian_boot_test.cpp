// Real Debian 12 guests, as VMware Workstation and ESXi hold them, migrated by the tool and
// booted through libvirt to their marker and login prompt: without --keep-nic-names a guest
// configured for its VMware NIC name gets no address; with it, that name and a lease come
// back. Without KVM a live TCG copy of the domain is started.
#include <iostream>

#include "e2e_case.hpp"
#include "guest_boot.hpp"
#include "host_state.hpp"

namespace tarvolin {
namespace test {
namespace {

// Bounds of each step on a slow two-core machine under TCG (here a Debian boot to its
// marker takes about 45 s; a control's marker does not wait for an address, as no NIC has
// the name its configuration uses). With the builder's 300 s their sum stays below the
// CTest time-out of 1200 s.
constexpr int kToolSec = 420;
constexpr int kBootSec = 420;
constexpr int kLoginSec = 60;
constexpr int kLeaseSec = 30;

struct DebianCase {
  const char* name;
  DebianDef guest;
  bool keepNames;
  const char* root;    // the device the root was mounted from
  const char* nic;     // the name the NIC has once booted; "" for any name but the VMware one
  bool lease;          // the NIC gets an address and a lease on its source MAC
  const char* linkFor;  // the NIC name the tool writes a .link file for; "" for none
};

void PrintTo(const DebianCase& c, std::ostream* os) { *os << c.name; }

class E2eDebian : public E2eCase, public ::testing::WithParamInterface<DebianCase> {
 protected:
  void makeGuest(const DebianDef& guest) {
    ASSERT_NO_THROW(makeDebianFolder(srcDir(), vm_, mac_, guest));
    cleanup_.domain(vm_);
  }
};

TEST_P(E2eDebian, MigratedGuestKeepsItsNetwork) {
  const DebianCase& c = GetParam();
  makeGuest(c.guest);
  if (HasFatalFailure()) return;

  std::vector<std::string> args{"-p", srcDir(), "-o", outDir(), "-y"};
  if (c.keepNames) args.push_back("--keep-nic-names");
  // The controls show the names lost; the guest check would only add a launch to them.
  if (!c.keepNames) args.push_back("--no-guest-check");
  RunOptions options;
  options.timeoutSec = kToolSec;
  const RunResult r = runTool(args, options);
  ASSERT_FALSE(r.timedOut) << "step 'tarvolin-v2v -y' did not end within " << kToolSec << " s\n"
                           << describe(r);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const std::vector<std::string> written = linesWith(r.out, "  NIC names: ");
  for (const std::string& line : written) std::cout << "[ tool     ] " << vm_ << ":" << line << "\n";
  if (*c.linkFor != '\0') {
    const std::string path = std::string("/etc/systemd/network/10-tarvolin-v2v-") + c.linkFor + ".link";
    expectLines(r.out, {"  NIC names: wrote " + path + " (" + c.linkFor + " for " + mac_ + ")."});
  } else {
    EXPECT_TRUE(linesWith(r.out, "  NIC names: wrote ").empty()) << r.out;
  }
  if (c.keepNames && *c.linkFor == '\0') {
    expectLines(r.out, {"  NIC names: the guest's network configuration uses none of ens" +
                        c.guest.slot + "; nothing to keep."});
  }

  auto console = std::make_unique<GuestConsole>(vm_);
  const std::string error = console->start(tmp_.path());
  ASSERT_EQ(error, "") << "step 'start the defined domain' failed";
  std::cout << "[ boot     ] " << vm_ << ": " << console->how() << std::endl;
  console->waitFor({kMarkerPrefix}, kBootSec);
  const BootMarker m = findMarker(console->text());
  ASSERT_TRUE(m.seen) << "step 'boot to the guest's marker' did not end within " << kBootSec
                      << " s\n--- serial console ---\n"
                      << consoleTail(console->text());
  const std::string ifaces = markerIfaces(console->text());
  std::cout << "[ boot     ] " << vm_ << ": root=" << m.root << " ifaces=" << ifaces << std::endl;
  EXPECT_EQ(m.root, c.root);
  if (*c.nic != '\0') {
    EXPECT_EQ(m.nic, c.nic) << "ifaces=" << ifaces;
  } else {
    EXPECT_NE(m.nic, c.guest.nicName) << "the NIC kept its VMware name without the option";
  }
  const bool booted = console->waitFor({" login: "}, kLoginSec, false) == 0;
  EXPECT_TRUE(booted) << "step 'login prompt on the serial console' did not end within "
                      << kLoginSec << " s\n"
                      << consoleTail(console->text());
  if (c.lease) {
    EXPECT_NE(m.ip, "none") << "no address on " << m.nic << ": ifaces=" << ifaces;
    const std::string leases = waitForLease(mac_, m.ip, kLeaseSec);
    EXPECT_NE(leases.find(" " + m.ip + "/"), std::string::npos)
        << "virsh net-dhcp-leases default has no lease of " << m.ip << " for " << mac_ << ":\n"
        << leases;
    std::cout << "[ lease    ] " << vm_ << ": " << leases << std::flush;
  } else {
    // The control: the configuration names an interface the guest no longer has.
    EXPECT_EQ(m.ip, "none") << "ifaces=" << ifaces;
    EXPECT_EQ(leasesOf(mac_), "") << "the guest got a lease without its old NIC name";
    std::cout << "[ lease    ] " << vm_ << ": none for " << mac_ << std::endl;
  }
}

// clang-format off
const DebianCase kCases[] = {
    // name, guest {firmware, net, NIC name in the configuration, product, slot},
    // --keep-nic-names, root, NIC name after boot, lease, .link written for
    {"WorkstationBiosControl", {"bios", "ifupdown", "ens33", "workstation", "33"}, false,
     "/dev/sda1", "", false, ""},
    {"WorkstationBiosKeepsEns33", {"bios", "ifupdown", "ens33", "workstation", "33"}, true,
     "/dev/sda1", "ens33", true, "ens33"},
    {"EsxiUefiControl", {"efi", "ifupdown", "ens160", "esxi", "160"}, false,
     "/dev/sda2", "", false, ""},
    {"EsxiUefiKeepsEns160", {"efi", "ifupdown", "ens160", "esxi", "160"}, true,
     "/dev/sda2", "ens160", true, "ens160"},
    // net.ifnames=0: the configuration's eth0 needs nothing, and the tool writes nothing.
    {"Eth0NeedsNothing", {"bios", "ifupdown", "eth0", "workstation", "33"}, true,
     "/dev/sda1", "eth0", true, ""},
    {"NetplanNetworkdKeepsEns192", {"bios", "netplan", "ens192", "esxi", "192"}, true,
     "/dev/sda1", "ens192", true, "ens192"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Guests, E2eDebian, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class E2eDebianDryRun : public E2eDebian {};

// The dry run reads the source read-only, names the file a real run would write, and the
// source folder stays byte for byte as it was.
TEST_F(E2eDebianDryRun, NamesTheLinkFilesAndChangesNothing) {
  makeGuest({"bios", "ifupdown", "ens33", "workstation", "33"});
  if (HasFatalFailure()) return;
  const auto before = hashFiles(srcDir(), {});
  RunOptions options;
  options.timeoutSec = kToolSec;
  const RunResult r = runTool({"-p", srcDir(), "-o", outDir(), "-d", "--keep-nic-names"}, options);
  ASSERT_FALSE(r.timedOut) << describe(r);
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  expectLines(r.out,
              {"NIC names would be kept (--keep-nic-names); files written into the guest:",
               "  /etc/systemd/network/10-tarvolin-v2v-ens33.link  (ens33 for " + mac_ + ")",
               "(Dry run. No changes made. A real run would proceed.)"});
  for (const std::string& line : linesWith(r.out, "10-tarvolin-v2v-")) {
    std::cout << "[ dry run  ] " << vm_ << ":" << line << "\n";
  }
  EXPECT_EQ(hashFiles(srcDir(), {}), before) << "the dry run changed the source folder";
  EXPECT_FALSE(domainExists(vm_));
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
