// The NIC-name logic of --keep-nic-names: which names a guest's network configuration
// uses and which .link files follow.
#include "guest/nic_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tarvolin {
namespace {

using Names = std::set<std::string>;

TEST(NicNamesParse, VmwareNameFromSlot) {
  // An empty second field stands for "no name". Blanks around the number are allowed, blanks
  // inside it are not. A sign, a hex prefix, a leading zero, a trailing letter or six digits are
  // refused as well, so no interface name is made from a doubtful slot.
  const std::pair<const char*, const char*> rows[] = {
      {"33", "ens33"}, {"160", "ens160"}, {" 192 ", "ens192"}, {"1184", "ens1184"},
      {"", ""},        {"-1", ""},        {"0x21", ""},        {"033", ""},
      {"33a", ""},     {"123456", ""},    {"3 3", ""},
  };
  for (const auto& [slot, name] : rows) {
    EXPECT_EQ(vmwareNicName(slot).value_or(""), name) << slot;
    // value_or("") alone could not tell a missing name from an empty one; this checks that a
    // refused slot gives no value at all.
    EXPECT_EQ(vmwareNicName(slot).has_value(), *name != '\0') << slot;
  }
}

TEST(NicNamesParse, EachConfigurationFormat) {
  struct Case {
    const char* name;
    // A plain function pointer, so the parsers that take only the text go into the table directly.
    // The ifcfg parser needs a file name too and is wrapped in a lambda, which converts to this
    // pointer because it captures nothing.
    std::set<std::string> (*parse)(const std::string&);
    std::string text;
    Names want;
  };
  // The file name would supply "unused" if the parser overlooked DEVICE, and the row would then
  // fail.
  auto ifcfg = [](const std::string& text) { return namesInIfcfg(text, "ifcfg-unused"); };
  // What counts is a concrete interface name. Patterns such as en* and the inverted !ens33 give
  // nothing, and "ens160.10" or "ens192:1" give the device underneath. In netplan a key with a
  // match block is only a label: "lan" is not reported, while the matched name and set-name are.
  // The netplan names bond0, br0 and vlan10 are not reported either, only their members. Text that
  // does not parse gives an empty set and no exception.
  const Case cases[] = {
      // Debian's installer on a Workstation VM.
      {"ifupdown installer", namesInIfupdown,
       "source /etc/network/interfaces.d/*\nauto lo\niface lo inet loopback\n\n"
       "allow-hotplug ens33\niface ens33 inet dhcp\n",
       {"lo", "ens33"}},
      {"ifupdown vlan, alias, bond, comments", namesInIfupdown,
       "auto ens160.10 ens192:1 # ens224\n#iface ens256 inet dhcp\n"
       "iface bond0 inet manual\n  bond-slaves ens161 ens162\n  bridge_ports ens163\n",
       {"ens160", "ens192", "bond0", "ens161", "ens162", "ens163"}},
      {"ifupdown eth names", namesInIfupdown, "auto eth0\niface eth0 inet dhcp\n", {"eth0"}},
      {"ifupdown glob in allow", namesInIfupdown, "allow-hotplug en*\n", {}},
      {"netplan by name", namesInNetplan,
       "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    ens192:\n      dhcp4: true\n",
       {"ens192"}},
      {"netplan by MAC names nothing", namesInNetplan,
       "network:\n  ethernets:\n    lan:\n      match:\n        macaddress: 00:50:56:aa:bb:cc\n"
       "      dhcp4: true\n",
       {}},
      {"netplan match name and set-name", namesInNetplan,
       "network:\n  ethernets:\n    id0:\n      match: {name: ens160}\n      set-name: lan0\n"
       "    id1:\n      match: {name: \"en*\"}\n",
       {"ens160", "lan0"}},
      {"netplan bond, bridge and vlan members", namesInNetplan,
       "network:\n  bonds:\n    bond0:\n      interfaces: [ens33, ens34]\n"
       "  bridges:\n    br0:\n      interfaces:\n        - ens35\n"
       "  vlans:\n    vlan10:\n      id: 10\n      link: ens36\n",
       {"ens33", "ens34", "ens35", "ens36"}},
      {"netplan that does not parse", namesInNetplan, "network:\n  ethernets: [\n", {}},
      {"netplan without network", namesInNetplan, "- ens33\n", {}},
      {"nm keyfile", namesInNmKeyfile,
       "[connection]\nid=Wired\ntype=ethernet\ninterface-name=ens33\n[ipv4]\nmethod=auto\n",
       {"ens33"}},
      {"nm keyfile by MAC", namesInNmKeyfile,
       "[connection]\nid=Wired\n[ethernet]\nmac-address=00:50:56:AA:BB:CC\n", {}},
      {"nm interface-name outside [connection]", namesInNmKeyfile,
       "[ethernet]\ninterface-name=ens33\n", {}},
      {"ifcfg device, quoted", ifcfg, "TYPE=Ethernet\nDEVICE=\"ens192\"\nBOOTPROTO=dhcp\n",
       {"ens192"}},
      {"networkd names", namesInNetworkd, "[Match]\nName=ens160 ens192 en*\n\n[Network]\nDHCP=yes\n",
       {"ens160", "ens192"}},
      {"networkd by MAC", namesInNetworkd, "[Match]\nMACAddress=00:50:56:aa:bb:cc\n", {}},
      {"networkd inverted list", namesInNetworkd, "[Match]\nName=!ens33\n", {}},
      {"networkd Name outside [Match]", namesInNetworkd, "[Link]\nName=ens33\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.parse(c.text), c.want) << c.name;
}

TEST(NicNamesParse, IfcfgNameFromFileWithoutDevice) {
  // Without DEVICE the part after "ifcfg-" is taken as the name.
  EXPECT_EQ(namesInIfcfg("BOOTPROTO=dhcp\n", "ifcfg-ens224"), Names{"ens224"});
  EXPECT_EQ(namesInIfcfg("BOOTPROTO=dhcp\nHWADDR=00:50:56:aa:bb:cc\n", "ifcfg-lo"), Names{});
  // DEVICE wins over the file name, which here would give "System_eth0".
  EXPECT_EQ(namesInIfcfg("DEVICE=ens33\n", "ifcfg-System_eth0"), Names{"ens33"});
}

// A link is expected only when three things hold: the slot gives a name, the configuration uses
// that name, and the MAC is six pairs separated by colons. So "eth0" in use with slot 33 gives
// nothing, since the derived name ens33 is not in the used set.
TEST(NicNamesPlan, LinksForUsedVmwareNamesOnly) {
  struct Case {
    const char* name;
    std::vector<GuestNic> nics;
    Names used;
    std::vector<std::string> want;  // "name mac path"
  };
  const std::string dir = "/etc/systemd/network/10-tarvolin-v2v-";
  // Each NIC is a MAC followed by a slot. The MAC is written in lower case whatever the input.
  // When two NICs claim slot 33, the first one gets ens33 and the second gets no link, as two
  // files for one name would clash.
  const Case cases[] = {
      {"workstation", {{"00:50:56:01:02:03", "33"}}, {"lo", "ens33"},
       {"ens33 00:50:56:01:02:03 " + dir + "ens33.link"}},
      {"upper-case MAC", {{"00:50:56:AB:CD:EF", "160"}}, {"ens160"},
       {"ens160 00:50:56:ab:cd:ef " + dir + "ens160.link"}},
      {"eth names: nothing", {{"00:50:56:01:02:03", "33"}}, {"eth0"}, {}},
      {"no MAC", {{"", "33"}}, {"ens33"}, {}},
      {"no slot", {{"00:50:56:01:02:03", ""}}, {"ens33"}, {}},
      {"malformed MAC", {{"00:50:56:01:02", "33"}, {"00-50-56-01-02-03", "33"}}, {"ens33"}, {}},
      {"only the used one of two",
       {{"00:50:56:00:00:01", "160"}, {"00:50:56:00:00:02", "192"}}, {"ens192"},
       {"ens192 00:50:56:00:00:02 " + dir + "ens192.link"}},
      {"one name once", {{"00:50:56:00:00:01", "33"}, {"00:50:56:00:00:02", "33"}}, {"ens33"},
       {"ens33 00:50:56:00:00:01 " + dir + "ens33.link"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const NicLink& l : planNicLinks(c.nics, c.used)) {
      got.push_back(l.name + " " + l.mac + " " + l.path);
      // Here the text only has to agree with linkFileText for the same name and MAC; its exact
      // wording is pinned once, in the next test.
      EXPECT_EQ(l.text, linkFileText(l.name, l.mac)) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(NicNamesPlan, LinkFileMatchesTheMacOfAnEthernetDevice) {
  // Type=ether is needed beside the MAC: a VLAN or a bridge can carry the MAC of the card below
  // it, and would otherwise match the same file and compete for the name.
  EXPECT_EQ(linkFileText("ens33", "00:50:56:01:02:03"),
            "# Written by tarvolin-v2v --keep-nic-names: the name this NIC had under VMware,\n"
            "# which the network configuration uses. Delete this file to let udev name it.\n"
            "[Match]\nMACAddress=00:50:56:01:02:03\nType=ether\n\n[Link]\nName=ens33\n");
}

// The copied-out configuration as the read run leaves it: each file with its parser, links
// and files outside the configuration places ignored.
TEST(NicNamesTree, ReadsEveryPlaceAndSkipsLinks) {
  test::TempDir root;
  auto put = [&](const std::string& rel, const std::string& text) {
    test::writeFile(root.file(rel), text);
  };
  auto mkdirs = [&](const std::string& rel) { std::filesystem::create_directories(root.file(rel)); };
  // if-up.d is created as well, though it is no configuration place: it holds a decoy.
  for (const char* d : {"etc/network/interfaces.d", "etc/network/if-up.d", "etc/netplan",
                        "lib/netplan", "etc/NetworkManager/system-connections",
                        "etc/sysconfig/network-scripts", "etc/systemd/network"}) {
    mkdirs(d);
  }
  // The names ens95 to ens99 mark decoys, a different one for each, so a failure shows at once
  // which file was read by mistake.
  put("etc/network/interfaces", "allow-hotplug ens33\niface ens33 inet dhcp\n");
  put("etc/network/interfaces.d/extra", "auto ens34\n");
  put("etc/network/if-up.d/script", "iface ens99 inet dhcp\n");
  put("etc/netplan/50-cloud.yaml", "network:\n  ethernets:\n    ens160: {dhcp4: true}\n");
  // Valid netplan text in a file without the .yaml ending, so the ending alone must rule it out.
  put("etc/netplan/README", "network:\n  ethernets:\n    ens98: {}\n");
  put("lib/netplan/00.yaml", "network:\n  ethernets:\n    ens161: {}\n");
  put("etc/NetworkManager/system-connections/w.nmconnection",
      "[connection]\ninterface-name=ens192\n");
  put("etc/sysconfig/network-scripts/ifcfg-ens224", "BOOTPROTO=dhcp\n");
  put("etc/sysconfig/network-scripts/route-ens97", "DEVICE=ens97\n");
  put("etc/systemd/network/20-wired.network", "[Match]\nName=ens256\n");
  // The [Match] section would suit the networkd parser, so only the .link ending keeps ens96 out.
  put("etc/systemd/network/99.link", "[Match]\nName=ens96\n");
  // A link in the copy points at a file of this host, not of the guest.
  test::writeFile(root.file("outside.yaml"), "network:\n  ethernets:\n    ens95: {}\n");
  // The target exists and parses, so ens95 would appear if the link were followed.
  std::filesystem::create_symlink(root.file("outside.yaml"), root.file("etc/netplan/60-link.yaml"));
  EXPECT_EQ(namesInConfigTree(root.path()),
            (Names{"ens33", "ens34", "ens160", "ens161", "ens192", "ens224", "ens256"}));
  // A missing root gives an empty set and no exception.
  EXPECT_EQ(namesInConfigTree(root.file("missing")), Names{});
}

}  // namespace
}  // namespace tarvolin
