// Puts a bootloader at the UEFI fallback path of converted images, with guestfish.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvolin/process.hpp"

namespace tarvolin {

enum class BootFixOutcome : std::int32_t {
  kApplied = 0,    // a fallback bootloader is in place (found or written)
  kNoEsp = 1,      // no EFI System Partition
  kError = 2,      // a tool run failed
  kAmbiguous = 3,  // ESP found, but no single bootloader to copy
};

struct BootFixResult {
  BootFixOutcome outcome = BootFixOutcome::kError;
  std::string note;
};

class BootFixer {
 public:
  virtual ~BootFixer() = default;
  // Attaches all images, in order, to every tool run. Raises nothing.
  virtual BootFixResult ensureEfiFallback(const std::vector<std::string>& qcows,
                                          ProgressObserver* progress) = 0;
};

class GuestfishBootFixer final : public BootFixer {
 public:
  BootFixResult ensureEfiFallback(const std::vector<std::string>& qcows,
                                  ProgressObserver* progress) override;
};

}  // namespace tarvolin
