// Step 2's checks of the disk files and the NICs, and the check of where NICs connect.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "run/nic_plan.hpp"
#include "run/pipeline_helpers.hpp"
#include "run/conversion.hpp"
#include "run/v2v_error.hpp"
#include "vmware/vmdk.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// A regular file (through links) that opens for reading.
bool readableFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  return static_cast<bool>(in);
}


// An extent need not be a regular file (a raw device, say), and qemu-img opens it, not
// the tool: opening a FIFO here would block.
bool readableExtent(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  return access(path.c_str(), R_OK) == 0;
}

}  // namespace

void Conversion::checkDiskFiles() {
  constexpr std::uint64_t kSector = 512;
  for (const VmdkFile& file : diskFiles_.disks) {
    const std::string& disk = file.path;
    if (!readableFile(disk)) {
      noteBlocker("Source disk not found or not readable: " + disk, kExitFailure);
      continue;
    }
    for (const VmdkExtent& extent : file.extents) {
      if (extent.fileName.empty()) continue;
      const std::string path = vmdkExtentPath(disk, extent);
      if (!readableExtent(path)) {
        noteBlocker("Extent file not found or not readable: " + path + " (listed in " + disk + ")",
                    kExitFailure);
        continue;
      }
      if (extent.type != "FLAT" && extent.type != "VMFS") continue;
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(path, ec);
      const std::uint64_t need = (extent.offset + extent.sectors) * kSector;
      if (!ec && size < need) {
        noteBlocker("Flat extent " + path + " is " + std::to_string(size) + " bytes, but " + disk +
                        " says " + std::to_string(need) + ".",
                    kExitFailure);
      }
    }
  }
}

void Conversion::checkNics() {
  const std::vector<DomainSpec::Nic>& nics = nicPlan_.nics;
  for (std::size_t i = 0; i < nics.size(); ++i) {
    const std::string& mac = nics[i].mac;
    if (mac.empty()) continue;
    if (const MacFault fault = macFault(mac); fault != MacFault::kNone) {
      noteBlocker("Source NIC " + nicPlan_.source.at(i).key + " has the MAC address '" + mac +
                      "', which libvirt cannot use (" + macFaultText(fault) +
                      "). Correct or remove the address in the .vmx, then re-run.",
                  kExitFailure);
      continue;
    }
    if (const std::optional<std::string> owner = macInUseBy(mac)) {
      noteBlocker(macInUseText(mac, *owner), kExitFailure);
    }
  }
  // Without --map-network every NIC uses the fallback, which step 1 checked.
  if (options_.networkMaps.empty()) return;
  std::vector<std::string> checked;
  for (const DomainSpec::Nic& nic : nics) {
    const std::string place = nicPlace(nic);
    bool seen = false;
    for (const std::string& c : checked) seen = seen || c == place;
    if (seen) continue;
    checked.push_back(place);
    checkNicTarget(nic.network, nic.bridge);
  }
}

void Conversion::checkNicTarget(const std::string& net, const std::string& bridge) {
  if (!bridge.empty()) {
    if (!libvirt_->hostBridgeExists(bridge)) {
      noteBlocker("Host bridge '" + bridge +
                      "' does not exist; NICs cannot be attached.\n"
                      "Create it, or choose another with --bridge or --map-network, then retry.",
                  kExitFailure);
    }
    return;
  }
  if (libvirt_->networkDefined(net)) {
    if (!libvirt_->networkActive(net)) {
      noteBlocker("libvirt's '" + net + "' network is defined but not active. Start it:\n" +
                      "  virsh net-start " + net + " && virsh net-autostart " + net,
                  kExitFailure);
    }
  } else {
    noteBlocker("libvirt's '" + net +
                    "' network is not defined; NICs cannot be attached.\n"
                    "Define and start it, then retry.",
                kExitFailure);
  }
}

}  // namespace tarvolin
