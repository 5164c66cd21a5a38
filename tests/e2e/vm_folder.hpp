// Builds VMware VM folders for end-to-end tests: a .vmx as VMware writes it and real VMDK disks.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvolin {
namespace test {

// What the guest disk holds before it is written as a VMDK.
enum class DiskContent {
  kData,   // no partition table; a few MiB of random data at several offsets
  kEsp,    // GPT: an EFI System Partition holding DiskDef::espTree, then an ext4 root
  kNoEsp,  // GPT: an ext4 root only (a UEFI guest whose ESP is gone)
};

// How the disk is stored as VMware stores it.
enum class VmdkLayout {
  kMonolithicSparse,  // one hosted sparse file (Workstation's default)
  kMonolithicFlat,    // a descriptor and a preallocated NAME-flat.vmdk extent (qemu-img's form)
  kTwoGbSparse,       // a descriptor and 2 GiB sparse extents NAME-s001.vmdk, ...
  kStreamOptimized,   // one compressed stream (OVA export)
  kEsxiFlat,          // ESXi: createType "vmfs" descriptor and a NAME-flat.vmdk extent
  kSnapshotDelta,     // a snapshot delta descriptor on a parent NAME-base.vmdk (also created)
  kCorruptStream,     // streamOptimized whose first grain is damaged: qemu-img fails part-way
  kExternal,          // not created: fileName is an absolute path to an existing VMDK
};

struct DiskDef {
  DiskDef(std::string device, std::string fileName, VmdkLayout layout = VmdkLayout::kMonolithicSparse,
           DiskContent content = DiskContent::kData, int sizeMib = 64)
      : device(std::move(device)), fileName(std::move(fileName)), layout(layout), content(content),
        sizeMib(sizeMib) {}

  std::string device;    // VMX device key: "scsi0:0", "sata0:1", "ide1:0", ...
  std::string fileName;  // as written in the VMX: relative to the folder, or absolute
  VmdkLayout layout = VmdkLayout::kMonolithicSparse;
  DiskContent content = DiskContent::kData;
  int sizeMib = 64;
  std::string espTree;  // kEsp: directory whose tree is copied onto the ESP
};

struct VmDef {
  std::string displayName;
  std::string guestOs = "debian11-64";
  std::string firmware = "bios";  // written only when not "bios", as VMware does
  int cpus = 2;
  int coresPerSocket = 1;
  int memoryMb = 1024;
  std::vector<std::string> macs;  // one NIC with a generated address each
  std::vector<DiskDef> disks;    // written to the VMX in this order
  bool cdrom = true;              // an ISO CD-ROM on sata0:5 that a conversion must skip
  std::vector<std::string> extraLines;  // appended verbatim
};

// A VM folder on disk. The constructor creates `dir` (and parents), the .vmx named after
// the display name, and every disk that is not kExternal. Throws std::runtime_error when a
// fixture tool fails. The folder is not removed: put it inside a TempDir.
class VmFolder {
 public:
  VmFolder(std::string dir, VmDef def);

  const std::string& dir() const { return dir_; }
  const VmDef& def() const { return def_; }
  std::string vmxPath() const;
  // The descriptor of disk i as the tool resolves it (folder + "/" + fileName, or absolute).
  std::string diskPath(size_t i) const;

 private:
  std::string dir_;
  VmDef def_;
};

// The .vmx text for `def`, in the shape and key spelling VMware uses.
std::string vmxText(const VmDef& def);

// Writes one disk as `path` (a .vmdk) with the given layout and content.
void buildDisk(const std::string& path, const DiskDef& disk);

// "tarvolin-test-<what>-<pid>-<random>": a name no real VM has and no parallel test shares.
std::string uniqueName(const std::string& what);
// A random MAC 00:50:56:xx:xx:xx in VMware's manual range, lower case.
std::string randomMac();

}  // namespace test
}  // namespace tarvolin
