// Test helpers for the boot fixer: a scripted stand-in for guestfish and real disk images.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "host/process.hpp"
#include "test_paths.hpp"

namespace tarvolin {
namespace test {

// Sets PATH for the lifetime of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    const char* old = getenv("PATH");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() {
    if (hadOld_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Counts the tool runs (one onFinish each) and when each ended. With a limit, a run that
// lasts longer is reported by the label of its kind and its programs are killed, so that a
// hung appliance fails the test at once and names the step.
class RunClock : public ProgressObserver {
 public:
  using Clock = std::chrono::steady_clock;
  RunClock() = default;
  RunClock(std::vector<std::string> labels, int limitSec)
      : labels_(std::move(labels)), limitSec_(limitSec) {}

  void onTick() override {
    ++ticks;
    if (limitSec_ <= 0 || !hang.empty()) return;
    const Clock::time_point since = finishes.empty() ? start : finishes.back();
    if (Clock::now() - since < std::chrono::seconds(limitSec_)) return;
    const size_t run = finishes.size();
    hang = "guestfish run " + std::to_string(run + 1) + " (" +
           (run < labels_.size() ? labels_[run] : std::string("extra run")) +
           ") did not end within " + std::to_string(limitSec_) + " s; killed: " +
           killDescendants(getpid());
    std::cerr << "[ hung ] " << hang << std::endl;
  }
  void onFinish() override { finishes.push_back(Clock::now()); }
  // Seconds each run took, in order.
  std::vector<double> durations() const {
    std::vector<double> out;
    Clock::time_point prev = start;
    for (const Clock::time_point& t : finishes) {
      out.push_back(std::chrono::duration<double>(t - prev).count());
      prev = t;
    }
    return out;
  }

  Clock::time_point start = Clock::now();
  std::vector<Clock::time_point> finishes;
  int ticks = 0;
  // Set when a run outlasted the limit.
  std::string hang;

 private:
  std::vector<std::string> labels_;
  int limitSec_ = 0;
};

// A guestfish on a private PATH directory. Each call records its argument vector (one
// argument a line) in callN.argv and its standard input in callN.stdin, then answers:
// list-filesystems with `listOutput` and `listStatus`, is-dir with "true" for the device
// `espDevice` and "false" otherwise, exiting with `probeStatus`, a --ro run without commands
// (inspection) with `inspectOutput`, and a --rw run with `writeStatus`.
class FakeGuestfish {
 public:
  struct Answers {
    std::string listOutput;
    int listStatus = 0;
    std::string espDevice;
    int probeStatus = 0;
    std::string inspectOutput;
    int writeStatus = 0;
  };

  explicit FakeGuestfish(const Answers& answers) {
    writeFile(dir_.file("list.out"), answers.listOutput);
    writeFile(dir_.file("list.rc"), std::to_string(answers.listStatus) + "\n");
    writeFile(dir_.file("esp"), answers.espDevice + "\n");
    writeFile(dir_.file("probe.rc"), std::to_string(answers.probeStatus) + "\n");
    writeFile(dir_.file("inspect.out"), answers.inspectOutput);
    writeFile(dir_.file("write.rc"), std::to_string(answers.writeStatus) + "\n");
    std::string script = "#!/bin/sh\nD='" + dir_.path() + "'\n";
    script +=
        "n=0\n"
        "while [ -e \"$D/call$n.argv\" ]; do n=$((n + 1)); done\n"
        ": > \"$D/call$n.argv\"\n"
        "for a in guestfish \"$@\"; do printf '%s\\n' \"$a\" >> \"$D/call$n.argv\"; done\n"
        "/bin/cat > \"$D/call$n.stdin\"\n"
        "prev= dev= kind=inspect\n"
        "[ \"$1\" = --rw ] && kind=write\n"
        "for a in \"$@\"; do\n"
        "  case $a in list-filesystems) kind=list ;; is-dir) kind=probe ;; esac\n"
        "  [ \"$prev\" = mount-ro ] && dev=$a\n"
        "  prev=$a\n"
        "done\n"
        "case $kind in\n"
        "  list) /bin/cat \"$D/list.out\"; read rc < \"$D/list.rc\"; exit \"$rc\" ;;\n"
        "  probe) read esp < \"$D/esp\"\n"
        "    if [ \"$dev\" = \"$esp\" ]; then echo true; else echo false; fi\n"
        "    read rc < \"$D/probe.rc\"; exit \"$rc\" ;;\n"
        "  inspect) /bin/cat \"$D/inspect.out\" ;;\n"
        "  write) read rc < \"$D/write.rc\"; exit \"$rc\" ;;\n"
        "esac\n"
        "exit 0\n";
    writeFile(dir_.file("guestfish"), script);
    std::filesystem::permissions(dir_.file("guestfish"), std::filesystem::perms::owner_all);
  }

  const std::string& dir() const { return dir_.path(); }
  int calls() const {
    int n = 0;
    while (fileExists(dir_.file("call" + std::to_string(n) + ".argv"))) ++n;
    return n;
  }
  std::vector<std::string> argv(int call) const {
    std::vector<std::string> args;
    const std::string text = readFile(dir_.file("call" + std::to_string(call) + ".argv"));
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
      args.push_back(text.substr(start, lf - start));
    }
    return args;
  }
  std::string stdinText(int call) const {
    return readFile(dir_.file("call" + std::to_string(call) + ".stdin"));
  }

 private:
  TempDir dir_;
};

// A few KiB of random bytes, so that a read-back shows which file was copied.
inline std::string randomContent() {
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(4096 + byte(gen) * 8, '\0');
  for (char& c : s) c = static_cast<char>(byte(gen));
  return s;
}

// One partition for make-disk.sh: kind esp, vfat or ext4, and for FAT the files to put in it.
struct PartSpec {
  std::string kind;
  int sizeMib = 0;
  std::vector<std::string> files;  // relative to the partition root, e.g. "EFI/ubuntu/shimx64.efi"
};

inline bool runOk(const std::vector<std::string>& argv) { return runCommand(argv).ok(); }

// Builds `qcow` from `parts`, the file trees next to it; returns the random content of each
// file, keyed "N/path" (N = partition number). On failure `qcow` does not exist.
inline std::vector<std::pair<std::string, std::string>> makeImage(
    const std::string& qcow, const std::vector<PartSpec>& parts) {
  std::vector<std::pair<std::string, std::string>> contents;
  std::vector<std::string> argv{"bash", std::string(kSourceDir) + "/tests/support/make-disk.sh",
                                qcow, "0"};
  int total = 2;  // GPT headers and alignment
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartSpec& part = parts[i];
    total += part.sizeMib;
    std::string arg = part.kind + ":" + std::to_string(part.sizeMib);
    if (!part.files.empty()) {
      const std::string root = qcow + ".tree" + std::to_string(i + 1);
      for (const std::string& f : part.files) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + f).parent_path());
        const std::string content = randomContent();
        writeFile(root + "/" + f, content);
        contents.emplace_back(std::to_string(i + 1) + "/" + f, content);
      }
      arg += ":" + root;
    }
    argv.push_back(arg);
  }
  argv[3] = std::to_string(total);
  if (!runOk(argv)) std::remove(qcow.c_str());
  return contents;
}

