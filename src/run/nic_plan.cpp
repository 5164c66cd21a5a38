// The NIC plan, MAC checks and the CPU layout, as pure functions.
#include "run/nic_plan.hpp"

#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tarvolin {
namespace {

// At most six digits keep std::stoi in cpuTopology within range, and refusing a leading zero also
// refuses 0, so the division there is never by zero. "999999" passes; "08" and "1000000" do not.
bool isCount(const std::string& s) {
  if (s.empty() || s.size() > 6 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<NetworkMap> parseNetworkMap(const std::string& arg) {
  for (const char* kind : {"=network:", "=bridge:"}) {
    const std::string marker = kind;
    // Searching from the end lets SOURCE hold the marker's characters: "a=b=network:lan" gives
    // source "a=b" and name "lan". A marker at position 0 or at the very end means an empty part
    // and is passed over.
    const std::size_t at = arg.rfind(marker);
    if (at == std::string::npos || at == 0 || at + marker.size() >= arg.size()) continue;
    NetworkMap map;
    map.source = arg.substr(0, at);
    map.bridge = marker == "=bridge:";
    map.name = arg.substr(at + marker.size());
    return map;
  }
  return std::nullopt;
}

DomainSpec::Nic connectNic(const VmxNic& source, const std::string& model,
                           const std::vector<NetworkMap>& maps, const std::string& fallbackNetwork,
                           const std::string& fallbackBridge) {
  // The NIC starts on the fallback and keeps it when no map matches.
  DomainSpec::Nic nic(model, source.mac, fallbackNetwork, fallbackBridge);
  for (const NetworkMap& map : maps) {
    // The emptiness tests keep an attribute the NIC lacks from matching. Only the map's side is
    // lower-cased, so `connectionType` has to be lower case already.
    const bool matches = (!source.networkName.empty() && map.source == source.networkName) ||
                         (!source.connectionType.empty() && toLower(map.source) == source.connectionType) ||
                         (!source.vnet.empty() && map.source == source.vnet);
    if (!matches) continue;
    // A match sets one of the two fields and clears the other, because nicPlace lets a non-empty
    // bridge win over the network.
    nic.network = map.bridge ? "" : map.name;
    nic.bridge = map.bridge ? map.name : "";
    break;
  }
  return nic;
}

std::string fallbackNetwork(const Options& options) {
  return options.network.empty() ? "default" : options.network;
}

NicPlan planNics(std::vector<VmxNic> source, const std::string& model,
                 const std::vector<NetworkMap>& maps, const Options& options) {
  NicPlan plan;
  const std::string network = fallbackNetwork(options);
  for (const VmxNic& nic : source) {
    plan.nics.push_back(connectNic(nic, model, maps, network, options.bridge));
  }
  // A VM without a NIC still gets one.
  if (plan.nics.empty()) plan.nics.emplace_back(model, "", network, options.bridge);
  // The move has to follow the loop that reads `source`. For a VM without NICs, `plan.source`
  // stays empty while `plan.nics` holds one entry.
  plan.source = std::move(source);
  return plan;
}

std::string nicPlace(const DomainSpec::Nic& nic) {
  return nic.bridge.empty() ? "network " + nic.network : "bridge " + nic.bridge;
}

MacFault macFault(const std::string& mac) {
  // Six pairs and five colons make 17 characters. This test also keeps the indexes below in range:
  // pair i starts at i * 3, so the last pair sits at 15 and 16, with no colon after it.
  if (mac.size() != 17) return MacFault::kMalformed;
  int octets[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = hexDigitValue(mac[i * 3]);
    const int lo = hexDigitValue(mac[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && mac[i * 3 + 2] != ':')) return MacFault::kMalformed;
    octets[i] = hi * 16 + lo;
  }
  // The lowest bit of the first octet marks a group address: 01 has it set, 52 does not. An
  // all-zero address passes this test and is caught after the loop.
  if ((octets[0] & 1) != 0) return MacFault::kMulticast;
  for (int octet : octets) {
    if (octet != 0) return MacFault::kNone;
  }
  return MacFault::kAllZeros;
}

const char* macFaultText(MacFault fault) {
  switch (fault) {
    case MacFault::kMalformed:
      return "malformed";
    case MacFault::kMulticast:
      return "multicast";
    case MacFault::kAllZeros:
      return "all zeros";
    case MacFault::kNone:
      break;
  }
  return "none";
}

std::optional<CpuTopology> cpuTopology(int vcpus, const std::string& coresPerSocket) {
  if (coresPerSocket.empty() || coresPerSocket == "1") return CpuTopology{};
  if (!isCount(coresPerSocket)) return std::nullopt;
  const int cores = std::stoi(coresPerSocket);
  // With 8 vCPUs, "4" gives 2 sockets of 4 cores; with 6 it gives no value, as 6 % 4 is 2. The
  // first test also stops a `vcpus` of 0, whose remainder would be 0 and whose layout would have 0
  // sockets.
  if (cores > vcpus || vcpus % cores != 0) return std::nullopt;
  return CpuTopology{vcpus / cores, cores};
}

}  // namespace tarvolin
