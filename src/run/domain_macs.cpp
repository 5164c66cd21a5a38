// The scan of the defined domains' MAC addresses.
#include "run/domain_macs.hpp"

#include <algorithm>
#include <utility>

#include "run/pipeline_helpers.hpp"
#include "util/text.hpp"

namespace tarvolin {

std::optional<DomainMacScan> scanDomainMacs(LibvirtBackend& libvirt, const std::string& stopAtMac) {
  const std::optional<std::vector<std::string>> names = libvirt.listDomains();
  // A failed listing gives no value, while a host without domains gives a scan with both lists
  // empty.
  if (!names) return std::nullopt;
  DomainMacScan scan;
  for (const std::string& name : *names) {
    if (name.empty()) continue;
    const std::optional<std::string> xml = libvirt.dumpDomainXml(name);
    if (!xml) {
      scan.unread.push_back(name);
      continue;
    }
    scan.read.push_back({name, domainMacs(*xml)});
    // Only the domain just read is searched, since the earlier ones did not match. After a hit,
    // later domains are in neither `read` nor `unread`.
    if (!stopAtMac.empty() && macOwner({scan.read.back()}, stopAtMac)) break;
  }
  return scan;
}

std::optional<std::string> macOwner(const std::vector<DomainMacs>& domains, const std::string& mac) {
  // Only the wanted MAC is lower-cased here; `macs` must already be lower case, as domainMacs
  // returns them.
  const std::string want = toLower(mac);
  for (const DomainMacs& d : domains) {
    if (std::find(d.macs.begin(), d.macs.end(), want) != d.macs.end()) return d.domain;
  }
  return std::nullopt;
}

}  // namespace tarvolin
