// Puts a bootloader at the UEFI fallback path of converted images, with guestfish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/process.hpp"

namespace tarvolin {

enum class BootFixOutcome : std::int32_t {
  kApplied = 0,    // a fallback bootloader is in place (found or written)
  kNoEsp = 1,      // no EFI System Partition
  kError = 2,      // a tool run failed
  kAmbiguous = 3,  // ESP found, but no single bootloader to copy
};

// The answer of ensureEfiFallback. The outcome alone says whether the fix failed (a
// result nobody filled in says kError); the note is the one operator line that goes with
// it, never a second channel: with kApplied what is in place (an info line), with kError
// what failed (an error line, before the step's own), empty with kNoEsp and kAmbiguous,
// whose texts are the step's.
struct BootFixResult {
  BootFixOutcome outcome = BootFixOutcome::kError;
  std::string note;
};

class BootFixer {
 public:
  virtual ~BootFixer() = default;
  // Attaches all images, in order, to every tool run. Raises nothing: a failed tool run
  // is the outcome kError.
  virtual BootFixResult ensureEfiFallback(const std::vector<std::string>& qcows,
                                          ProgressObserver* progress) = 0;
};

// What the inspection of an ESP calls for.
enum class FallbackAction : std::int32_t {
  kAlreadyPresent = 0,  // \EFI\BOOT\BOOTX64.EFI exists: leave it alone
  kCopy = 1,            // copy `source` (and `companion`, if any) into /EFI/BOOT
  kAmbiguous = 2,       // no single bootable source: write nothing
};

struct FallbackDecision {
  FallbackAction action = FallbackAction::kAmbiguous;
  std::string source;     // path on the ESP, letter case as listed; empty unless kCopy
  std::string companion;  // grubx64.efi beside a shim source, else empty
  std::string note;       // for kAlreadyPresent and kCopy
};

// The pure parts of GuestfishBootFixer, total over any input.

// Devices whose type is vfat in `list-filesystems` output, in output order.
std::vector<std::string> parseVfatDevices(const std::string& listFilesystemsOutput);
// Guestfish script that tests the fallback and the Windows boot manager, then lists /EFI.
std::string inspectionScript(const std::string& esp);
// Reads the output of inspectionScript.
FallbackDecision decideFallback(const std::string& inspectionOutput);
// Guestfish script that writes a kCopy decision to the ESP.
std::string writeScript(const std::string& esp, const FallbackDecision& decision);

class GuestfishBootFixer final : public BootFixer {
 public:
  BootFixResult ensureEfiFallback(const std::vector<std::string>& qcows,
                                  ProgressObserver* progress) override;
};

}  // namespace tarvolin
