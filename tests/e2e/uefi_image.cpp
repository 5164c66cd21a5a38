/*
 * Checks converted UEFI disks in two ways: by comparing the image with its source, and by booting
 * it. For the comparison both disks become raw files, the EFI system partition is located in the
 * partition table, its files are read out with mtools, and the bytes outside it are compared
 * directly. For the boot, qemu runs OVMF on throwaway overlays while the serial log is searched
 * for a marker. The outside programs run through tool_run; a failed helper step throws, while
 * differences between the disks are reported as gtest failures.
 */
#include "uefi_image.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host_state.hpp"
#include "support/test_support.hpp"
#include "tool_run.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

// A program that cannot be started (127) or is killed at the time-out (137) throws as well, with
// its output in the message.
RunResult mustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  RunOptions options;
  options.env = env;
  options.timeoutSec = 300;
  RunResult r = runProgram(argv, options);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed:\n" + describe(r));
  return r;
}

std::string lower(std::string s) {
  // tolower() is undefined for negative values, which a plain char holds for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The format is given outright so that qemu-img does not guess it from the content.
void toRaw(const std::string& image, const std::string& format, const std::string& rawPath) {
  mustRun({"qemu-img", "convert", "-q", "-f", format, "-O", "raw", image, rawPath});
}

Extent espExtent(const std::string& rawPath) {
  // "   1            2048           83967   40.0 MiB    EF00  EFI system partition"
  Extent e;
  // Title and header lines fail to parse as a row and are skipped. The first EF00 row wins;
  // without one the Extent comes back as constructed.
  for (const auto& line : splitLines(mustRun({"sgdisk", "-p", rawPath}).out)) {
    std::istringstream row(line);
    unsigned long long number = 0, first = 0, last = 0;
    std::string size, unit, code;
    if (!(row >> number >> first >> last >> size >> unit >> code) || code != "EF00") continue;
    // Sectors are 512 bytes and the last one is included. For the row above: offset 2048 * 512 =
    // 1048576, size (83967 - 2048 + 1) * 512 = 41943040, which is 40 MiB.
    e.offset = first * 512;
    e.size = (last - first + 1) * 512;
    break;
  }
  return e;
}

std::map<std::string, std::string> fatFiles(const std::string& rawPath, const Extent& extent,
                                            const std::string& scratchDir) {
  const std::string dest = scratchDir + "/fat-" + std::to_string(extent.offset);
  std::error_code ec;
  // The folder is named after the offset, so reading the source and then the converted disk uses
  // the same one. Files left from the first would otherwise pass for files of the second.
  fs::remove_all(dest, ec);
  fs::create_directories(dest);
  RunOptions options;
  // Turns off the consistency checks with which mtools refuses some file systems.
  options.env = {"MTOOLS_SKIP_CHECK=1"};
  RunResult r = runProgram(
      {"mcopy", "-s", "-n", "-i", rawPath + "@@" + std::to_string(extent.offset), "::*", dest},
      options);
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // FAT names ignore case, so the keys are lower-case paths relative to the root of the
    // partition.
    files[lower(fs::relative(it->path(), dest).string())] = readFile(it->path().string());
  }
  // An empty map therefore means that mcopy itself exited with 0.
  if (files.empty() && r.exitCode != 0) throw std::runtime_error("mcopy failed:\n" + describe(r));
  return files;
}

// Gives the offset of the first differing byte, or -1 when there is none. A file that cannot be
// opened gives 0, which callers see as a difference.
long long firstDifferenceOutside(const std::string& rawA, const std::string& rawB,
                                 const Extent& extent) {
  std::ifstream a(rawA, std::ios::binary), b(rawB, std::ios::binary);
  if (!a || !b) return 0;
  std::vector<char> bufA(1 << 20), bufB(1 << 20);
  long long pos = 0;
  while (true) {
    a.read(bufA.data(), static_cast<std::streamsize>(bufA.size()));
    b.read(bufB.data(), static_cast<std::streamsize>(bufB.size()));
    std::streamsize na = a.gcount(), nb = b.gcount();
    for (std::streamsize i = 0; i < std::min(na, nb); ++i) {
      uint64_t at = static_cast<uint64_t>(pos + i);
      // The range is half open: offset 1048576 with size 41943040 leaves out bytes 1048576 to
      // 42991615.
      if (at >= extent.offset && at < extent.offset + extent.size) continue;
      if (bufA[static_cast<size_t>(i)] != bufB[static_cast<size_t>(i)]) return pos + i;
    }
    // A different length counts wherever the shorter file ends: with 1 MiB against 1.5 MiB the
    // second pass reads 0 and 524288 bytes, and 1048576 is returned.
    if (na != nb) return pos + std::min(na, nb);
    if (na == 0) return -1;
    pos += na;
  }
}

