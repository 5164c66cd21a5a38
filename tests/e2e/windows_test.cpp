// Phony Windows guests (tests/support/vms/make-windows-vm.sh: NTFS, registry hives, no
// Windows code) through the built tool and the real guestfish, qemu-img, virt-install and
// libvirt; the domains are defined, never booted (no Windows can boot here). A dry run of
// each names what the guest lacks and changes nothing; a real run refuses a guest that
// would stop with INACCESSIBLE_BOOT_DEVICE, and --fix-guest changes the converted disk's
// SYSTEM hive, read back here off the converted image without an appliance.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "e2e_case.hpp"
#include "support/hive_fixture.hpp"
#include "windows_guest.hpp"

namespace tarvolin {
namespace test {
namespace {

// Bounds of each run on a slow two-core machine under TCG: a run launches at most one
// appliance for its check, four for the UEFI boot fix and one for --fix-guest.
constexpr int kDryRunSec = 240;
constexpr int kRunSec = 600;

const char* const kOrig = ".tarvolin-v2v-orig";  // the original hive kept beside the fixed one

class E2eWindows : public E2eCase {
 protected:
  void TearDown() override {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start_)
                       .count();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::cout << "[ time     ] " << info->test_suite_name() << "." << info->name() << ": " << s
              << " s" << std::endl;
  }

  // The folder of `variant`, its files hashed for expectSourceUnchanged().
  void makeGuest(const std::string& variant) {
    ASSERT_NO_THROW(makeWindowsFolder(srcDir(), vm_, mac_, variant));
    cleanup_.domain(vm_);
    cleanup_.file(image());
    before_ = hashFiles(srcDir(), {});
  }
  void expectSourceAsBuilt() {
    EXPECT_EQ(hashFiles(srcDir(), {}), before_) << "the run changed the source folder";
  }
  std::string image() { return outDir() + "/" + vm_ + ".qcow2"; }
  std::string reportPath() const { return tmp_.path() + "/report.json"; }

  RunResult run(const std::vector<std::string>& args, int timeoutSec) {
    RunOptions options;
    options.timeoutSec = timeoutSec;
    return runTool(args, options);
  }

  // Every fragment is in the console output (or the run log), wrapped lines joined.
  static void expectSays(const std::string& where, const std::string& text,
                         const std::vector<std::string>& fragments) {
    const std::string flat = flatText(text);
    for (const std::string& f : fragments) {
      EXPECT_NE(flat.find(f), std::string::npos) << where << " does not say: " << f << "\n" << text;
    }
  }

