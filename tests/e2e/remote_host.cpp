/*
 * Runs a scripted host for end-to-end tests by calling esx-host.sh through bash and reading the
 * files it leaves in one directory. That directory ties the calls together: the constructor brings
 * the host up in it and reads the address, later calls pass it again, and the destructor takes the
 * host down. Tool runs go through the script's as-operator command, and their leftovers are read
 * from the same directory once a run has ended. The free functions prepare disks and packages as
 * sources and check or print what a run produced.
 */
#include "remote_host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "guest_boot.hpp"
#include "host_state.hpp"
#include "support/test_support.hpp"
#include "test_paths.hpp"
#include "util/std_regex.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

std::string hostScript() { return std::string(kSourceDir) + "/tests/support/esx-host.sh"; }

// Hands back a failed exit code as it is, so each caller picks its own reaction: the constructor
// and script() throw, the destructor records a test failure.
RunResult runScript(const std::vector<std::string>& args, int timeoutSec = 120) {
  std::vector<std::string> argv{"bash", hostScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeoutSec = timeoutSec;
  return runProgram(argv, options);
}

// Strips the end only. The results are pasted into a URI and a /sys path, where a trailing newline
// would break the name.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

EsxHost::EsxHost(std::string dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  const RunResult r = runScript({"up", dir_});
  if (r.exitCode != 0) throw std::runtime_error("esx-host.sh up failed:\n" + describe(r));
  up_ = true;
  address_ = trimmed(readFile(dir_ + "/address"));
  if (address_.empty()) throw std::runtime_error("esx-host.sh up wrote no address");
}

EsxHost::~EsxHost() {
  if (!up_) return;
  const RunResult r = runScript({"down", dir_});
  // Recorded, not thrown: a destructor is noexcept by default, so an exception leaving it would
  // end the whole test program.
  if (r.exitCode != 0) ADD_FAILURE() << "esx-host.sh down failed:\n" << describe(r);
}

// `path` must start with '/', as nothing is put between it and the address. "/Web Server 01"
// becomes "/Web%20Server%2001"; '%' is escaped too, so that a literal "%20" in a folder name does
// not decode to a space.
std::string EsxHost::uri(const std::string& path) const {
  std::string out = "ssh://root@" + address_;
  for (char c : path) {
    if (c == ' ' || c == '%') {
      // Exactly '%', two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> EsxHost::operatorArgv(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"bash", hostScript(), "as-operator", dir_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult EsxHost::runOperator(const std::vector<std::string>& argv, const RunOptions& options) {
  return runProgram(operatorArgv(argv), options);
}

RunResult EsxHost::runTool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{kToolBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  return runOperator(argv, options);
}

// Returns while the tool still runs, unlike runTool(), so a case can poll bytesSent() or cut() the
// link in the middle.
std::unique_ptr<ChildProcess> EsxHost::startTool(const std::vector<std::string>& args,
                                                 const RunOptions& options) {
  std::vector<std::string> argv{kToolBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(operatorArgv(argv), options);
}

std::string EsxHost::leftBehind() const {
  const std::string path = dir_ + "/operator-left";
  // A missing record gives a non-empty text, so a caller comparing with "" fails instead of taking
  // it for a run that left nothing.
  if (!fileExists(path)) return "no record of what the operator's run left (" + path + ")";
  return readFile(path);
}

// The script wants its command first and the directory second: {"shape", "16mbit"} runs as "shape
// DIR 16mbit". `args` must hold at least the command, since front() and begin() + 1 are undefined
// on an empty vector.
void EsxHost::script(const std::vector<std::string>& args) {
  std::vector<std::string> all{args.front(), dir_};
  all.insert(all.end(), args.begin() + 1, args.end());
  const RunResult r = runScript(all);
  if (r.exitCode != 0) throw std::runtime_error("esx-host.sh " + args.front() + " failed:\n" + describe(r));
}

void EsxHost::shape(const std::string& rate) { script({"shape", rate}); }
void EsxHost::cut() { script({"cut"}); }
void EsxHost::mend() { script({"mend"}); }
void EsxHost::lock(const std::string& file) { script({"lock", file}); }

std::uint64_t EsxHost::bytesSent() {
  // What esx-host.sh bytes reads, read here: a case polls it while a run goes on.
  const std::string link = trimmed(readFile(dir_ + "/state/link"));
  // What this side's interface received is what the host sent. The counter is a running total, so
  // callers subtract an earlier reading.
  const std::string count = readFile("/sys/class/net/" + link + "/statistics/rx_bytes");
  if (link.empty() || count.empty()) throw std::runtime_error("no link of the host in " + dir_);
  return std::stoull(count);
}

void makeEsxiDescriptor(const std::string& vmdk) {
  std::string text = readFile(vmdk);
  static const std::regex kCreate("createType=\"monolithicFlat\"");
  static const std::regex kExtent("\\nRW (\\d+) FLAT (\"[^\"]+\") 0\\n");
  // Both patterns must match before anything is written, so a descriptor of another kind, or one
  // already rewritten, throws and stays as it was.
  if (!std::regex_search(text, kCreate) || !std::regex_search(text, kExtent)) {
    throw std::runtime_error("not a monolithicFlat descriptor: " + vmdk + "\n" + text);
  }
  text = std::regex_replace(text, kCreate, "createType=\"vmfs\"");
  // RW 131072 FLAT "disk-flat.vmdk" 0 becomes RW 131072 VMFS "disk-flat.vmdk": size and file name
  // are kept, the offset is dropped. The pattern consumes the line breaks on both sides, so they
  // are put back here.
  text = std::regex_replace(text, kExtent, "\nRW $1 VMFS $2\n");
  writeFile(vmdk, text);
}

std::string makeOva(const std::string& vmDir, const std::string& outDir, bool folder, bool pax) {
  std::vector<std::string> argv{"bash", std::string(kSourceDir) + "/tests/support/vms/make-ova.sh"};
  if (folder) argv.push_back("--folder");
  if (pax) argv.push_back("--pax");
  argv.insert(argv.end(), {vmDir, outDir});
  RunOptions options;
  options.timeoutSec = 300;
  const RunResult r = runProgram(argv, options);
  if (r.exitCode != 0) throw std::runtime_error("make-ova.sh failed:\n" + describe(r));
  // The output is named after the .vmx: web.vmx gives OUT_DIR/web.ova, or OUT_DIR/web with
  // `folder`.
  std::string name;
  for (const auto& entry : fs::directory_iterator(vmDir)) {
    if (entry.path().extension() == ".vmx") name = entry.path().stem().string();
  }
  const std::string made = outDir + "/" + name + (folder ? "" : ".ova");
  // The empty name needs its own test: with `folder` the path would then be `outDir` itself, which
  // may well exist.
  if (name.empty() || !fs::exists(made)) throw std::runtime_error("make-ova.sh made no " + made);
  return made;
}

void expectNothingLeft(const EsxHost& host, const std::string& vm, const std::string& outDir) {
  std::error_code ec;
  std::string files;
  // With `ec` a missing `outDir` yields no entries instead of throwing, and so counts as empty.
  for (const auto& entry : fs::directory_iterator(outDir, ec)) files += entry.path().string() + "\n";
  EXPECT_EQ(files, "") << "files left in the output folder";
  EXPECT_FALSE(domainExists(vm)) << domainXml(vm);
  EXPECT_TRUE(poolsAt(outDir).empty()) << "a pool was left at " << outDir;
  EXPECT_EQ(host.leftBehind(), "") << "the tool left these in its mount namespace";
}

void printBootLines(const std::string& vm, const std::string& console) {
  for (const std::string& line : splitLines(console)) {
    if (line.find(kMarkerPrefix) != std::string::npos || line.find(" login: ") != std::string::npos) {
      std::cout << "[ console  ] " << vm << ": " << line << "\n";
    }
  }
  std::cout << std::flush;
}

// Matches within single lines, so a fragment that spans a line break is not found.
bool hasFragment(const std::string& text, const std::string& fragment) {
  for (const std::string& line : splitLines(text)) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace test
}  // namespace tarvolin
