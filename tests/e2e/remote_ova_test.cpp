// Exports as vSphere gives them, made by the tests from their own VM folders
// (tests/support/vms/make-ova.sh): an OVA read in place and an OVF folder, migrated and
// checked as a VM folder is; bootable guests and a real Debian guest booted to their lease;
// a package whose manifest does not match refused with nothing left. The tool runs as the
// operator of an ESXi-like host (tests/support/esx-host.sh) only for the mount namespace
// that host's as-operator gives it, which shows what a run leaves there.
#include <fstream>
#include <iostream>

#include "e2e_case.hpp"
#include "guest_boot.hpp"
#include "remote_host.hpp"

namespace tarvolin {
namespace test {
namespace {

constexpr int kToolSec = 420;
constexpr int kLeaseSec = 30;

// The file holds `needle`: the byte right after its first occurrence becomes `to`.
void changeByteAfter(const std::string& path, const std::string& needle, char to) {
  const std::string data = readFile(path);
  const size_t at = data.find(needle);
  ASSERT_NE(at, std::string::npos) << needle << " not in " << path;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at + needle.size()));
  f.put(to);
  ASSERT_TRUE(f.good());
}

class E2eOva : public RemoteCase {};

// An OVF folder of a small two-disk VM: each disk converted as from the VM folder.
TEST_F(E2eOva, OvfFolderConverted) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", vm_ + ".vmdk"}, {"scsi0:1", vm_ + "_1.vmdk", VmdkLayout::kEsxiFlat}};
  VmFolder vm(tmp_.path() + "/vm", def);
  std::string ovf;
  ASSERT_NO_THROW(ovf = makeOva(vm.dir(), tmp_.path() + "/Exports of today", true));
  cleanup_.domain(vm_);
  const auto before = hashFiles(ovf);

  RunOptions options;
  options.timeoutSec = kToolSec;
  const RunResult r = host_->runTool({"--no-guest-check", "-p", ovf, "-o", outDir(), "-y"}, options);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  EXPECT_EQ(host_->leftBehind(), "");
  const DomainFacts d = parseDomain(domainXml(vm_));
  ASSERT_EQ(d.disks.size(), 2u);
  const char* devs[] = {"sda", "sdb"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(d.disks[i].source, outDir() + "/" + vm_ + "-" + devs[i] + ".qcow2");
    EXPECT_EQ(compareImages(vm.diskPath(i), "vmdk", d.disks[i].source, "qcow2"), "") << devs[i];
  }
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].mac, mac_);
  expectRecord({{"result", "success"}});
  EXPECT_EQ(hashFiles(ovf), before) << "the run changed the OVF folder";
}

struct Mismatch {
  const char* name;
  bool folder;  // an OVF folder, or an OVA
};

void PrintTo(const Mismatch& c, std::ostream* os) { *os << c.name; }

class E2eOvaManifest : public RemoteCase, public ::testing::WithParamInterface<Mismatch> {};

