// The readers of guest files for the guest check: os-release, grub.cfg with grubenv, BLS
// entries, fstab, crypttab, the kernel command line, LVM's devices file, and the rewrite of
// a device name. The files come from the guest: whatever they hold, the readers end, and
// every device name they report is a hardware-bound one.
// The first input byte picks the reader; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "guest/guest_files.hpp"

namespace {

using tarvolin::fuzz::require;

void checkBound(const std::vector<tarvolin::BoundName>& names) {
  for (const tarvolin::BoundName& n : names) {
    require(tarvolin::isHardwareBoundName(n.device), "only hardware-bound names are reported");
    require(!n.root || n.neededAtBoot, "the root is always needed");
  }
}

void checkEntry(const std::optional<tarvolin::BootEntry>& e) {
  if (!e) return;
  require(e->kernel.compare(0, 6, "/boot/") == 0, "a kernel path under /boot");
  require(e->initrd.empty() || e->initrd.compare(0, 6, "/boot/") == 0, "an initrd under /boot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: tarvolin::parseOsRelease(text); break;
    case 1: {
      const std::size_t cut = text.find('\f');
      const auto env = tarvolin::parseGrubEnv(cut == std::string::npos ? "" : text.substr(cut));
      checkEntry(tarvolin::grubDefaultEntry(text.substr(0, cut), env));
      break;
    }
    case 2: checkEntry(tarvolin::blsDefaultEntry({{"a", text}, {"b", text.substr(text.size() / 2)}},
                                                 tarvolin::parseGrubEnv(text)));
            break;
    case 3: checkBound(tarvolin::boundNamesInFstab(text)); break;
    case 4: checkBound(tarvolin::boundNamesInCrypttab(text)); break;
    case 5: checkBound(tarvolin::boundNamesInCmdline(text)); break;
    case 6: {
      const tarvolin::LvmDevicesFile f = tarvolin::parseLvmDevicesFile(text);
      require(!f.hardwareIds || f.listsDevices, "hardware ids are listed devices");
      break;
    }
    default: {
      const std::string from = text.substr(0, 12);
      const std::string out = tarvolin::replaceDeviceName(text, from, "UUID=1");
      require(from.empty() || out.size() <= text.size() + 6 * (text.size() / from.size() + 1),
              "a bounded rewrite");
      break;
    }
  }
  (void)tarvolin::newestKernel({text.substr(0, 40), "vmlinuz-" + text.substr(0, 20)});
  return 0;
}