  // The report's guest member: Windows, the bus and NIC model, and whether a blocker that
  // --fix-guest does not change stands among its findings.
  void expectReportGuest(const std::string& bus, const std::string& nic, bool blocker) {
    const nlohmann::json doc = nlohmann::json::parse(readFile(reportPath()), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << readFile(reportPath());
    const nlohmann::json& g = doc["guest"];
    ASSERT_TRUE(g.is_object()) << doc.dump(2);
    EXPECT_NE(g.value("os", "").find("Windows"), std::string::npos) << g.dump(2);
    EXPECT_EQ(g.value("disk_bus", ""), bus) << g.dump(2);
    EXPECT_EQ(g.value("nic_model", ""), nic) << g.dump(2);
    bool sawBlocker = false;
    for (const auto& f : g["findings"]) {
      sawBlocker |= f.value("level", "") == "blocker" && !f.value("fixed", false);
    }
    EXPECT_EQ(sawBlocker, blocker) << g.dump(2);
  }

  // Nothing of the run is left on the host: no domain, no image, no pool at the output.
  void expectNothingLeft() {
    EXPECT_FALSE(domainExists(vm_));
    EXPECT_FALSE(fileExists(image()));
    EXPECT_TRUE(poolsAt(outDir()).empty());
  }

  std::map<std::string, std::string> before_;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---- dry runs ----

struct DryCase {
  const char* name;
  const char* variant;
  int exitCode;
  const char* result;  // the record's result=
  const char* bus;
  const char* nic;     // the NIC model the tool would define
  bool blocker;
  std::vector<std::string> says;     // fragments of the dry run's output
  std::vector<std::string> saysNot;  // fragments it must not have
};
void PrintTo(const DryCase& c, std::ostream* os) { *os << c.name; }

// The driver states of the fixtures' .reg files (tests/source/fixtures/windows/).
// clang-format off
const DryCase kDry[] = {
    {"Server2019OnLsiSas", "server2019", 1, "dry_run_failed", "sata", "e1000e", true,
     {"storahci in ControlSet001 (Start 3, StartOverride)",
      "storahci in ControlSet002 (Start 3, StartOverride)",
      "Windows will stop with INACCESSIBLE_BOOT_DEVICE", "Re-run with --fix-guest",
      "--fix-guest would change: - ControlSet001\\Services\\storahci: Start 3 -> 0",
      "ControlSet002\\Services\\storahci\\StartOverride: deleted",
      "NIC driver: e1000e: in-box (the guest's INF files name no VEN_8086&DEV_100E (e1000))",
      "VMware Tools are installed"},
     {}},
    {"Windows10OnSata", "win10", 0, "dry_run", "sata", "e1000", false,
     {"The adapter Ethernet0 {11111111-2222-4333-8444-555555555555} has a static address: "
      "192.168.10.20", "192.168.10.21", "gateway 192.168.10.1", "DNS 192.168.10.2",
      "Set the address again on the new adapter after the move",
      "Disk driver: sata: boot-start (storahci)", "NIC driver: e1000: in-box (VEN_8086&DEV_100E)"},
     {"INACCESSIBLE_BOOT_DEVICE", "Ethernet1", "--fix-guest would change"}},
    {"XpWithoutIdeEntries", "xp", 1, "dry_run_failed", "ide", "rtl8139", true,
     {"the CriticalDeviceDatabase lacks QEMU's IDE controller (ControlSet001: "
      "pci#ven_8086&dev_7010", "ControlSet002: pci#ven_8086&dev_7010",
      "Windows will stop with INACCESSIBLE_BOOT_DEVICE", "Re-run with --fix-guest",
      "ControlSet001\\Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7010: added (Service "
      "intelide)", "NIC driver: rtl8139"},
     {}},
    {"Windows7IdeNotBootStart", "win7", 1, "dry_run_failed", "ide", "e1000", true,
     {"intelide in ControlSet001 (Start 3)", "atapi in ControlSet001 (Start 3)",
      "intelide in ControlSet002 (Start 3)", "atapi in ControlSet002 (Start 3)",
      "Windows will stop with INACCESSIBLE_BOOT_DEVICE", "Re-run with --fix-guest",
      "Control sets: ControlSet001, ControlSet002 (current)"},
     {}},
    {"Hibernated", "win7-hibernated", 1, "dry_run_failed", "ide", "e1000", true,
     {"[warning] The NTFS volume(s) /dev/sda1 are hibernated or were left by Fast Startup "
      "(hiberfil.sys is on the system volume)", "intelide in ControlSet002 (Start 3)"},
     {}},
};
// clang-format on

class E2eWindowsDry : public E2eWindows, public ::testing::WithParamInterface<DryCase> {};

TEST_P(E2eWindowsDry, NamesWhatTheGuestLacksAndChangesNothing) {
  const DryCase& c = GetParam();
  makeGuest(c.variant);
  if (HasFatalFailure()) return;
  const std::vector<std::string> args{"-p", srcDir(), "-o", outDir(), "-d", "--report",
                                      reportPath()};
  const RunResult r = run(args, kDryRunSec);
  ASSERT_FALSE(r.timedOut) << describe(r);
  EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
  const std::string all = r.out + r.err;
  expectSays("the dry run", all, c.says);
  expectSays("the dry run", all, {"Guest readiness"});
  for (const std::string& f : c.saysNot) {
    EXPECT_EQ(flatText(all).find(f), std::string::npos) << "the dry run says: " << f << "\n" << all;
  }
  for (const std::string& line : splitLines(all)) {
    if (line.find("Guest") != std::string::npos || line.find("INACCESSIBLE") != std::string::npos) {
      std::cout << "[ dry run  ] " << c.name << ": " << line << "\n";
    }
  }
  expectRunLog(args, true, {});
  expectSays("the run log", readFile(runLogPath(vm_)), {c.says.front()});
  expectRecord({{"result", c.result}, {"stage", ""}});
  expectReportGuest(c.bus, c.nic, c.blocker);
  expectSourceAsBuilt();
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Guests, E2eWindowsDry, ::testing::ValuesIn(kDry),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- real runs ----

// A value of the converted image's SYSTEM hive, or of the original kept beside it.
struct HiveValue {
  bool orig;
  std::string key;
  std::string value;  // "": the key's existence alone
  std::string expected;  // hivexget's output without its line feed; "-": absent
};

struct RealCase {
  const char* name;
  const char* variant;
  std::vector<std::string> extra;  // options besides -p, -o, -y
  int exitCode;
  const char* result;
  const char* stage;  // "" for none
  bool defined;       // a domain and an image come out
  const char* bus;    // the domain's disk bus
  const char* nic;    // the domain's NIC model
  std::vector<std::string> says;
  const char* hive;  // the SYSTEM hive on the NTFS volume, as the guest spells it
  std::vector<HiveValue> values;
  bool imageAsSource;  // the converted disk holds what the source did (nothing written)
};
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

std::vector<HiveValue> bootStartIn(const std::vector<std::string>& sets,
                                   const std::vector<std::string>& drivers, bool overrideGone) {
  std::vector<HiveValue> v;
  for (const std::string& set : sets) {
    for (const std::string& d : drivers) {
      const std::string key = set + "\\Services\\" + d;
      v.push_back({false, key, "Start", "0"});
      v.push_back({true, key, "Start", "3"});
      if (overrideGone) {
        v.push_back({false, key + "\\StartOverride", "", "-"});
        v.push_back({true, key + "\\StartOverride", "0", "3"});
      }
    }
  }
  return v;
}

std::vector<HiveValue> ideDatabaseIn(const std::vector<std::string>& sets) {
  std::vector<HiveValue> v;
  for (const std::string& set : sets) {
    const std::string db = set + "\\Control\\CriticalDeviceDatabase\\";
    v.push_back({false, db + "pci#ven_8086&dev_7010", "Service", "intelide"});
    v.push_back({false, db + "primary_ide_channel", "Service", "atapi"});
    v.push_back({true, db + "pci#ven_8086&dev_7010", "", "-"});
    // What was there stays.
    v.push_back({false, db + "pci#ven_1000&dev_0030", "Service", "symmpi"});
  }
  return v;
}

const std::vector<std::string> kBothSets{"ControlSet001", "ControlSet002"};
const char* const kSystem = "Windows/System32/config/SYSTEM";

// clang-format off
const RealCase kReal[] = {
    {"Server2019RefusedWithoutFix", "server2019", {}, 2, "boot_not_guaranteed", "", false, "", "",
     {"ERROR: The guest's sata disk driver is not boot-start",
      "Windows will stop with INACCESSIBLE_BOOT_DEVICE"}, kSystem, {}, false},
    {"Server2019FixedInBothControlSets", "server2019", {"--fix-guest"}, 0, "success", "", true,
     "sata", "e1000e",
     {"Guest: ControlSet001\\Services\\storahci: Start 3 -> 0 (the old hive is kept as "
      "/Windows/System32/config/SYSTEM.tarvolin-v2v-orig).",
      "Undo: set Start back to 3, or move /Windows/System32/config/SYSTEM.tarvolin-v2v-orig back",
      "ControlSet002\\Services\\storahci\\StartOverride: deleted",
      "Storage/Net : sata / e1000e"}, kSystem, bootStartIn(kBothSets, {"storahci"}, true), false},
    {"Windows10AsToday", "win10", {}, 0, "success", "", true, "sata", "e1000",
     {"192.168.10.20"}, kSystem, {{false, "ControlSet001\\Services\\storahci", "Start", "0"}},
     true},
    {"XpIdeEntriesAdded", "xp", {"--fix-guest"}, 0, "success", "", true, "ide", "rtl8139",
     {"ControlSet002\\Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7010: added (Service "
      "intelide)", "Undo: delete the key ControlSet002\\Control\\CriticalDeviceDatabase"},
     "WINDOWS/system32/config/system", ideDatabaseIn(kBothSets), false},
    {"Windows7IdeDriversBootStart", "win7", {"--fix-guest"}, 0, "success", "", true, "ide", "e1000",
     {"ControlSet002\\Services\\atapi: Start 3 -> 0 (the old hive is kept as"}, kSystem,
     bootStartIn(kBothSets, {"intelide", "atapi"}, false), false},
    {"HibernatedFixRefused", "win7-hibernated", {"--fix-guest"}, 2, "boot_not_guaranteed", "", false, "", "",
     {"ERROR: The NTFS volume(s) /dev/sda1 are hibernated or were left by Fast Startup",
      "--fix-guest refuses to change such a volume"}, kSystem, {}, false},
};
// clang-format on

class E2eWindowsReal : public E2eWindows, public ::testing::WithParamInterface<RealCase> {};

TEST_P(E2eWindowsReal, DefinedOrRefused) {
  const RealCase& c = GetParam();
  makeGuest(c.variant);
  if (HasFatalFailure()) return;
  std::vector<std::string> args{"-p", srcDir(), "-o", outDir(), "-y", "--report", reportPath()};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const RunResult r = run(args, kRunSec);
  ASSERT_FALSE(r.timedOut) << describe(r);
  EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
  expectSays("the run", r.out + r.err, c.says);
  for (const std::string& line : splitLines(r.out + r.err)) {
    if (line.find("ERROR") != std::string::npos || line.find("Guest") != std::string::npos ||
        line.find("hive") != std::string::npos) {
      std::cout << "[ run      ] " << c.name << ": " << line << "\n";
    }
  }
  expectRunLog(args, false, {});
  expectRecord({{"result", c.result}, {"stage", c.stage}});
  expectSourceAsBuilt();
  if (!c.defined) {
    expectNothingLeft();
    return;
  }
  expectReportGuest(c.bus, c.nic, false);
  const DomainFacts d = parseDomain(domainXml(vm_));
  ASSERT_EQ(d.disks.size(), 1u) << domainXml(vm_);
  EXPECT_EQ(d.disks[0].source, image());
  EXPECT_EQ(d.disks[0].bus, c.bus);
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].model, c.nic);
  EXPECT_EQ(d.nics[0].mac, mac_);
  expectRecord({{"hw", std::string(c.bus) + "+" + c.nic}});
  const std::string source = srcDir() + "/" + vm_ + ".vmdk";
  if (c.imageAsSource) {
    EXPECT_EQ(compareImages(source, "vmdk", image(), "qcow2"), "");
  }
  if (c.values.empty()) return;

  // The fixed hive and the original kept beside it, off the converted image.
  const std::string fixed = c.hive;
  const std::string orig = fixed + kOrig;
  const std::string hives = tmp_.path() + "/hives";
  std::filesystem::create_directories(hives);
  std::map<std::string, std::string> got;
  ASSERT_NO_THROW(got = ntfsFiles(image(), "qcow2", {fixed, orig}, tmp_.path(), hives));
  for (const HiveValue& v : c.values) {
    const std::string file = v.orig ? orig : fixed;
    const auto it = got.find(file);
    ASSERT_NE(it, got.end()) << file << " is not on the converted image";
    std::string value = hivexget(it->second, v.key, v.value);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (v.expected == "-") {
      EXPECT_EQ(value.rfind("error: ", 0), 0u) << file << " " << v.key << " is still there";
    } else {
      EXPECT_EQ(value, v.expected) << file << " " << v.key << " " << v.value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Guests, E2eWindowsReal, ::testing::ValuesIn(kReal),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tarvolin
