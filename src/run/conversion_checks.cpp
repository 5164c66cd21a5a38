// Step 2's checks: the disk files, the planned images, the NICs and where they connect,
// the tools a later step needs, and the free space.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "run/conversion.hpp"
#include "run/domain_macs.hpp"
#include "run/nic_plan.hpp"
#include "run/pipeline_helpers.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"
#include "vmware/vmdk.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// Indexed by a disk's position, 0 to 25; planDiskTargets tests that bound before it indexes, so
// the terminating null is never picked.
constexpr const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";

// A regular file (through links) that opens for reading.
bool readableFile(const std::string& path) {
  // The error_code forms keep a failed query from throwing; a path that cannot be examined counts
  // as unreadable.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  // Opening is the real permission test. It comes after the regular-file test, so a FIFO under
  // this name is turned away before an open could block on it.
  std::ifstream in(path, std::ios::in | std::ios::binary);
  return static_cast<bool>(in);
}


// An extent need not be a regular file (a raw device, say), and qemu-img opens it, not
// the tool: opening a FIFO here would block.
bool readableExtent(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  // access() asks about the permission without opening the path, and it judges by the real user
  // ID, not the effective one.
  return access(path.c_str(), R_OK) == 0;
}

// Any entry counts, a symbolic link itself included (dangling or not): qemu-img would
// write through it. A failed query counts as absent.
bool entryExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

}  // namespace

// planDiskTargets must run first, since it fills targetQcows_ for the loop below. Each problem is
// noted and the checks carry on, so one pass can gather several blockers.
void Conversion::checkTargets() {
  planDiskTargets();
  for (const std::string& target : targetQcows_) {
    if (entryExists(target)) {
      noteBlocker(imageExistsText(target), kExitFailure);
    }
  }

  checkNics();

  // The UEFI case is tested first, so a UEFI guest run with --keep-nic-names gets one blocker
  // about guestfish, not two.
  if (firmware_ == "efi" && !commandExists("guestfish")) {
    noteBlocker(
        "This is a UEFI guest, which needs guestfish (libguestfs-tools) for the boot fix, but it "
        "isn't installed. Install libguestfs-tools and retry.",
        kExitFailure);
  } else if (options_.keepNicNames && !commandExists("guestfish")) {
    noteBlocker(
        "--keep-nic-names needs guestfish (libguestfs-tools) to write into the guest, but it "
        "isn't installed. Install libguestfs-tools and retry.",
        kExitFailure);
  }

  // This one only warns; low space does not become a blocker.
  checkFreeSpace();
}

void Conversion::checkDiskFiles() {
  constexpr std::uint64_t kSector = 512;
  for (const VmdkFile& file : diskFiles_.disks) {
    const std::string& disk = file.path;
    if (!readableFile(disk)) {
      noteBlocker("Source disk not found or not readable: " + sourcePath(disk), kExitFailure);
      // The extents of an unreadable disk file are not looked at, so that file gives one blocker
      // and not a string of them.
      continue;
    }
    for (const VmdkExtent& extent : file.extents) {
      if (extent.fileName.empty()) continue;
      const std::string path = vmdkExtentPath(disk, extent);
      if (!readableExtent(path)) {
        noteBlocker("Extent file not found or not readable: " + sourcePath(path) + " (listed in " +
                        sourcePath(disk) + ")",
                    kExitFailure);
        continue;
      }
      // Only these types store their sectors one after another, so the needed file size follows
      // from the descriptor. A sparse extent may rightly be smaller than the space it describes.
      if (extent.type != "FLAT" && extent.type != "VMFS") continue;
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(path, ec);
      // Offset and length both count 512-byte sectors: offset 128 with 2048 sectors needs 2176 *
      // 512 = 1114112 bytes.
      const std::uint64_t need = (extent.offset + extent.sectors) * kSector;
      // A longer file passes, and a size that cannot be queried, as may happen with a device, is
      // not held against the extent.
      if (!ec && size < need) {
        noteBlocker("Flat extent " + sourcePath(path) + " is " + std::to_string(size) +
                        " bytes, but " + sourcePath(disk) + " says " + std::to_string(need) + ".",
                    kExitFailure);
      }
    }
  }
}

