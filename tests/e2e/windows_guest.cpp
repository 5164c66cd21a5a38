// Phony Windows guests: their folders, and files read back off converted images.
#include "windows_guest.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "host_state.hpp"
#include "support/test_support.hpp"
#include "test_paths.hpp"
#include "tool_run.hpp"
#include "uefi_image.hpp"

namespace tarvolin {
namespace test {
namespace {

// Turns a non-zero exit into an exception carrying both output streams. That includes a program
// that could not be started (127) and one killed at the time-out, so callers can use the result
// unchecked.
RunResult mustRun(const std::vector<std::string>& argv) {
  RunOptions options;
  options.timeoutSec = 300;
  RunResult r = runProgram(argv, options);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed:\n" + describe(r));
  return r;
}

// The byte range of the NTFS partition of a raw disk: MBR type 7, or GPT's basic data.
Extent ntfsExtent(const std::string& raw) {
  // The dump has one line per partition, with start= and size= counted in sectors; the first line
  // of a matching type wins.
  for (const std::string& line : splitLines(mustRun({"sfdisk", "-d", raw}).out)) {
    std::string upper;
    // Upper-casing a copy makes the type match independent of case, while the numbers are still
    // read from the original line.
    for (char c : line) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool ntfs = upper.find("TYPE=7") != std::string::npos ||
                      upper.find("TYPE=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") != std::string::npos;
    const size_t start = line.find("start=");
    const size_t size = line.find("size=");
    if (!ntfs || start == std::string::npos || size == std::string::npos) continue;
    Extent e;
    // stoull skips the padding after the equals sign and stops at the comma: "start=     2048,"
    // gives 2048 * 512 = 1048576 bytes.
    e.offset = std::stoull(line.substr(start + 6)) * 512;
    e.size = std::stoull(line.substr(size + 5)) * 512;
    return e;
  }
  throw std::runtime_error("no NTFS partition on " + raw);
}

}  // namespace

void makeWindowsFolder(const std::string& dir, const std::string& name, const std::string& mac,
                       const std::string& variant) {
  std::vector<std::string> argv{"bash",
                                std::string(kSourceDir) + "/tests/support/vms/make-windows-vm.sh",
                                "--cache", TARVOLIN_E2E_WINDOWS_CACHE,
                                "--make-hive", TARVOLIN_E2E_MAKE_HIVE,
                                "--variant", variant,
                                "--mac", mac,
                                dir, name};
  RunOptions options;
  // The error text below repeats this limit, so change both together.
  options.timeoutSec = 300;
  const RunResult r = runProgram(argv, options);
  if (r.exitCode != 0) {
    throw std::runtime_error(std::string("step 'make-windows-vm.sh' ") +
                             (r.timedOut ? "did not end within 300 s" : "failed") + ":\n" +
                             describe(r));
  }
}

// Returns guest path to host copy in `outDir`. The two raw files have fixed names in `scratchDir`,
// so calls running at the same time need separate directories.
std::map<std::string, std::string> ntfsFiles(const std::string& image, const std::string& format,
                                             const std::vector<std::string>& paths,
                                             const std::string& scratchDir,
                                             const std::string& outDir) {
  const std::string raw = scratchDir + "/ntfs-disk.raw";
  const std::string part = scratchDir + "/ntfs-part.raw";
  std::map<std::string, std::string> files;
  try {
    toRaw(image, format, raw);
    const Extent e = ntfsExtent(raw);
    // The iflag values make skip and count bytes, not 1 MiB blocks, so the partition is cut out
    // exactly while still being read in large blocks.
    mustRun({"dd", "if=" + raw, "of=" + part, "bs=1M", "iflag=skip_bytes,count_bytes",
             "skip=" + std::to_string(e.offset), "count=" + std::to_string(e.size),
             "conv=sparse", "status=none"});
    for (const std::string& path : paths) {
      const RunResult r = runProgram({"ntfscat", part, path});
      // A path that ntfscat cannot read gets no key in the result instead of failing the call.
      if (r.exitCode != 0) continue;
      // Only the last path component names the copy, so the requested paths need distinct file
      // names.
      const std::string out = outDir + "/" + path.substr(path.rfind('/') + 1);
      writeFile(out, r.out);
      files[path] = out;
    }
  } catch (...) {
    std::remove(raw.c_str());
    std::remove(part.c_str());
    throw;
  }
  std::remove(raw.c_str());
  std::remove(part.c_str());
  return files;
}

// Joins wrapped output into one line so that a phrase can be found across line breaks: "a  b"
// followed by " c" becomes "a b c".
std::string flatText(const std::string& text) {
  std::string out;
  for (const std::string& line : splitLines(text)) {
    // The added blank keeps the last word of a line apart from the first word of the next.
    for (char c : stripStamp(line) + " ") {
      const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
      if (space && (out.empty() || out.back() == ' ')) continue;
      out += space ? ' ' : c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace test
}  // namespace tarvolin