// One byte of the descriptor changed after the export (a line break made a blank, the XML
// as valid as before): the manifest check refuses the package before anything is converted.
TEST_P(E2eOvaManifest, MismatchRefused) {
  const Mismatch& c = GetParam();
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", vm_ + ".vmdk"}};
  VmFolder vm(tmp_.path() + "/vm", def);
  std::string package;
  ASSERT_NO_THROW(package = makeOva(vm.dir(), tmp_.path() + "/export", c.folder));
  std::string ovfName;
  if (c.folder) {
    for (const auto& e : std::filesystem::directory_iterator(package)) {
      if (e.path().extension() == ".ovf") ovfName = e.path().filename().string();
    }
    changeByteAfter(package + "/" + ovfName, "?>", ' ');
  } else {
    const std::string data = readFile(package);
    const size_t at = data.find(".ovf");
    ASSERT_NE(at, std::string::npos);
    ovfName = data.substr(0, at + 4);  // the first member's name, from the tar header
    changeByteAfter(package, "?>", ' ');
  }
  ASSERT_FALSE(HasFatalFailure());
  cleanup_.domain(vm_);
  auto hashes = [&] {
    return c.folder ? hashFiles(package)
                    : std::map<std::string, std::string>{{package, sha256File(package)}};
  };
  const auto before = hashes();

  const RunResult r = host_->runTool({"--no-guest-check", "-p", package, "-o", outDir(), "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  EXPECT_TRUE(hasFragment(r.err, ovfName + " does not match its ")) << r.err;
  EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
  expectNothingLeft(*host_, vm_, outDir());
  EXPECT_EQ(hashes(), before) << "the run changed the package";
}

INSTANTIATE_TEST_SUITE_P(Packages, E2eOvaManifest,
                         ::testing::Values(Mismatch{"Ova", false}, Mismatch{"OvfFolder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Boots vm_ to its marker; returns the console.
std::unique_ptr<GuestConsole> bootToMarker(const std::string& vm, const std::string& scratch,
                                           int bootSec) {
  auto console = std::make_unique<GuestConsole>(vm);
  const std::string error = console->start(scratch);
  EXPECT_EQ(error, "") << "step 'start the defined domain' failed";
  std::cout << "[ boot     ] " << vm << ": " << console->how() << std::endl;
  if (error.empty()) console->waitFor({kMarkerPrefix}, bootSec);
  return console;
}

class E2eRemoteBootOva : public RemoteCase {
 protected:
  // Migrates the OVA `ova` (-y, with `extra` arguments) and checks the run and the domain.
  void migrate(const std::string& ova, const std::vector<std::string>& extra) {
    cleanup_.domain(vm_);
    std::vector<std::string> args{"-p", ova, "-o", outDir(), "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.timeoutSec = kToolSec;
    const RunResult r = host_->runTool(args, options);
    ASSERT_FALSE(r.timedOut) << describe(r);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    out_ = r.out;
    EXPECT_EQ(host_->leftBehind(), "");
    const DomainFacts d = parseDomain(domainXml(vm_));
    ASSERT_EQ(d.disks.size(), 1u);
    ASSERT_EQ(d.nics.size(), 1u);
    EXPECT_EQ(d.nics[0].mac, mac_);
    expectRecord({{"result", "success"}});
  }
  std::string out_;
};

// A bootable BIOS guest's OVA (ustar): converted in place, the same disk, and it boots.
TEST_F(E2eRemoteBootOva, BootableGuestBoots) {
  const std::string vm = tmp_.path() + "/vm";
  ASSERT_NO_THROW(makeBootableFolder(vm, vm_, mac_, {}));
  std::string ova;
  ASSERT_NO_THROW(ova = makeOva(vm, tmp_.path() + "/export"));
  const std::string sum = sha256File(ova);
  migrate(ova, {"--no-guest-check"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(compareImages(vm + "/" + vm_ + ".vmdk", "vmdk", outDir() + "/" + vm_ + ".qcow2", "qcow2"),
            "");
  EXPECT_EQ(sha256File(ova), sum) << "the run changed the OVA";
  auto console = bootToMarker(vm_, tmp_.path(), 240);
  const BootMarker m = findMarker(console->text());
  ASSERT_TRUE(m.seen) << consoleTail(console->text());
  EXPECT_EQ(m.root, "/dev/sda1");
  const std::string leases = waitForLease(mac_, m.ip, kLeaseSec);
  EXPECT_NE(leases.find(" " + m.ip + "/"), std::string::npos) << leases;
  std::cout << "[ boot     ] " << vm_ << ": root=" << m.root << " nic=" << m.nic << " ip=" << m.ip
            << std::endl;
}

// A real Debian guest's OVA (pax headers), its guest check read from inside the archive
// and its NIC name kept (the export carries the NIC's PCI slot as vSphere's does): it boots
// to its login prompt with a lease on ens33.
TEST_F(E2eRemoteBootOva, DebianGuestKeepsEns33) {
  const std::string vm = tmp_.path() + "/vm";
  ASSERT_NO_THROW(makeDebianFolder(vm, vm_, mac_, {}));
  std::string ova;
  ASSERT_NO_THROW(ova = makeOva(vm, tmp_.path() + "/export", false, true));
  std::filesystem::remove_all(vm);  // the OVA alone from here on
  migrate(ova, {"--keep-nic-names"});
  if (HasFatalFailure()) return;
  expectLines(out_, {"  NIC names: wrote /etc/systemd/network/10-tarvolin-v2v-ens33.link (ens33 for " +
                     mac_ + ")."});
  auto console = bootToMarker(vm_, tmp_.path(), 420);
  const BootMarker m = findMarker(console->text());
  ASSERT_TRUE(m.seen) << consoleTail(console->text());
  EXPECT_EQ(m.nic, "ens33") << "ifaces=" << markerIfaces(console->text());
  EXPECT_NE(m.ip, "none");
  EXPECT_EQ(console->waitFor({" login: "}, 60, false), 0) << consoleTail(console->text());
  printBootLines(vm_, console->text());
  const std::string leases = waitForLease(mac_, m.ip, kLeaseSec);
  EXPECT_NE(leases.find(" " + m.ip + "/"), std::string::npos) << leases;
  std::cout << "[ lease    ] " << vm_ << ": " << leases << std::flush;
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