// The keys of `added` must be lower-case paths with forward slashes, as fatFiles() makes them, or
// they match nothing.
void expectOnlyFallbackAdded(const std::string& vmdk, const std::string& image,
                             const std::map<std::string, std::string>& added,
                             const std::string& scratchDir) {
  const std::string before = scratchDir + "/before.raw", after = scratchDir + "/after.raw";
  toRaw(vmdk, "vmdk", before);
  toRaw(image, "qcow2", after);
  Extent esp = espExtent(before);
  // Without a partition there is nothing to compare, so this leaves the function; the checks below
  // let it go on.
  ASSERT_GT(esp.size, 0u) << "the source has no ESP";
  Extent espAfter = espExtent(after);
  EXPECT_EQ(espAfter.offset, esp.offset);
  EXPECT_EQ(espAfter.size, esp.size);
  EXPECT_EQ(firstDifferenceOutside(before, after, esp), -1) << "the image changed outside the ESP";
  // The expected content is the source's files plus the added ones. The first loop below finds
  // missing and changed files, the second finds extra ones.
  std::map<std::string, std::string> want = fatFiles(before, esp, scratchDir);
  for (const auto& [path, content] : added) {
    EXPECT_EQ(want.count(path), 0u) << path << " was already on the source ESP";
    want[path] = content;
  }
  std::map<std::string, std::string> got = fatFiles(after, esp, scratchDir);
  for (const auto& [path, content] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing on the converted ESP: " << path;
    } else {
      // Compared inside EXPECT_TRUE so that a failure prints the sizes and not the binary content
      // of both files.
      EXPECT_TRUE(it->second == content) << path << " differs (" << it->second.size()
                                         << " bytes, expected " << content.size() << ")";
    }
  }
  for (const auto& entry : got)
    EXPECT_EQ(want.count(entry.first), 1u) << "unexpected file on the ESP: " << entry.first;
  // Each raw file has the full virtual size of the disk.
  fs::remove(before);
  fs::remove(after);
}

Ovmf findOvmf() {
  static const std::pair<const char*, const char*> kPairs[] = {
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"},
      {"/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"},
      {"/usr/share/edk2/ovmf/OVMF_CODE.fd", "/usr/share/edk2/ovmf/OVMF_VARS.fd"},
  };
  // Code and variable store must come from the same build, so a pair counts only when both files
  // exist. The first such pair wins; the caller recognises none by the empty code path.
  for (const auto& p : kPairs)
    if (fileExists(p.first) && fileExists(p.second)) return {p.first, p.second};
  return {};
}

BootResult bootUefi(const std::vector<std::string>& images, const std::string& bus,
                    const std::string& marker, const std::string& workDir, int timeoutSec,
                    const std::string& giveUpOn) {
  BootResult result;
  Ovmf ovmf = findOvmf();
  if (ovmf.code.empty()) throw std::runtime_error("no OVMF firmware on this host");
  const std::string vars = workDir + "/OVMF_VARS.fd";
  // The firmware writes to its variable store, so each boot gets a fresh copy of the template.
  fs::copy_file(ovmf.vars, vars, fs::copy_options::overwrite_existing);
  const std::string serial = workDir + "/serial.log";

  // qemu's option parser splits at commas: the work folder must not hold any.
  std::vector<std::string> argv{"qemu-system-x86_64", "-machine", "q35", "-accel", "tcg",
                                "-m", "512", "-nodefaults", "-display", "none", "-no-reboot",
                                "-serial", "file:" + serial,
                                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + ovmf.code,
                                "-drive", "if=pflash,format=raw,unit=1,file=" + vars};
  // `bus` must be "sata" or "virtio": disks that are not virtio attach to this controller by its
  // id.
  if (bus == "sata") argv.insert(argv.end(), {"-device", "ahci,id=ahci"});
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string overlay = workDir + "/boot-" + std::to_string(i) + ".qcow2";
    // Guest writes land in the overlay, so the image under test stays as it was. The path is
    // absolute because qemu looks up a relative backing file from the overlay's folder.
    mustRun({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b",
             fs::absolute(images[i]).string(), overlay});
    const std::string id = "d" + std::to_string(i);
    argv.insert(argv.end(), {"-drive", "file=" + overlay + ",format=qcow2,if=none,id=" + id});
    if (bus == "virtio") {
      argv.insert(argv.end(), {"-device", "virtio-blk-pci,drive=" + id});
    } else {
      argv.insert(argv.end(), {"-device", "ide-hd,drive=" + id + ",bus=ahci." + std::to_string(i)});
    }
  }

  RunOptions options;
  // The extra 30 s let the wait below expire first: with timeoutSec 120 it gives up at 120 s,
  // before the child's own deadline at 150 s would mark the run as hung.
  options.timeoutSec = timeoutSec + 30;
  ChildProcess qemu(argv, options);
  auto seen = [&](const std::string& text) {
    // An empty text would be found in any log, so an empty giveUpOn has to count as not seen.
    return !text.empty() && readFile(serial).find(text) != std::string::npos;
  };
  qemu.waitUntil([&] { return seen(marker) || seen(giveUpOn); }, timeoutSec * 1000);
  // Searched again because the wait also ends on giveUpOn, at the time limit or when qemu exits.
  result.reached = seen(marker);
  // The marker is the proof; whether the guest has halted yet does not matter.
  qemu.signalGroup(SIGKILL);
  RunResult r = qemu.wait();
  result.serial = readFile(serial);
  result.qemuOutput = r.out + r.err;
  return result;
}

}  // namespace test
}  // namespace tarvolin
