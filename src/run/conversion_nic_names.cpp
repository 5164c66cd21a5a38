// --keep-nic-names: the guest keeps the NIC names its network configuration uses.
#include <optional>
#include <string>
#include <vector>

#include "run/pipeline_helpers.hpp"
#include "run/conversion.hpp"
#include "guest/nic_names.hpp"
#include "report/progress.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {

// Keeps the NIC names a guest's network configuration relies on by writing .link files into the
// new images. planGuestNicLinks() reads the configuration, nicLinksFor() matches it with the
// source's NICs, and keepNicNames() runs both on createdQcows_ and writes the outcome. The images
// must exist and nicPlan_ must be filled before that. No value means the guest could not be
// handled, while an empty list means it was read and nothing needs keeping.
std::optional<std::vector<NicLink>> Conversion::planGuestNicLinks(
    const std::vector<std::string>& images, const std::string& format) {
  GuestNetworkConfig config;
  {
    Spinner spinner("  reading the guest's network configuration", 1);
    config = guestAccess_->readGuestNetwork(images, format, &spinner);
  }
  return nicLinksFor(config);
}

std::optional<std::vector<NicLink>> Conversion::nicLinksFor(const GuestNetworkConfig& config) {
  switch (config.status) {
    case GuestNetworkStatus::kRead:
      break;
    case GuestNetworkStatus::kNotSystemdLinux:
      log_.warn("--keep-nic-names: the guest is not a Linux guest with systemd-udev; its NIC");
      log_.warn("  names are left as they are.");
      return std::nullopt;
    // Shares its branch with default, so an unexpected status also leaves the names alone.
    case GuestNetworkStatus::kNotInspected:
    default:
      log_.warn("--keep-nic-names: libguestfs could not inspect the guest; its NIC names are");
      log_.warn("  left as they are.");
      return std::nullopt;
  }
  std::vector<GuestNic> nics;
  std::vector<std::string> vmwareNames;
  for (const VmxNic& nic : nicPlan_.source) {
    nics.push_back({nic.mac, nic.pciSlotNumber});
    const std::optional<std::string> name = vmwareNicName(nic.pciSlotNumber);
    // This list only serves the message below; planNicLinks() gets every NIC, with or without a
    // MAC address.
    if (name && !nic.mac.empty()) vmwareNames.push_back(*name);
  }
  std::vector<NicLink> links = planNicLinks(nics, config.names);
  if (links.empty()) {
    if (vmwareNames.empty()) {
      log_.info("  NIC names: no NIC has both a MAC address and a PCI slot number; nothing");
      log_.info("  to keep.");
    } else {
      log_.info("  NIC names: the guest's network configuration uses none of " +
                joinSpace(vmwareNames) + "; nothing to keep.");
    }
  }
  return links;
}

std::vector<NicLink> Conversion::keepNicNames() {
  log_.info("  Keeping the guest's NIC names (--keep-nic-names, libguestfs)...");
  const std::optional<std::vector<NicLink>> links = planGuestNicLinks(createdQcows_, "qcow2");
  // nicLinksFor() has already logged the reason in both cases, so the images are left unwritten
  // without another message.
  if (!links || links->empty()) return {};
  try {
    Spinner spinner("  writing NIC .link files", 1);
    guestAccess_->writeNicLinks(createdQcows_, *links, &spinner);
  } catch (const V2vError&) {
    log_.error("libguestfs failed to write the NIC .link file(s) into the guest.");
    throw V2vError("nic names failed", "boot_fix", true);
  }
  // Reported only after the write succeeded, as a failure above throws.
  for (const NicLink& link : *links) {
    log_.info("  NIC names: wrote " + link.path + " (" + link.name + " for " + link.mac + ").");
  }
  return *links;
}

}  // namespace tarvolin
