// The MAC addresses the host's defined domains use, for the clash checks of steps 2 and 5.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/libvirt_backend.hpp"

namespace tarvolin {

struct DomainMacs {
  std::string domain;
  std::vector<std::string> macs;  // lower-cased
};

// One listing and one dump per domain, however many MACs are looked up in it.
struct DomainMacScan {
  std::vector<DomainMacs> read;
  std::vector<std::string> unread;  // listed, but their dump failed
};

// No value when the listing fails. With `stopAtMac`, the scan ends after the first domain
// that uses it (any letter case), so that a search for one MAC dumps no more than it needs.
std::optional<DomainMacScan> scanDomainMacs(LibvirtBackend& libvirt,
                                            const std::string& stopAtMac = "");

// The first domain of `domains` that uses `mac` (any letter case); no value when none does.
std::optional<std::string> macOwner(const std::vector<DomainMacs>& domains, const std::string& mac);

}  // namespace tarvolin
