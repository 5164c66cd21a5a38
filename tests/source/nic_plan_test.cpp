// The NIC plan as pure functions: --map-network values, which map a NIC takes, the MACs
// libvirt cannot use, and the CPU layout from cores per socket.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/nic_plan.hpp"

namespace tarvolin {
namespace {

// The value reads SOURCE=network:NAME or SOURCE=bridge:NAME. The source may itself contain an
// equals sign, so "a=b=network:c" has to split at the last one. An empty source, an empty name or
// another kind gives no map.
TEST(NetworkMapTest, Parsing) {
  const struct {
    const char* arg;
    bool ok;
    const char* source;
    bool bridge;
    const char* name;
  } cases[] = {
      {"VM Network=network:lan", true, "VM Network", false, "lan"},
      {"bridged=bridge:br0", true, "bridged", true, "br0"},
      {"a=b=network:c", true, "a=b", false, "c"},
      {"=network:x", false, "", false, ""},
      {"x=network:", false, "", false, ""},
      {"x=bridge:", false, "", false, ""},
      {"x=nic:y", false, "", false, ""},
      {"x", false, "", false, ""},
      {"", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const std::optional<NetworkMap> map = parseNetworkMap(c.arg);
    ASSERT_EQ(map.has_value(), c.ok);
    // A refused row has nothing more to compare, so the empty fields in its table row are not
    // used.
    if (!map) continue;
    EXPECT_EQ(map->source, c.source);
    EXPECT_EQ(map->bridge, c.bridge);
    EXPECT_EQ(map->name, c.name);
  }
}

TEST(NetworkMapTest, FirstMatchingMapElseFallback) {
  // The order matters: the first map that fits the NIC is taken, whether it fits by port group,
  // connection type or vnet name. "NAT" is in capitals here and "nat" in the NICs, so the
  // connection type has to match in any case.
  const std::vector<NetworkMap> maps = {{"DMZ", false, "dmz"}, {"NAT", true, "br-nat"},
                                        {"VMnet2", false, "lab"}, {"VM Network", false, "lan"}};
  VmxNic portGroup;
  portGroup.networkName = "DMZ";
  portGroup.connectionType = "nat";  // the earlier map wins
  VmxNic nat;
  nat.connectionType = "nat";
  VmxNic vnet;
  vnet.connectionType = "custom";
  vnet.vnet = "VMnet2";
  VmxNic other;
  other.networkName = "Storage";
  const struct {
    const char* name;
    VmxNic nic;
    std::string fallbackBridge;
    std::string place;
  } cases[] = {
      {"port group", portGroup, "", "network dmz"},
      {"connection type in any case", nat, "", "bridge br-nat"},
      {"vnet", vnet, "", "network lab"},
      {"no match: fallback network", other, "", "network fallback"},
      {"no match: fallback bridge", other, "br9", "bridge br9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback network is the same in all rows. When a fallback bridge is given as well, the
    // bridge wins.
    const DomainSpec::Nic nic = connectNic(c.nic, "e1000", maps, "fallback", c.fallbackBridge);
    EXPECT_EQ(nicPlace(nic), c.place);
    EXPECT_EQ(nic.model, "e1000");
  }
  // A map names one place: a bridge NIC carries no network.
  EXPECT_EQ(connectNic(nat, "e1000", maps, "fallback", "").network, "");
}

TEST(MacProblemTest, WhatLibvirtCannotUse) {
  const std::pair<const char*, const char*> cases[] = {
      {"00:50:56:01:02:03", ""},          {"00:0C:29:AB:cd:EF", ""},
      {"02:00:00:00:00:00", ""},          {"00:00:00:00:00:00", "all zeros"},
      {"01:00:5e:00:00:01", "multicast"}, {"ff:ff:ff:ff:ff:ff", "multicast"},
      {"00:50:56:01:02", "malformed"},    {"00-50-56-01-02-03", "malformed"},
      {"0:50:56:01:02:033", "malformed"}, {"00:50:56:01:02:0g", "malformed"},
      {"00:50:56:01:02:03 ", "malformed"}, {"00:50:56:01:02:03,model=virtio", "malformed"},
  };
  for (const auto& c : cases) {
    const MacFault fault = macFault(c.first);
    EXPECT_EQ(fault == MacFault::kNone ? "" : std::string(macFaultText(fault)), c.second)
        << c.first;
    EXPECT_EQ(fault != MacFault::kNone, *c.second != '\0') << c.first;
  }
}

// Sockets are the CPUs divided by the cores per socket, so 8 and "2" give 4 sockets. An empty
// value or "1" is accepted but sets no layout, which is why those rows expect zeros. The division
// must come out whole, so 6 by 4 and 2 by 4 are refused. So are a zero, a sign, a leading zero and
// a number too large for an int.
TEST(CpuTopologyTest, CoresPerSocket) {
  const struct {
    int vcpus;
    const char* cores;
    int sockets, perSocket;
    bool fits;
  } cases[] = {
      {4, "", 0, 0, true},  {4, "1", 0, 0, true},   {4, "4", 1, 4, true},  {8, "2", 4, 2, true},
      {6, "4", 0, 0, false}, {2, "4", 0, 0, false}, {4, "0", 0, 0, false}, {4, "x", 0, 0, false},
      {4, "-2", 0, 0, false}, {4, "02", 0, 0, false}, {4, "99999999999", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.vcpus) + "/" + c.cores);
    const std::optional<CpuTopology> t = cpuTopology(c.vcpus, c.cores);
    EXPECT_EQ(t.has_value(), c.fits);
    // For a refused row value_or supplies a default CpuTopology, which must hold zeros to match
    // the table.
    EXPECT_EQ(t.value_or(CpuTopology{}).sockets, c.sockets);
    EXPECT_EQ(t.value_or(CpuTopology{}).cores, c.perSocket);
  }
}

}  // namespace
}  // namespace tarvolin
