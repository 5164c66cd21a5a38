// The boot fixer's readers of guestfish output. The listing comes from the guest's own
// file system, so whatever it holds, a chosen source must be a plain path below a
// vendor directory of /EFI, and the write script must be the fixed commands only.
// The input is split at its first NUL: list-filesystems output, then inspection output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "host/boot_fixer.hpp"

namespace {

using tarvolin::FallbackAction;
using tarvolin::FallbackDecision;
using tarvolin::fuzz::require;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool hasOnlyPathChars(const std::string& p) {
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The path's components after "/EFI/": every one a plain name (no "", "." or "..").
std::vector<std::string> componentsBelowEfi(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 5;  // after "/EFI/"
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

void checkCopiedPath(const std::string& path, const char* suffix) {
  require(path.compare(0, 5, "/EFI/") == 0, "a copied path starts with /EFI/");
  require(hasOnlyPathChars(path), "a copied path has only letters, digits and / . _ -");
  const std::vector<std::string> parts = componentsBelowEfi(path);
  require(parts.size() >= 2, "a copied path lies below a vendor directory");
  for (const std::string& part : parts) {
    require(!part.empty() && part != "." && part != "..", "a copied path is made of plain names");
  }
  require(lower(parts.front()) != "boot", "a copied path never lies under /EFI/BOOT/");
  if (suffix) require(lower(parts.back()) == suffix, "the companion is a grubx64.efi");
}

std::size_t countLines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string listing = input.substr(0, nul);
  const std::string inspection = nul == std::string::npos ? input : input.substr(nul + 1);

  const std::vector<std::string> devices = tarvolin::parseVfatDevices(listing);
  std::string esp = "/dev/sda1";
  for (const std::string& device : devices) {
    require(!device.empty(), "a vfat device has a name");
    require(device.find('\n') == std::string::npos, "a vfat device is one line");
    esp = device;
  }

  const FallbackDecision d = tarvolin::decideFallback(inspection);
  const std::string script = tarvolin::writeScript(esp, d);
  switch (d.action) {
    case FallbackAction::kAlreadyPresent:
    case FallbackAction::kAmbiguous:
      require(d.source.empty() && d.companion.empty(), "no source unless copying");
      require(script.empty(), "nothing is written unless copying");
      break;
    case FallbackAction::kCopy: {
      checkCopiedPath(d.source, nullptr);
      const std::string dir = d.source.substr(0, d.source.rfind('/'));
      const std::string listedName = d.source.substr(d.source.rfind('/') + 1);
      const std::string name = lower(listedName);
      require(name == "shimx64.efi" || name == "grubx64.efi" || name == "bootmgfw.efi",
              "the source is a shim, GRUB or the Windows boot manager");
      if (name == "shimx64.efi") {
        require(!d.companion.empty(), "a shim is copied with its GRUB");
        checkCopiedPath(d.companion, "grubx64.efi");
        require(d.companion.substr(0, d.companion.rfind('/')) == dir,
                "the companion lies beside the shim");
      } else {
        require(d.companion.empty(), "only a shim has a companion");
      }
      const std::string added = "added \\EFI\\BOOT\\BOOTX64.EFI from ";
      require(d.note == added + (name == "bootmgfw.efi" ? "the Windows boot manager" : listedName),
              "the note names the copied file");
      // run, mount, mkdir-p, cp, and a second cp for the companion: nothing else.
      require(countLines(script) == (d.companion.empty() ? 4u : 5u),
              "the write script has only its commands");
      break;
    }
  }
  return 0;
}