// Works in two passes: first each NIC's own address, then each distinct place the NICs connect to.
// The second pass runs only when --map-network was given.
void Conversion::checkNics() {
  const std::vector<DomainSpec::Nic>& nics = nicPlan_.nics;
  for (std::size_t i = 0; i < nics.size(); ++i) {
    const std::string& mac = nics[i].mac;
    // Without a source address there is nothing that could be malformed or clash.
    if (mac.empty()) continue;
    if (const MacFault fault = macFault(mac); fault != MacFault::kNone) {
      // nicPlan_.source is read with the index of nicPlan_.nics, so the two lists must keep the
      // same order; at() throws if source is the shorter one.
      noteBlocker("Source NIC " + nicPlan_.source.at(i).key + " has the MAC address '" + mac +
                      "', which libvirt cannot use (" + macFaultText(fault) +
                      "). Correct or remove the address in the .vmx, then re-run.",
                  kExitFailure);
      // An address libvirt cannot use is not looked up among the existing domains as well.
      continue;
    }
    if (const std::optional<std::string> owner = macInUseBy(mac)) {
      noteBlocker(macInUseText(mac, *owner), kExitFailure);
    }
  }
  // Without --map-network every NIC uses the fallback, which step 1 checked.
  if (options_.networkMaps.empty()) return;
  // NICs often share a network or bridge. Remembering the places already checked keeps one fault
  // from being noted once per NIC: three NICs on two places lead to two checks.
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

std::optional<std::string> Conversion::macInUseBy(const std::string& wantMac) {
  // Here a failed query finds no owner; the check under the host lock refuses instead.
  const std::optional<DomainMacScan> scan = scanDomainMacs(*libvirt_, wantMac);
  // Only domains whose XML could be read take part. Those in scan->unread are passed over here;
  // recheckClashes asks about them again.
  return scan ? macOwner(scan->read, wantMac) : std::nullopt;
}

// A non-empty bridge decides the matter and net is then ignored; the libvirt network is looked up
// only when no bridge is given.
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

// Fills targetDevs_ and targetQcows_ in step, one entry per source disk in the order of
// vmdkFiles_. Both are cleared first, so a second call replaces the plan and does not append to
// it.
void Conversion::planDiskTargets() {
  targetQcows_.clear();
  targetDevs_.clear();
  // A single disk gets the bare VM name: vmName_ "web" in "/out" gives "/out/web.qcow2", with no
  // device in the file name.
  if (vmdkFiles_.size() == 1) {
    targetDevs_.push_back(devPrefix_ + "a");
    targetQcows_.push_back(outputDir_ + "/" + vmName_ + ".qcow2");
    return;
  }
  // With several disks the device name keeps the files apart: prefix "sd" and VM "web" give
  // "web-sda.qcow2", then "web-sdb.qcow2".
  for (std::size_t i = 0; i < vmdkFiles_.size(); ++i) {
    const std::string suffix = i < 26 ? std::string(1, kLetters[i]) : std::to_string(i);
    const std::string device = devPrefix_ + suffix;
    targetDevs_.push_back(device);
    targetQcows_.push_back(outputDir_ + "/" + vmName_ + "-" + device + ".qcow2");
  }
}

// Estimates the need from the .vmdk files directly in the source folder, without entering
// subfolders, and compares it with the space free at outputDir_.
void Conversion::checkFreeSpace() {
  std::uintmax_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(view_.folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      // A listing that fails midway ends the loop without throwing; what was summed so far is
      // still compared.
      if (ec) break;
      std::error_code fec;
      if (!it->is_regular_file(fec) || fec) continue;
      // The name alone decides, so a .vmdk that this VM does not use is counted too.
      if (!endsWithLower(it->path().filename().string(), ".vmdk")) continue;
      const std::uintmax_t size = fs::file_size(it->path(), fec);
      if (!fec) total += size;
    }
  }
  std::error_code sec;
  const fs::space_info space = fs::space(outputDir_, sec);
  // Stays silent when the free space is unknown or nothing could be summed. With 3 GiB of disks
  // and 2 GiB free it goes on to report ~2048 MB against ~3072 MB.
  if (sec || total == 0 || space.available >= total) return;
  constexpr std::uintmax_t kMiB = 1048576;
  log_.warn("Low space: " + outputDir_ + " has ~" + std::to_string(space.available / kMiB) +
            " MB free; the source disks");
  log_.warn("  total ~" + std::to_string(total / kMiB) +
            " MB. The conversion may not fit (qcow2 is usually");
  log_.warn("  smaller, so it might still succeed).");
}

}  // namespace tarvolin
