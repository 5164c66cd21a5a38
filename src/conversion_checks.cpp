// Step 2's checks of the disk files and the NICs, and the check of where NICs connect.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "nic_plan.hpp"
#include "pipeline_helpers.hpp"
#include "tarvolin/conversion.hpp"
#include "tarvolin/v2v_error.hpp"
#include "tarvolin/vmx.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// A regular file (through links) that opens for reading.
bool readableFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup through ec instead of throwing, so a missing
  // path ends as false.
  if (!fs::is_regular_file(path, ec) || ec) return false;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  return static_cast<bool>(in);
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A bare "a.vmdk" gives ".", "/a.vmdk" gives "/" (the plain substr would be empty), and
  // "/vm/a.vmdk" gives "/vm".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// noteBlocker throws in a real run, so the first problem ends the check. In a dry run it returns,
// and each continue then skips the tests that make no sense after that problem.
void Conversion::checkDiskFiles() {
  constexpr std::uint64_t kSector = 512;
  for (const std::string& disk : vmdkFiles_) {
    if (!readableFile(disk)) {
      noteBlocker("Source disk not found or not readable: " + disk, kExitFailure);
      continue;
    }
    for (const VmdkExtent& extent : vmdkExtents(disk)) {
      if (extent.fileName.empty()) continue;
      // A relative extent name counts from the folder of its descriptor, not from the working
      // directory.
      const std::string path =
          extent.fileName[0] == '/' ? extent.fileName : dirOf(disk) + "/" + extent.fileName;
      if (!readableFile(path)) {
        noteBlocker("Extent file not found or not readable: " + path + " (listed in " + disk + ")",
                    kExitFailure);
        continue;
      }
      // Only these types are compared by size; a sparse extent file may rightly be smaller than
      // the capacity it describes.
      if (extent.type != "FLAT" && extent.type != "VMFS") continue;
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(path, ec);
      // Offset and length are in sectors: offset 128 with 2048 sectors needs 2176 * 512 = 1114112
      // bytes. A longer file passes.
      const std::uint64_t need = (extent.offset + extent.sectors) * kSector;
      if (!ec && size < need) {
        noteBlocker("Flat extent " + path + " is " + std::to_string(size) + " bytes, but " + disk +
                        " says " + std::to_string(need) + ".",
                    kExitFailure);
      }
    }
  }
}

// Relies on nics_ and sourceNics_ having the same order, since index i names the source NIC in the
// message.
void Conversion::checkNics() {
  for (std::size_t i = 0; i < nics_.size(); ++i) {
    const std::string& mac = nics_[i].mac;
    if (mac.empty()) continue;
    const std::string problem = macProblem(mac);
    if (!problem.empty()) {
      noteBlocker("Source NIC " + sourceNics_.at(i).key + " has the MAC address '" + mac +
                      "', which libvirt cannot use (" + problem +
                      "). Correct or remove the address in the .vmx, then re-run.",
                  kExitFailure);
      continue;
    }
    // This finds a clash before any disk is converted; recheckClashes repeats the test under the
    // host lock.
    const std::string owner = macInUseBy(mac);
    if (!owner.empty()) noteBlocker(macInUseText(mac, owner), kExitFailure);
  }
  // Without --map-network every NIC uses the fallback, which step 1 checked.
  if (options_.networkMaps.empty()) return;
  std::vector<std::string> checked;
  for (const DomainSpec::Nic& nic : nics_) {
    // NICs that share a target are checked once, so a dry run lists a missing network once and not
    // per NIC.
    const std::string place = nicPlace(nic);
    bool seen = false;
    for (const std::string& c : checked) seen = seen || c == place;
    if (seen) continue;
    checked.push_back(place);
    checkNicTarget(nic);
  }
}

void Conversion::checkNicTarget(const DomainSpec::Nic& nic) {
  // The bridge must be tested first: fallbackNic fills in a network name even when a bridge is
  // set, and that network need not exist.
  if (!nic.bridge.empty()) {
    if (!libvirt_->hostBridgeExists(nic.bridge)) {
      noteBlocker("Host bridge '" + nic.bridge +
                      "' does not exist; NICs cannot be attached.\n"
                      "Create it, or choose another with --bridge or --map-network, then retry.",
                  kExitFailure);
    }
    return;
  }
  const std::string& net = nic.network;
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

DomainSpec::Nic Conversion::fallbackNic() const {
  return DomainSpec::Nic(nicModel_, "", options_.network.empty() ? "default" : options_.network,
                         options_.bridge);
}

}  // namespace tarvolin
