// Where each NIC of the new VM connects, which MACs libvirt can take, and the CPU layout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarvolin/domain_xml_builder.hpp"
#include "tarvolin/vmx.hpp"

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

// "network NAME" or "bridge NAME".
std::string nicPlace(const DomainSpec::Nic& nic);

// Why libvirt cannot use `mac` ("malformed", "multicast", "all zeros"), or "" when it can.
// Well formed is six colon-separated pairs of hex digits.
std::string macProblem(const std::string& mac);

struct CpuTopology {
  int sockets = 0;  // 0: no layout, the plain vCPU count
  int cores = 0;
};

// The layout for `vcpus` from cpuid.coresPerSocket. `fits` is false when the value is
// set, not 1, and gives no whole number of sockets (the layout then stays plain).
CpuTopology cpuTopology(int vcpus, const std::string& coresPerSocket, bool* fits);

}  // namespace tarvolin
