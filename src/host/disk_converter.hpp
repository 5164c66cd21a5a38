// Converts one VMDK into a qcow2 image with qemu-img.
#pragma once

#include <string>

#include "host/process.hpp"

namespace tarvolin {

class DiskConverter {
 public:
  virtual ~DiskConverter() = default;
  // The tool's result, unchanged; the caller decides what a failure means.
  virtual CommandResult convert(const std::string& src, const std::string& dst,
                                ProgressObserver* progress) = 0;
};

class QemuImgDiskConverter final : public DiskConverter {
 public:
  CommandResult convert(const std::string& src, const std::string& dst,
                        ProgressObserver* progress) override;
};

}  // namespace tarvolin
