/*
 * Runs guestfish several times over the same attached images to give them a bootloader at the UEFI
 * fallback path. Read-only runs come first: list the filesystems, probe the vfat ones until /EFI
 * turns up, then inspect that partition. decideFallback turns the text of the inspection into a
 * decision, and writeScript turns a copy decision into the script of the single run that opens the
 * images for writing. Nothing is kept between calls; the inspection script and its parser are tied
 * by the order of the output lines.
 */
#include "host/boot_fixer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tarvolin {
namespace {

const char kReadFailedNote[] = "libguestfs could not read the converted disk(s).";
const char kWriteFailedNote[] = "libguestfs failed to write the fallback bootloader.";
const char kPresentNote[] = "fallback bootloader already present (left as-is)";
const char kWindowsNote[] = "added \\EFI\\BOOT\\BOOTX64.EFI from the Windows boot manager";
const char kAddedFromPrefix[] = "added \\EFI\\BOOT\\BOOTX64.EFI from ";
const char kWindowsBootManager[] = "/EFI/Microsoft/Boot/bootmgfw.efi";
const char kFallbackPath[] = "/EFI/BOOT/BOOTX64.EFI";
// A shim at the fallback path loads grubx64.efi from its own directory.
const char kFallbackGrubPath[] = "/EFI/BOOT/grubx64.efi";
// Lower case, to be matched against lowered paths. The leading slash demands the whole file name
// and a directory before it, so neither ubuntu/mygrubx64.efi nor a bare grubx64.efi matches.
const char kShimSuffix[] = "/shimx64.efi";
const char kGrubSuffix[] = "/grubx64.efi";

// Only these characters reach a guestfish script line unquoted.
bool isSafePath(const std::string& p) {
  // A path with a space or quote is refused, not escaped; an empty string passes, so candidateFrom
  // tests for that itself.
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Every component a name: no empty, "." or ".." one. A listing line cut out of a file
// name that holds a line break could otherwise name ./BOOT/grubx64.efi.
bool isPlainRelativePath(const std::string& p) {
  // For ubuntu/shimx64.efi the parts are ubuntu, then from index 7 shimx64.efi, where no slash is
  // left and the answer is true. A trailing slash leaves an empty last part and fails.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::size_t end = slash == std::string::npos ? p.size() : slash;
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// "/EFI/" + path for a listing line naming a shim or GRUB below a vendor directory.
std::optional<std::string> candidateFrom(const std::string& line) {
  std::string p = trim(line);
  // guestfish prints find results with a leading "/"; the rules below expect relative paths.
  if (startsWith(p, "/")) p.erase(0, 1);
  // The lowered copy is for matching only; the result keeps the listed case. boot/ is left out
  // because it is the directory being filled, not a source.
  const std::string pl = toLower(p);
  if (pl.empty() || startsWith(pl, "boot/") || !isSafePath(p) || !isPlainRelativePath(p)) {
    return std::nullopt;
  }
  if (!endsWith(pl, kShimSuffix) && !endsWith(pl, kGrubSuffix)) return std::nullopt;
  return "/EFI/" + p;
}

bool isShim(const std::string& path) { return endsWith(toLower(path), kShimSuffix); }

// The one candidate, or the one shim among several; no value otherwise.
std::optional<std::string> chooseSource(const std::vector<std::string>& candidates) {
  // A lone GRUB is accepted here. With ubuntu/shimx64.efi and ubuntu/grubx64.efi the shim wins;
  // two shims, or two GRUBs and no shim, give no value, as nothing tells which one to boot.
  if (candidates.size() == 1) return candidates.front();
  std::string shim;
  int shims = 0;
  for (const std::string& c : candidates) {
    if (isShim(c)) {
      shim = c;
      ++shims;
    }
  }
  if (shims != 1) return std::nullopt;
  return shim;
}

std::optional<std::string> grubBeside(const std::string& shim,
                                      const std::vector<std::string>& candidates) {
  const std::string dir = dirName(shim);
  for (const std::string& c : candidates) {
    if (endsWith(toLower(c), kGrubSuffix) && dirName(c) == dir) return c;
  }
  return std::nullopt;
}

std::vector<std::string> diskArgs(const std::string& mode, const std::vector<std::string>& qcows) {
  std::vector<std::string> argv{"guestfish", mode};
  for (const std::string& qcow : qcows) {
    argv.push_back("-a");
    argv.push_back(qcow);
  }
  return argv;
}

// Commands given as arguments are separated by a ":" element, which the callers supply.
std::vector<std::string> withCommands(std::vector<std::string> argv,
                                      const std::vector<std::string>& commands) {
  argv.insert(argv.end(), commands.begin(), commands.end());
  return argv;
}

}  // namespace

std::vector<std::string> parseVfatDevices(const std::string& listFilesystemsOutput) {
  std::vector<std::string> devices;
  for (const std::string& line : splitLinesNoTrailingEmpty(listFilesystemsOutput)) {
    const std::size_t colon = line.find(':');
    // A line such as "/dev/sda1: vfat" is cut at its first colon; lines without one are skipped.
    if (colon == std::string::npos) continue;
    std::string device = trim(line.substr(0, colon));
    if (!device.empty() && toLower(trim(line.substr(colon + 1))) == "vfat") {
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

std::string inspectionScript(const std::string& esp) {
  return "run\nmount-ro " + esp + " /\nexists " + kFallbackPath + "\nexists " +
         kWindowsBootManager + "\nfind /EFI\n";
}

FallbackDecision decideFallback(const std::string& inspectionOutput) {
  const std::vector<std::string> lines = splitLinesNoTrailingEmpty(inspectionOutput);
  FallbackDecision decision;
  // The size checks let short or empty output count as "not there"; with nothing else found the
  // decision stays at its default, kAmbiguous.
  if (!lines.empty() && answersTrue(lines[0])) {
    decision.action = FallbackAction::kAlreadyPresent;
    decision.note = kPresentNote;
    return decision;
  }
  if (lines.size() > 1 && answersTrue(lines[1])) {
    decision.action = FallbackAction::kCopy;
    decision.source = kWindowsBootManager;
    decision.note = kWindowsNote;
    return decision;
  }

  std::vector<std::string> candidates;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::optional<std::string> candidate = candidateFrom(lines[i]);
    if (candidate) candidates.push_back(std::move(*candidate));
  }
  const std::optional<std::string> chosen = chooseSource(candidates);
  if (!chosen) return decision;
  const std::string& source = *chosen;
  std::string companion;
  if (isShim(source)) {
    // A shim without its GRUB stops at boot, so it is no source on its own.
    const std::optional<std::string> grub = grubBeside(source, candidates);
    if (!grub) return decision;
    companion = *grub;
  }
  decision.action = FallbackAction::kCopy;
  decision.source = source;
  decision.companion = companion;
  decision.note = kAddedFromPrefix + baseName(source);
  return decision;
}

std::string writeScript(const std::string& esp, const FallbackDecision& decision) {
  // Any other decision gives an empty script. A shim source adds a second cp for its GRUB, and
  // mkdir-p does not mind an existing directory.
  if (decision.action != FallbackAction::kCopy || decision.source.empty()) return std::string();
  std::string script = "run\nmount " + esp + " /\nmkdir-p /EFI/BOOT\ncp " + decision.source + " " +
                       kFallbackPath + "\n";
  if (!decision.companion.empty()) {
    script += "cp " + decision.companion + " " + kFallbackGrubPath + "\n";
  }
  return script;
}

BootFixResult GuestfishBootFixer::ensureEfiFallback(const std::vector<std::string>& qcows,
                                                    ProgressObserver* progress) {
  CommandOptions options;
  options.progress = progress;
  options.tickIntervalMs = 100;

  const CommandResult listed =
      runCommand(withCommands(diskArgs("--ro", qcows), {"run", ":", "list-filesystems"}), options);
  if (!listed.ok()) return {BootFixOutcome::kError, kReadFailedNote};

  // A failed probe prints no "true", so it counts as a device without /EFI.
  std::string esp;
  // The first device that answers wins, and later ones are not probed.
  for (const std::string& device : parseVfatDevices(listed.stdoutText)) {
    const CommandResult probe =
        runCommand(withCommands(diskArgs("--ro", qcows),
                                {"run", ":", "mount-ro", device, "/", ":", "is-dir", "/EFI"}),
                   options);
    if (answersTrue(probe.stdoutText)) {
      esp = device;
      break;
    }
  }
  if (esp.empty()) return {BootFixOutcome::kNoEsp, ""};

  options.stdinData = inspectionScript(esp);
  // Only the text counts here: a run that prints nothing ends as kAmbiguous.
  const CommandResult inspected = runCommand(diskArgs("--ro", qcows), options);
  const FallbackDecision decision = decideFallback(inspected.stdoutText);
  switch (decision.action) {
    case FallbackAction::kAlreadyPresent:
      return {BootFixOutcome::kApplied, decision.note};
    case FallbackAction::kAmbiguous:
      return {BootFixOutcome::kAmbiguous, ""};
    case FallbackAction::kCopy:
      break;
  }

  // Replaces the inspection script in the shared options, which must happen before the run below,
  // the only one with --rw.
  options.stdinData = writeScript(esp, decision);
  const CommandResult written = runCommand(diskArgs("--rw", qcows), options);
  if (!written.ok()) return {BootFixOutcome::kError, kWriteFailedNote};
  return {BootFixOutcome::kApplied, decision.note};
}

}  // namespace tarvolin
