#include "host/disk_converter.hpp"

namespace tarvolin {

CommandResult QemuImgDiskConverter::convert(const std::string& src, const std::string& dst,
                                            ProgressObserver* progress) {
  // The source format is declared, never probed: a raw file must not be read
  // as some other format because of its first bytes.
  CommandOptions options;
  options.progress = progress;
  return runCommand({"qemu-img", "convert", "-p", "-f", "vmdk", "-O", "qcow2", src, dst}, options);
}

}  // namespace tarvolin