// Reads `path` from FAT partition `partition` of `qcow`, without guestfish.
inline std::optional<std::string> readFatFile(const std::string& qcow, int partition,
                                              const std::string& path) {
  TempDir tmp;
  const std::string raw = tmp.file("disk.raw");
  if (!runOk({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow, raw})) return std::nullopt;
  const CommandResult info = runCommand({"sgdisk", "-i", std::to_string(partition), raw});
  const std::string label = "First sector: ";
  const std::size_t at = info.stdoutText.find(label);
  if (!info.ok() || at == std::string::npos) return std::nullopt;
  const unsigned long long offset =
      std::strtoull(info.stdoutText.c_str() + at + label.size(), nullptr, 10) * 512;
  const std::string out = tmp.file("out");
  if (!runOk({"mcopy", "-n", "-i", raw + "@@" + std::to_string(offset), "::/" + path, out})) {
    return std::nullopt;
  }
  return readFile(out);
}

// Reads `path` from the ext4 file system that fills the whole of `qcow`, without guestfish.
inline std::optional<std::string> readExt4File(const std::string& qcow, const std::string& path) {
  TempDir tmp;
  const std::string raw = tmp.file("disk.raw");
  if (!runOk({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow, raw})) return std::nullopt;
  const std::string out = tmp.file("out");
  // debugfs names a missing path on stderr only, and then writes no file.
  runCommand({"debugfs", "-R", "dump -p \"" + path + "\" " + out, raw});
  if (!fileExists(out)) return std::nullopt;
  return readFile(out);
}

}  // namespace test
}  // namespace tarvolin
