// The built tool as a process: help, bad arguments, missing path, not root, a signal
// during validation, back-to-back runs and a forged record.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pipeline_fixture.hpp"
#include "run/cli.hpp"
#include "test_paths.hpp"
#include "tarvolin/config.hpp"

extern char** environ;

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// The code is the exit status, or 128 plus the signal number when a signal ended the process, so
// SIGKILL gives 137. The pid serves to look for a pending run log.
struct ToolRun {
  int code = -1;
  pid_t pid = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with PATH replaced by `path`, stdin from /dev/null. With a
// `signalAfter` text, sends `signo` shortly after that text shows on stdout.
ToolRun runTool(const TempDir& scratch, const std::vector<std::string>& argv,
                const std::string& path, const std::string& signalAfter = "",
                int signo = SIGINT) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The equals sign is part of the match, so a variable such as PATH_INFO is kept.
    if (std::string(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must be complete before this loop; growing
  // it later could move the strings.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Files instead of pipes mean that the child cannot block on a full pipe and that its output can
  // be read while it runs. The names are fixed, so runs sharing one scratch directory must follow
  // each other.
  const std::string outPath = scratch.file("tool.out");
  const std::string errPath = scratch.file("tool.err");
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int inFd = ::open("/dev/null", O_RDONLY);
  ToolRun r;
  // The argument and environment arrays are built before the fork, which leaves the child only
  // descriptor calls and execve().
  r.pid = fork();
  if (r.pid == 0) {
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(argp[0], argp.data(), envp.data());
    // Reached only if execve() fails. _exit() skips the exit handlers and stdio buffers copied
    // from the test process, and 127 then shows up as the run's code.
    _exit(127);
  }
  ::close(inFd);
  ::close(outFd);
  ::close(errFd);
  if (!signalAfter.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // If the text does not show within 30 seconds, the signal is sent all the same, so the wait
    // cannot go on for ever.
    while (readFile(outPath).find(signalAfter) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Lets the tool get into the work that follows the message. The wait has to stay shorter than
    // that work, such as the one-second sleep of the slow virsh.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(r.pid, signo);
  }
  int status = 0;
  while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that catches SIGINT and exits with 130 looks the same here as one killed by it, 128 +
  // 2, so a test must check more than the code.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// `argv` run as root: as it is when this process is root, otherwise in a user namespace
// where this user is root, so that the tool passes its root check and the tests run
// unprivileged.
std::vector<std::string> asRoot(std::vector<std::string> argv) {
  if (geteuid() == 0) return argv;
  // Without --fork, unshare replaces itself with the command, so the pid that runTool() records
  // and signals is the tool's own.
  argv.insert(argv.begin(), {"/usr/bin/unshare", "--user", "--map-root-user"});
  return argv;
}

std::vector<std::string> appLogLines() {
  std::vector<std::string> lines;
  std::istringstream in(readFile(std::string(kAppLogDir) + "/tarvolin-v2v.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool runLogOfPid(pid_t pid) {
  // The leading dash makes the whole number match: pid 123 does not match a name ending in
  // "-4123.log".
  const std::string tail = "-" + std::to_string(pid) + ".log";
  for (const std::string& p : runLogsStartingWith(".pending-")) {
    if (p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) {
      return true;
    }
  }
  return false;
}

// A virsh stand-in that answers the validation and ingest queries.
void writeFakeVirsh(const std::string& path, int sleepSeconds) {
  std::string body;
  if (sleepSeconds > 0) body += "/bin/sleep " + std::to_string(sleepSeconds) + "\n";
  body +=
      "case \"$1\" in\n"
      "  version) echo 'Compiled against library: libvirt 9.0.0'; exit 0 ;;\n"
      "  net-info) [ \"$2\" = default ] && exit 0; exit 1 ;;\n"
      "  net-list) echo ' Name'; echo default; exit 0 ;;\n"
      "  list) exit 0 ;;\n"
      "esac\n"
      "exit 1\n";
  writeScript(path, body);
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker_ = uniqueVmName();
    bin_ = scratch_.file("bin");
    fs::create_directories(bin_);
    for (const char* tool : {"qemu-img", "virt-install", "guestfish"}) {
      writeScript(bin_ + "/" + tool, "exit 0\n");
    }
    writeFakeVirsh(bin_ + "/virsh", 0);
    // Tries a user namespace for real, since a system may have unshare and still forbid its use.
    if (geteuid() != 0 && std::system("/usr/bin/unshare --user --map-root-user /bin/true") != 0) {
      GTEST_SKIP() << "not root, and no user namespace to be root in";
    }
  }

  // A source folder named after the test, with a one-disk VMX.
  std::string makeSource() {
    // Folder, .vmx file and display name all carry marker_, so the run's logs and record can be
    // found by it.
    const std::string src = scratch_.file(marker_);
    fs::create_directories(src);
    writeFile(src + "/" + marker_ + ".vmx",
              "displayName = \"" + marker_ + "\"\nnumvcpus = \"1\"\nmemsize = \"1024\"\n"
              "guestOS = \"debian11-64\"\nscsi0:0.present = \"TRUE\"\n"
              "scsi0:0.fileName = \"d.vmdk\"\n");
    // In a VMDK descriptor, parentCID=ffffffff means that the disk has no parent.
    writeFile(src + "/d.vmdk", "# Disk DescriptorFile\nparentCID=ffffffff\n");
    fs::create_directories(scratch_.file("out"));
    return src;
  }

  void TearDown() override {
    // Run logs are written outside the scratch directory and have to be removed here. The
    // error_code overload keeps a failed removal from throwing.
    for (const std::string& log : runLogsStartingWith(marker_ + "-")) {
      std::error_code ec;
      fs::remove(log, ec);
    }
  }

  TempDir scratch_;
  std::string marker_;
  std::string bin_;
};

TEST_F(BinaryTest, HelpGoesToStdoutAndLeavesNoTrace) {
  // Not wrapped in asRoot(), as help needs no root. The unknown option behind --help must go
  // unreported.
  const ToolRun r = runTool(scratch_, {kToolBinary, "-p", "/nowhere/" + marker_, "--help", "--bogus"}, bin_);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, usageText());
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(runLogOfPid(r.pid));
  EXPECT_TRUE(runLogsStartingWith(marker_).empty());
  EXPECT_EQ(findRecord(marker_), "");
}

TEST_F(BinaryTest, UnknownOptionGoesToStderrWithTheUsage) {
  // An empty argument, a value joined with "=", bundled short options and a stray word all count
  // as unknown options, and the -h that follows does not turn the error into help.
  for (const std::string bad : {"--bogus", "", "--path=/mnt/x", "-yd", "web 01"}) {
    SCOPED_TRACE(bad);
    const ToolRun r = runTool(scratch_, {kToolBinary, "-p", "/nowhere/" + marker_, bad, "-h"}, bin_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(startsWithTimestamp(first)) << r.err;
    // The stamp takes 21 characters, so the rest begins with the space behind it.
    EXPECT_EQ(first.substr(21), " ERROR: Unknown option: " + bad);
    EXPECT_EQ(r.err.substr(first.size() + 1), "\n" + usageText());
    EXPECT_FALSE(runLogOfPid(r.pid));
    EXPECT_TRUE(runLogsStartingWith(marker_).empty());
    EXPECT_EQ(findRecord(marker_), "");
  }
}

TEST_F(BinaryTest, MissingPathIsRecordedAsUnknown) {
  // This record carries no VM name to search for, so the lines present before the run are noted
  // and skipped later.
  const std::vector<std::string> before = appLogLines();
  const ToolRun r = runTool(scratch_, asRoot({kToolBinary}), bin_);
  EXPECT_EQ(r.code, 1);
  const std::vector<std::string> out = consoleLines(r.out);
  EXPECT_EQ(out, (std::vector<std::string>{startLine(), "Source path: <none>",
                                           "Invocation: tarvolin-v2v", "Mode: FULL RUN",
                                           "Step 1/7: Validating arguments and environment..."}));
  const std::string first = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(consoleLines(first).at(0), "ERROR: Missing required argument: --path");
  EXPECT_EQ(r.err.substr(first.size() + 1), "\n" + usageText());
  bool recorded = false;
  for (const std::string& line : appLogLines()) {
    if (std::find(before.begin(), before.end(), line) != before.end()) continue;
    // Position 20 is the closing bracket of the 21-character stamp, so the record must follow the
    // stamp directly.
    if (line.find("] vm=<unknown> result=failure stage=validation duration=") == 20) recorded = true;
  }
  EXPECT_TRUE(recorded);
  EXPECT_FALSE(runLogOfPid(r.pid));  // renamed to the fallback name
}

TEST_F(BinaryTest, NonRootUserIsRefusedBeforeAnything) {
  const std::string src = makeSource();
  const std::string copy = scratch_.file("tarvolin-v2v");
  fs::copy_file(kToolBinary, copy);
  ::chmod(copy.c_str(), 0755);
  // Root runs the tool as nobody, who cannot write the test build's logs; anyone else
  // runs it as themselves, who can when they made the build.
  const bool root = geteuid() == 0;
  std::vector<std::string> argv{copy, "-p", src + "/", "-d", "-o", scratch_.file("out")};
  if (root) {
    // Clearing the supplementary groups matters because root's groups would otherwise still grant
    // the child access.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // access() answers for the user running the test, which says nothing about nobody, so under root
  // the log counts as not writable.
  const bool logWritable = !root && ::access(kAppLogDir, W_OK) == 0;
  const ToolRun r = runTool(scratch_, argv, bin_);
  EXPECT_EQ(r.code, 1);
  const std::vector<std::string> err = consoleLines(r.err);
  ASSERT_EQ(err.size(), logWritable ? 2u : 3u) << r.err;
  EXPECT_EQ(err[0], "ERROR: This tool must run as root (it writes images, manages libvirt, and");
  EXPECT_EQ(err[1], "ERROR: runs libguestfs). Re-run with sudo.");
  // A user who cannot write the application log says so once.
  if (!logWritable) {
    EXPECT_TRUE(err[2] == "WARN: Could not create application log directory: " +
                              std::string(kAppLogDir) ||
                err[2] == "WARN: Could not write to application log: " + std::string(kAppLogDir) +
                              "/tarvolin-v2v.log")
        << err[2];
  }
  // A dry run counts three steps where a full run counts seven. The refusal comes after the first
  // step is announced.
  EXPECT_EQ(consoleLines(r.out).back(), "Step 1/3: Validating arguments and environment...");
  EXPECT_FALSE(runLogOfPid(r.pid));
  EXPECT_TRUE(runLogsStartingWith(marker_).empty());
  EXPECT_TRUE(fs::is_empty(scratch_.file("out")));
}

TEST_F(BinaryTest, DryRunOverAScriptedVirsh) {
  const std::string src = makeSource();
  const ToolRun r =
      runTool(scratch_, asRoot({kToolBinary, "-p", src, "-o", scratch_.file("out"), "--dry-run"}), bin_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = consoleLines(r.out);
  EXPECT_EQ(out.back(), "(Dry run. No changes made. A real run would proceed.)");
  EXPECT_TRUE(contains(out, "        -> " + scratch_.file("out") + "/" + marker_ + ".qcow2  (sda)"));
  EXPECT_EQ(runLogsStartingWith(marker_ + "-").size(), 1u);
  // The VMX names neither firmware nor network card, yet the record must state both. The spaces at
  // either end make the first and last fields match whole.
  EXPECT_NE(findRecord(marker_).find(" result=dry_run source=vmware firmware=bios hw=sata+e1000 "),
            std::string::npos);
}

TEST_F(BinaryTest, InterruptDuringValidationStopsAtTheCheckpoint) {
  const std::string src = makeSource();
  // Replaces the quick virsh from SetUp(), so the signal, sent 300 ms after the step is announced,
  // arrives during validation. It goes to the tool's pid alone, so a running virsh is not hit,
  // unlike with Ctrl-C in a terminal.
  writeFakeVirsh(bin_ + "/virsh", 1);
  // Each virsh call of the validation takes a second.
  const ToolRun r = runTool(scratch_, asRoot({kToolBinary, "-p", src, "-o", scratch_.file("out"), "-y"}),
                            bin_, "Step 1/7: Validating arguments and environment...", SIGINT);
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "");
  // The step is completed in spite of the signal, and the run stops before the next one.
  EXPECT_EQ(consoleLines(r.out).back(), "Step 1/7: validation passed.");
  const std::string rec = findRecord(marker_);
  // The record is compared in two parts, around the duration, which varies from run to run.
  EXPECT_EQ(rec.substr(0, rec.find(" duration=")), "vm=" + marker_ + " result=interrupted source=vmware");
  EXPECT_EQ(rec.substr(rec.find(" version=")),
            " " + versionField() + " reason=\"SIGINT (Ctrl-C)\"");
  EXPECT_EQ(runLogsStartingWith(marker_ + "-").size(), 1u);  // the fallback name
  EXPECT_TRUE(fs::is_empty(scratch_.file("out")));
}

// Check-then-go scripts start runs of one VM within the same second; each keeps its log.
// The runs are started early in a second, and again while they spread over two.
TEST_F(BinaryTest, BackToBackRunsKeepEveryRunLog) {
  constexpr int kRuns = 4;
  constexpr int kTries = 5;
  const std::string src = makeSource();
  std::vector<std::string> logs;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Logs of the previous attempt would be counted again: after two attempts there would be eight
    // instead of four.
    for (const std::string& log : logs) fs::remove(log);
    waitForSecondStart();
    for (int i = 0; i < kRuns; ++i) {
      const ToolRun r =
          runTool(scratch_, asRoot({kToolBinary, "-p", src, "-o", scratch_.file("out"), "-d"}), bin_);
      ASSERT_EQ(r.code, 0) << r.err;
    }
    logs = runLogsStartingWith(marker_ + "-");
    // Only attempts whose runs spread over more than one second are repeated. A wrong number of
    // logs ends the loop at once, so that another attempt cannot hide a lost log.
    if (logs.size() != static_cast<std::size_t>(kRuns) || sameStartSecond(logs, marker_)) break;
  }
  ASSERT_TRUE(sameStartSecond(logs, marker_)) << "the runs never started in one second";
  EXPECT_EQ(logs.size(), static_cast<std::size_t>(kRuns));
  for (const std::string& log : logs) {
    EXPECT_EQ(consoleLines(readFile(log)).at(0), startLine()) << log;
  }
}

// A line feed in a value must not start a second record.
TEST_F(BinaryTest, LineFeedInThePathCannotForgeARecord) {
  // The forged text contains marker_ as well, so if the line feed got through, both halves would
  // be collected below and the count would be two.
  const std::string forged = "vm=forged-" + marker_ + " result=success";
  const std::string folder = scratch_.file(marker_ + "\n" + forged);
  fs::create_directories(folder);  // no .vmx in it
  const std::vector<std::string> before = appLogLines();
  const ToolRun r =
      runTool(scratch_, asRoot({kToolBinary, "-p", folder, "-o", scratch_.file("out"), "-d"}), bin_);
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> added;  // of this run: other tests may write records meanwhile
  for (const std::string& line : appLogLines()) {
    if (std::find(before.begin(), before.end(), line) == before.end() &&
        line.find(marker_) != std::string::npos) {
      added.push_back(line);
    }
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].substr(21), " vm=" + marker_ + "\\n" + forged +
                                     " result=dry_run_failed duration=0s " + versionField())
      << added[0];
  // In the log's file name the line feed and the equals sign have become underscores, so the
  // prefix that TearDown() looks for, marker_ and a dash, does not match it.
  for (const std::string& log : runLogsStartingWith(marker_ + "_vm_forged-")) fs::remove(log);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
