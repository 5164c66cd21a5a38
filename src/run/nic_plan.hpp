// Where each NIC of the new VM connects, which MACs libvirt can take, and the CPU layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/cli.hpp"
#include "run/conversion_state.hpp"
#include "host/domain_xml_builder.hpp"
#include "vmware/vmx.hpp"

namespace tarvolin {

// One --map-network SOURCE=network:NAME|bridge:NAME.
struct NetworkMap {
  std::string source;
  bool bridge = false;
  std::string name;
};

// No value when `arg` is not SOURCE=network:NAME or SOURCE=bridge:NAME with both parts
// non-empty. SOURCE ends at the last "=" before "network:" or "bridge:", so a port
// group name may hold "=".
std::optional<NetworkMap> parseNetworkMap(const std::string& arg);

// The NIC to define for `source`: the first map whose SOURCE equals the NIC's
// networkName, connectionType (in any letter case) or vnet; otherwise the bridge
// `fallbackBridge` when set, else the network `fallbackNetwork`.
DomainSpec::Nic connectNic(const VmxNic& source, const std::string& model,
                           const std::vector<NetworkMap>& maps, const std::string& fallbackNetwork,
                           const std::string& fallbackBridge);

// The network a NIC that no --map-network names goes to, unless --bridge is given.
std::string fallbackNetwork(const Options& options);

// Step 2's NIC plan without the CPU layout: every source NIC connected by `maps` or to the
// fallback (--bridge, else fallbackNetwork), and one fallback NIC when the VMX has none.
NicPlan planNics(std::vector<VmxNic> source, const std::string& model,
                 const std::vector<NetworkMap>& maps, const Options& options);

// "network NAME" or "bridge NAME".
std::string nicPlace(const DomainSpec::Nic& nic);

// What keeps libvirt from using a MAC address.
enum class MacFault : std::int32_t {
  kNone = 0,
  kMalformed = 1,  // not six colon-separated pairs of hex digits
  kMulticast = 2,
  kAllZeros = 3,
};
MacFault macFault(const std::string& mac);
// The blocker's words for a fault: "malformed", "multicast", "all zeros"; "none" for kNone.
const char* macFaultText(MacFault fault);

// The layout for `vcpus` from cpuid.coresPerSocket: none (sockets 0) when the value is
// empty or 1. No value when it is set but gives no whole number of sockets.
std::optional<CpuTopology> cpuTopology(int vcpus, const std::string& coresPerSocket);

}  // namespace tarvolin
