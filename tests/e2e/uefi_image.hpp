// What a converted UEFI disk holds and whether it boots: the ESP read without libguestfs
// (qemu-img, sgdisk and mtools), and a boot under OVMF through throw-away overlays.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvolin {
namespace test {

struct Extent {
  uint64_t offset = 0;
  uint64_t size = 0;  // 0: none
};

// Writes `image` (in `format`) as the raw file `rawPath`. Throws when qemu-img fails.
void toRaw(const std::string& image, const std::string& format, const std::string& rawPath);
// The byte range of the first EFI System Partition (type EF00) of a raw GPT disk.
Extent espExtent(const std::string& rawPath);
// The files of the FAT file system at `extent` of `rawPath`: path below its root, with
// '/' separators and lower-cased (FAT ignores case), to content. Uses `scratchDir`.
std::map<std::string, std::string> fatFiles(const std::string& rawPath, const Extent& extent,
                                            const std::string& scratchDir);
// Offset of the first byte at which the raw files differ outside `extent` (sizes count);
// -1 when they agree everywhere outside it.
long long firstDifferenceOutside(const std::string& rawA, const std::string& rawB,
                                 const Extent& extent);

// Checks the converted ESP disk `image` (qcow2) against its source `vmdk`: the same ESP,
// the same bytes outside it, and on it the source's files plus exactly `added` (lower-case
// path to content). Raw copies go to `scratchDir` and are removed again.
void expectOnlyFallbackAdded(const std::string& vmdk, const std::string& image,
                             const std::map<std::string, std::string>& added,
                             const std::string& scratchDir);

// The OVMF code and variable-store images of this host (4M builds first); empty when none.
struct Ovmf {
  std::string code, vars;
};
Ovmf findOvmf();

struct BootResult {
  bool reached = false;  // the marker appeared on the serial console
  std::string serial;    // the console output
  std::string qemuOutput;
};
// Boots `images` (qcow2, the first being the boot disk) on a q35 machine under OVMF without
// KVM, from a fresh copy of the variable store so that the firmware has no boot entries
// and takes the fallback path. Each image is reached through a qcow2 overlay in `workDir`,
// so the images stay unchanged. `bus` is the guest disk bus: "sata" or "virtio". Returns
// once `marker` (or, when not empty, `giveUpOn`) is on the serial console, qemu has ended,
// or `timeoutSec` has passed. `workDir` must not hold a comma (qemu's option syntax).
BootResult bootUefi(const std::vector<std::string>& images, const std::string& bus,
                    const std::string& marker, const std::string& workDir, int timeoutSec,
                    const std::string& giveUpOn = "");

}  // namespace test
}  // namespace tarvolin
