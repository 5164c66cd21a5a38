// NICs, networks and the CPU layout of real definitions, read back with virsh; and the
// disk-file and network checks of a dry run against the real host.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_case.hpp"
#include "util/std_regex.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// One row of `virsh domiflist`.
struct IfRow {
  // Declared in the order of the table's columns after Interface, which domiflist() reads and
  // drops.
  std::string type, source, model, mac;
};

// Parses the table virsh prints into rows, in the order listed. A failing virsh is reported with
// EXPECT and does not stop the test, so callers assert the row count before they index.
std::vector<IfRow> domiflist(const std::string& vm) {
  const RunResult r = runProgram({"virsh", "domiflist", vm});
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  std::vector<IfRow> rows;
  bool body = false;
  for (const std::string& line : splitLines(r.out)) {
    // The header has five words too, so without waiting for the dashed rule it would be taken for
    // a NIC.
    if (line.rfind("---", 0) == 0) {
      body = true;
      continue;
    }
    std::istringstream words(line);
    std::string iface;
    IfRow row;
    // A row counts when all five words are there; a blank line after the table fails the
    // extraction and is skipped.
    if (body && words >> iface >> row.type >> row.source >> row.model >> row.mac) rows.push_back(row);
  }
  return rows;
}

// Each test builds a folder with folderFor(), then hands the returned path to define(), which runs
// the tool for real on it.
class E2eNics : public E2eCase {
 protected:
  // A tiny VMDK made by qemu-img, shared by every VM of the case (each run converts it
  // into an image of its own).
  std::string sharedDisk() {
    // Created on first use. The path is set before qemu-img runs, so a failed create is reported
    // once and not tried again.
    if (disk_.empty()) {
      disk_ = tmp_.path() + "/shared.vmdk";
      const RunResult r = runProgram({"qemu-img", "create", "-q", "-f", "vmdk", disk_, "1M"});
      EXPECT_EQ(r.exitCode, 0) << describe(r);
    }
    return disk_;
  }
  // A folder for VM `name` whose NICs are the VMX lines `nicLines`.
  std::string folderFor(const std::string& name, const Strings& nicLines, int cpus = 2,
                        int coresPerSocket = 1) {
    VmDef def;
    def.displayName = name;
    def.cpus = cpus;
    def.coresPerSocket = coresPerSocket;
    def.cdrom = false;
    // An absolute path outside the VM's own folder, which lets many folders use one disk.
    def.disks = {{"scsi0:0", sharedDisk(), VmdkLayout::kExternal}};
    def.extraLines = nicLines;
    const std::string dir = tmp_.path() + "/" + name;
    // The object ends with this function while the caller goes on to use `dir`, so what it writes
    // must outlast it.
    VmFolder folder(dir, def);
    // Registered before the tool has run, so that a test stopped by a failed assertion still
    // leaves nothing behind. A name that never got defined does no harm, since undefining is quiet
    // then.
    cleanup_.domain(name);
    cleanup_.file(outDir() + "/" + name + ".qcow2");
    return dir;
  }
  RunResult define(const std::string& dir, const Strings& extra = {}) {
    // The disk is blank, with no guest system to check; -y keeps the run from waiting at the
    // prompt.
    Strings args{"--no-guest-check", "-p", dir, "-o", outDir(), "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTool(args);
  }

  std::string disk_;
};

// The lines of a NIC as VMware writes them; `type` empty writes no addressType.
Strings nicKeys(int n, const std::string& present, const std::string& type,
                const std::string& generated, const std::string& address) {
  // An empty `present`, `generated` or `address` leaves its key out as well, which is how the rows
  // below describe incomplete NICs.
  const std::string e = "ethernet" + std::to_string(n);
  Strings lines;
  if (!present.empty()) lines.push_back(e + ".present = \"" + present + "\"");
  lines.push_back(e + ".virtualDev = \"vmxnet3\"");
  lines.push_back(e + ".networkName = \"VM Network\"");
  if (!type.empty()) lines.push_back(e + ".addressType = \"" + type + "\"");
  if (!generated.empty()) lines.push_back(e + ".generatedAddress = \"" + generated + "\"");
  if (!address.empty()) lines.push_back(e + ".address = \"" + address + "\"");
  // Gives each NIC a slot of its own: 160 for ethernet0, 192 for ethernet1, 448 for ethernet9.
  lines.push_back(e + ".pciSlotNumber = \"" + std::to_string(160 + 32 * n) + "\"");
  return lines;
}

Strings concat(const std::vector<Strings>& parts) {
  Strings all;
  for (const Strings& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// `vmx` is the input and `macs` the expected result. The length of `macs` is also the expected
// number of NICs.
struct LayoutRow {
  std::string name;
  Strings vmx;
  Strings macs;  // in order; "" for an address libvirt makes
};

// Every row defines exactly the NICs of the VMware VM, in order, with their MACs.
TEST_F(E2eNics, LayoutsDefineTheSourceNicsAndMacs) {
  std::vector<LayoutRow> rows;
  // `left` belongs to a NIC that is not present; the loop checks in each row that it never turns
  // up.
  const std::string g = randomMac(), s = randomMac(), v = randomMac(), left = randomMac();
  rows.push_back({"generated", nicKeys(0, "TRUE", "generated", g, ""), {g}});
  // The generated address here is a random decoy: with type static, the address key must win.
  rows.push_back({"static", nicKeys(0, "TRUE", "static", randomMac(), s), {s}});
  rows.push_back({"vpx", nicKeys(0, "TRUE", "vpx", v, ""), {v}});
  const std::string fallback = randomMac();
  // With no address key to read, the static NIC is expected to fall back to its generated address.
  rows.push_back({"static without address key", nicKeys(0, "TRUE", "static", fallback, ""), {fallback}});
  const std::string second = randomMac();
  rows.push_back({"present FALSE with a leftover address",
                  concat({nicKeys(0, "FALSE", "generated", left, ""),
                          nicKeys(1, "TRUE", "generated", second, "")}),
                  {second}});
  const std::string three = randomMac();
  // Numbering that starts at 1 must not add or lose a NIC: three are expected, the first two with
  // addresses of libvirt's making.
  rows.push_back({"ethernet1..3 without ethernet0",
                  concat({nicKeys(1, "TRUE", "", "", ""), nicKeys(2, "TRUE", "", "", ""),
                          nicKeys(3, "TRUE", "generated", three, "")}),
                  {"", "", three}});
  rows.push_back({"no address at all", nicKeys(0, "TRUE", "", "", ""), {""}});
  LayoutRow ten{"10 NICs mixed", {}, {}};
  for (int i = 0; i < 10; ++i) {
    const std::string mac = randomMac();
    // Cycles through the types: 0, 3, 6 and 9 are generated, 1, 4 and 7 static, 2, 5 and 8 vpx.
    const char* type = i % 3 == 0 ? "generated" : i % 3 == 1 ? "static" : "vpx";
    // Wrapped in std::string because == on two char pointers would compare addresses, not text.
    // Static NICs get a decoy generated address again.
    const Strings keys = std::string(type) == "static" ? nicKeys(i, "TRUE", type, randomMac(), mac)
                                                       : nicKeys(i, "TRUE", type, mac, "");
    ten.vmx.insert(ten.vmx.end(), keys.begin(), keys.end());
    ten.macs.push_back(mac);
  }
  rows.push_back(ten);

  for (size_t i = 0; i < rows.size(); ++i) {
    const LayoutRow& row = rows[i];
    SCOPED_TRACE(row.name);
    // A name per row keeps the domains and images apart, as they all stay until the fixture cleans
    // up.
    const std::string name = vm_ + "-r" + std::to_string(i);
    const RunResult r = define(folderFor(name, row.vmx));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    expectLines(r.out, {"  NICs         : " + std::to_string(row.macs.size())});

    const std::vector<IfRow> listed = domiflist(name);
    // The same NICs read a second way, from the XML; the loop compares both lists index by index,
    // so order matters.
    const DomainFacts facts = parseDomain(domainXml(name));
    ASSERT_EQ(listed.size(), row.macs.size());
    ASSERT_EQ(facts.nics.size(), row.macs.size());
    std::set<std::string> seen;
    for (size_t n = 0; n < row.macs.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(listed[n].type, "network");
      EXPECT_EQ(listed[n].source, "default");
      // The VMX says vmxnet3; the defined NIC is expected to be e1000 all the same.
      EXPECT_EQ(listed[n].model, "e1000");
      EXPECT_EQ(facts.nics[n].mac, listed[n].mac);
      EXPECT_EQ(facts.nics[n].network, "default");
      if (row.macs[n].empty()) {
        // The first nine characters are the prefix libvirt gives addresses it makes for QEMU
        // guests. The pattern has no 'd', so this is a plain comparison.
        EXPECT_TRUE(matchesPattern(listed[n].mac.substr(0, 9), "52:54:00:")) << listed[n].mac;
      } else {
        EXPECT_EQ(listed[n].mac, row.macs[n]);
      }
      seen.insert(listed[n].mac);
    }
    // The set drops duplicates, so two NICs sharing a MAC make it smaller than the row.
    EXPECT_EQ(seen.size(), row.macs.size()) << "MACs repeat";
    EXPECT_EQ(seen.count(left), 0u) << "the leftover address of a removed NIC was used";
    EXPECT_EQ(facts.vcpus, 2);
    // folderFor() defaults to 2 CPUs with 1 core per socket, a layout for which no topology
    // element is expected.
    EXPECT_EQ(domainXml(name).find("<topology"), std::string::npos);
  }
}

// --bridge and --map-network against a bridge made for the case; 1 socket x 4 cores.
TEST_F(E2eNics, BridgeMapsAndCpuLayout) {
  // Linux interface names hold 15 bytes plus the terminator; the process id keeps parallel runs
  // apart.
  const std::string bridge = "tvtbr" + std::to_string(getpid());  // at most 15 bytes
  ASSERT_LE(bridge.size(), 15u);
  RunResult made = runProgram({"ip", "link", "add", bridge, "type", "bridge"});
  ASSERT_EQ(made.exitCode, 0) << describe(made);
  // Deletes the bridge however the test ends, including the early return of a failed ASSERT. It is
  // declared after the bridge is known to exist, and runs before the fixture's own cleanup.
  struct RemoveBridge {
    std::string name;
    ~RemoveBridge() { runProgram({"ip", "link", "del", name}); }
  } removeBridge{bridge};

  const std::string a = randomMac(), b = randomMac();
  Strings dmz = nicKeys(1, "TRUE", "generated", b, "");
  // Replaces whole elements, so the text must equal the line nicKeys() writes exactly. Otherwise
  // nothing changes, the NIC stays on "VM Network" and the bridge check below fails.
  std::replace(dmz.begin(), dmz.end(), std::string("ethernet1.networkName = \"VM Network\""),
               std::string("ethernet1.networkName = \"DMZ\""));
  const std::string mapped = vm_ + "-map";
  // 4 CPUs at 4 cores per socket give 4 / 4 = 1 socket. Only the second NIC is on DMZ, so the
  // first must still land on the default network.
  RunResult r = define(folderFor(mapped, concat({nicKeys(0, "TRUE", "generated", a, ""), dmz}), 4, 4),
                       {"--map-network", "DMZ=bridge:" + bridge});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  expectLines(r.out, {"  CPU layout   : 1 socket(s) x 4 core(s) x 1 thread"});
  std::vector<IfRow> listed = domiflist(mapped);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].type + " " + listed[0].source + " " + listed[0].mac, "network default " + a);
  EXPECT_EQ(listed[1].type + " " + listed[1].source + " " + listed[1].mac, "bridge " + bridge + " " + b);
  // Kept in a variable because the smatch below points into this string.
  const std::string xml = domainXml(mapped);
  EXPECT_EQ(parseDomain(xml).vcpus, 4);
  std::smatch topology;
  ASSERT_TRUE(std::regex_search(xml, topology, std::regex("<topology [^>]*/>"))) << xml;
  // virt-install 4.1 writes dies='1' of its own; one die is no change of layout.
  EXPECT_TRUE(std::regex_match(topology.str(),
                               std::regex("<topology sockets='1'( dies='1')? cores='4' threads='1'/>")))
      << topology.str();

  const std::string all = vm_ + "-br";
  // One NIC with a fixed address and one with none: --bridge must take both, whatever their
  // addressing.
  r = define(folderFor(all, concat({nicKeys(0, "TRUE", "static", "", randomMac()),
                                    nicKeys(1, "TRUE", "", "", "")})),
             {"--bridge", bridge});
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  listed = domiflist(all);
  ASSERT_EQ(listed.size(), 2u);
  for (const IfRow& row : listed) EXPECT_EQ(row.type + " " + row.source, "bridge " + bridge);
  const DomainFacts facts = parseDomain(domainXml(all));
  ASSERT_EQ(facts.nics.size(), 2u);
  EXPECT_EQ(facts.nics[1].type, "bridge");
  EXPECT_EQ(facts.nics[1].bridge, bridge);
}

// A missing network and a missing bridge, a missing .vmdk and a missing extent of a split
// descriptor: a dry run names them all; a real run converts nothing.
TEST_F(E2eNics, MissingFilesNetworksAndBridgesAreBlockers) {
  VmDef def = baseDef();
  def.cdrom = false;
  def.disks = {{"scsi0:0", "gone.vmdk"}, {"scsi0:1", "split.vmdk", VmdkLayout::kTwoGbSparse,
                                          DiskContent::kData, 4}};
  def.extraLines = {"ethernet1.present = \"TRUE\"", "ethernet1.networkName = \"DMZ\""};
  makeFolder(def);
  // Deleted after the folder is built, so the VMX still names gone.vmdk and the split descriptor,
  // which stays, still lists its first extent.
  fs::remove(srcDir() + "/gone.vmdk");
  fs::remove(srcDir() + "/split-s001.vmdk");
  // Taken after the deletions, so it is the state both runs below must leave untouched.
  const auto before = hashFiles(srcDir());
  cleanup_.domain(vm_);
  // The process id makes it unlikely that the host has a network or bridge of this name.
  const std::string net = "tarvolin-test-nonet-" + std::to_string(getpid());
  const std::string bridge = "tvtnobr" + std::to_string(getpid());

  // DMZ goes to the missing bridge and other networks to the missing libvirt one, so a single run
  // meets both problems.
  const Strings args{"--no-guest-check", "-p", srcDir(), "-o", outDir(), "--network", net, "--map-network",
                     "DMZ=bridge:" + bridge};
  Strings dry = args;
  dry.push_back("-d");
  RunResult r = runTool(dry);
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  const Strings issues{
      "Issues -- a real run would FAIL:",
      "  - Source disk not found or not readable: " + srcDir() + "/gone.vmdk",
      "  - Extent file not found or not readable: " + srcDir() + "/split-s001.vmdk (listed in " +
          srcDir() + "/split.vmdk)",
      "  - libvirt's '" + net + "' network is not defined; NICs cannot be attached.",
      "    Define and start it, then retry.",
      "  - Host bridge '" + bridge + "' does not exist; NICs cannot be attached.",
      "    Create it, or choose another with --bridge or --map-network, then retry.",
      "",
      "(Dry run. A real run would FAIL for the reason(s) above.)",
  };
  const Strings out = splitLines(r.out);
  auto at = std::find(out.begin(), out.end(), issues[0]);
  ASSERT_NE(at, out.end()) << r.out;
  // Compares the block as a whole, so a reordered, extra or missing line within it fails too.
  EXPECT_EQ(Strings(at, std::min(out.end(), at + static_cast<long>(issues.size()))), issues);

  Strings real = args;
  real.push_back("-y");
  r = runTool(real);
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  // For the real run just the first blocker is checked; what matters after it is that step 3 was
  // never reached and that the output folder, libvirt and the source are as before.
  expectLines(r.err, {"ERROR: Source disk not found or not readable: " + srcDir() + "/gone.vmdk"});
  EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(outDir()));
  EXPECT_FALSE(domainExists(vm_));
  EXPECT_EQ(hashFiles(srcDir()), before);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
