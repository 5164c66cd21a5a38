// Run-log names and content, the application-log record, and signals at the checkpoints.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "pipeline_fixture.hpp"
#include "test_paths.hpp"
#include "tarvolin/config.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// "YYYY-MM-DD_HH-MM-SS"
bool isFileTimestamp(const std::string& s) {
  // A 'd' in the shape asks for a digit and any other character for itself. Only the form is
  // checked, so "9999-99-99_99-99-99" passes too.
  static const char kShape[] = "dddd-dd-dd_dd-dd-dd";
  // The length is settled first because the loop reads exactly 19 characters of both strings.
  if (s.size() != 19) return false;
  for (int i = 0; i < 19; ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

// The time stamp of a pending run log of this process, ".pending-<stamp>-<pid>.log";
// "" when `fileName` is not one.
std::string pendingStamp(const std::string& fileName) {
  const std::string head = ".pending-";
  const std::string tail = "-" + std::to_string(getpid()) + ".log";
  // The size test has to come first: it keeps the subtractions here and in the return, all on
  // unsigned sizes, from wrapping below zero. With PID 4321, head and tail are 9 characters each,
  // so a 37-character name leaves the 19 of the stamp.
  if (fileName.size() < head.size() + tail.size() || fileName.rfind(head, 0) != 0 ||
      fileName.compare(fileName.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  return fileName.substr(head.size(), fileName.size() - head.size() - tail.size());
}

// The PID in a pending name is what tells this process's logs from those of other processes using
// the same directory. Tests use the list both ways: one entry while a run is still unnamed, none
// once it has ended.
class RunLogTest : public PipelineTest {
 protected:
  std::vector<std::string> pendingLogsOfThisProcess() const {
    std::vector<std::string> found;
    const std::string tail = "-" + std::to_string(getpid()) + ".log";
    for (const std::string& p : runLogsStartingWith(".pending-")) {
      // Only the end is compared, as the prefix was already matched by the lookup and the entries
      // are paths rather than bare names.
      if (p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) {
        found.push_back(p);
      }
    }
    return found;
  }
};

TEST_F(RunLogTest, SuccessfulRunLogsEverythingUnderItsFinalName) {
  opts_.invocation = "-p " + src_ + " -y";
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  const std::string log = runLog();
  ASSERT_FALSE(log.empty());
  const std::string name = fs::path(log).filename().string();
  // The parts are the VM name, a dash, the 19-character stamp and ".log". An exact length also
  // rules out a numbered name such as "<vm>-<stamp>-2.log", and it is asserted because the substr
  // calls below cut at these offsets.
  ASSERT_EQ(name.size(), vmName_.size() + 1 + 19 + 4) << name;
  EXPECT_EQ(name.substr(0, vmName_.size() + 1), vmName_ + "-");
  EXPECT_TRUE(isFileTimestamp(name.substr(vmName_.size() + 1, 19))) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".log");
  const std::vector<std::string> lines = consoleLines(readFile(log));
  // Asserted, since the next check forms begin() + 4.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{startLine(), "Source path: " + src_,
                                      "Invocation: tarvolin-v2v -p " + src_ + " -y",
                                      "Mode: FULL RUN"}));
  EXPECT_EQ(lines, o.out);  // nothing went to stderr
  EXPECT_EQ(lines.back(), "Full log: " + log);
  EXPECT_TRUE(pendingLogsOfThisProcess().empty());
  // The record is compared whole, so an added, missing or reordered field fails here.
  EXPECT_EQ(record(), "vm=" + vmName_ +
                          " result=success source=vmware firmware=bios hw=sata+e1000 "
                          "duration=0s " + versionField());
}

// The fake calls serve as probes into the running pipeline: the pending log is listed once during
// validation and once when the first disk is converted. By then the log must have its final name.
TEST_F(RunLogTest, ProvisionalUntilTheNameIsKnown) {
  opts_.verbose = true;
  std::vector<std::string> during;
  std::vector<std::string> after;
  world_.onCall = [&](const std::string& call) {
    if (call == "isReachable") during = pendingLogsOfThisProcess();
    if (call == "convert " + diskPath(0)) after = pendingLogsOfThisProcess();
  };
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  // Exactly one pending log must exist, and the assertion guards the index below.
  ASSERT_EQ(during.size(), 1u);
  const std::string pending = fs::path(during[0]).filename().string();
  EXPECT_EQ(pending.rfind(".pending-", 0), 0u) << pending;
  EXPECT_TRUE(isFileTimestamp(pendingStamp(pending))) << pending;
  const std::string tail = "-" + std::to_string(getpid()) + ".log";
  EXPECT_EQ(pending.substr(pending.size() - tail.size()), tail);
  EXPECT_TRUE(after.empty());
  EXPECT_TRUE(contains(o.err, "  Run log: " + runLog()));
  // The start line was written while the log was still pending, so finding it first under the
  // final name shows that the rename kept the earlier content.
  EXPECT_EQ(consoleLines(readFile(runLog())).at(0), startLine());
}

TEST_F(RunLogTest, RunStoppedBeforeNamingGetsTheFallbackName) {
  // A domain with the VM's own name stops the run at ingest, before the log gets its final name.
  world_.domains = {{vmName_, ""}};
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  const std::string log = runLog();
  ASSERT_FALSE(log.empty());
  // The raw file is searched here, so the match includes the "] " that closes the line's prefix.
  EXPECT_NE(readFile(log).find("] ERROR: A VM named '" + vmName_ + "' already exists in Tarvolin.\n"),
            std::string::npos);
  EXPECT_TRUE(pendingLogsOfThisProcess().empty());
  EXPECT_EQ(record(), "vm=" + vmName_ + " result=failure stage=ingest source=vmware firmware=bios "
                                        "duration=0s " + versionField());
}

TEST_F(RunLogTest, FallbackNameReplacesUnsafeBytes) {
  const std::string odd = "tarvolin-test-a b#c\x01\xc3\xa9'\"$*\\\t%-" + std::to_string(getpid());
  const std::string folder = root_.file(odd);
  fs::create_directories(folder);
  // The trailing slash must not end up in the VM name or leave it empty.
  opts_.path = folder + "/";
  autoVmx_ = false;
  // An unreachable libvirt ends the run in validation, which is why the record below has neither
  // source nor firmware.
  world_.reachable = false;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // Replacement goes byte by byte. The space and '#' give one underscore each. After the 'c' come
  // \x01, the two bytes of the accented letter, both quotes, '$', '*', the backslash, the tab and
  // '%', which makes ten. Dashes stay.
  const std::string safe =
      "tarvolin-test-a_b_c" + std::string(10, '_') + "-" + std::to_string(getpid()) + "-";
  const std::vector<std::string> logs = runLogsStartingWith(safe);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(readFile(logs[0]).find("Cannot talk to libvirt"), std::string::npos);
  // This log is named after the folder and not after vmName_, so the test removes it itself.
  fs::remove(logs[0]);
  EXPECT_TRUE(pendingLogsOfThisProcess().empty());
  // The record names the folder as typed, less the trailing slash, with its control bytes
  // and its backslash escaped and every other byte as it is.
  const std::string escaped =
      "tarvolin-test-a b#c\\x01\xc3\xa9'\"$*\\\\\\t%-" + std::to_string(getpid());
  EXPECT_EQ(findRecord(escaped),
            "vm=" + escaped + " result=failure stage=validation duration=0s " + versionField());
}

struct TakenNameCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool stopBeforeNaming;  // the final name is given by the fallback at the end
  // With 2, "<stem>.log" and "<stem>-2.log" exist already and the run must end up with
  // "<stem>-3.log".
  int taken;              // how many names of this second earlier runs hold
};

class TakenNameTest : public RunLogTest, public ::testing::WithParamInterface<TakenNameCase> {};

// Another run of the same VM in the same second already holds the name(s): this run takes
// the next free one and leaves theirs alone.
TEST_P(TakenNameTest, NoRunLogReplacesAnother) {
  const TakenNameCase& c = GetParam();
  if (c.stopBeforeNaming) world_.domains = {{vmName_, ""}};
  std::vector<std::string> earlier;
  // The names can only be built once the run has started, because they need the stamp it chose.
  // The callback reads that stamp from the pending log and occupies the names before the run asks
  // for one.
  world_.onCall = [&](const std::string& call) {
    if (call != "isReachable") return;
    const std::string pending = fs::path(pendingLogsOfThisProcess().at(0)).filename().string();
    const std::string stem = std::string(kRunLogDir) + "/" + vmName_ + "-" + pendingStamp(pending);
    for (int n = 1; n <= c.taken; ++n) {
      // The first name carries no number; the second is "-2", not "-1".
      earlier.push_back(stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".log");
      writeFile(earlier.back(), "earlier run " + std::to_string(n) + "\n");
    }
    // The last entry is the name this run is expected to take. It is only noted, not created.
    earlier.push_back(stem + "-" + std::to_string(c.taken + 1) + ".log");
  };
  const Outcome o = run();
  EXPECT_EQ(o.code, c.stopBeforeNaming ? 1 : 0) << o.rawErr;
  // Shows that the callback ran exactly once, and guards the indexing below.
  ASSERT_EQ(earlier.size(), static_cast<std::size_t>(c.taken + 1));
  for (int n = 1; n <= c.taken; ++n) {
    EXPECT_EQ(readFile(earlier[n - 1]), "earlier run " + std::to_string(n) + "\n");
  }
  const std::string mine = earlier.back();
  const std::vector<std::string> lines = consoleLines(readFile(mine));
  ASSERT_FALSE(lines.empty()) << mine;
  EXPECT_EQ(lines.front(), startLine());
  if (!c.stopBeforeNaming) {
    EXPECT_EQ(o.out.back(), "Full log: " + mine);
  }
  // The earlier logs plus this run's own: a copy left under another name would raise the count.
  EXPECT_EQ(runLogsStartingWith(vmName_ + "-").size(), static_cast<std::size_t>(c.taken + 1));
  EXPECT_TRUE(pendingLogsOfThisProcess().empty());
}

const TakenNameCase kTakenNameCases[] = {
    {"FinalName", false, 1},
    {"FinalNameTwiceTaken", false, 2},
    {"FallbackName", true, 1},
    {"FallbackNameTwiceTaken", true, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, TakenNameTest, ::testing::ValuesIn(kTakenNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An int is not a std::exception, so a handler for that type does not see it. It must leave run()
// unchanged, and the record and the final log name must still be produced on the way out.
TEST_F(RunLogTest, ForeignExceptionStillLeavesARecord) {
  world_.onCall = [](const std::string& call) {
    if (call == "isReachable") throw 42;
  };
  EXPECT_THROW(run(), int);
  EXPECT_EQ(record(),
            "vm=" + vmName_ + " result=failure stage=validation duration=0s " + versionField());
  EXPECT_FALSE(runLog().empty());
  EXPECT_TRUE(pendingLogsOfThisProcess().empty());
}

TEST_F(RunLogTest, DryRunRecords) {
  opts_.dryRun = true;
  EXPECT_EQ(run().code, 0);
  EXPECT_EQ(record(), "vm=" + vmName_ +
                          " result=dry_run source=vmware firmware=bios hw=sata+e1000 duration=0s " +
                          versionField());
  // The mode is the fourth line, after the start, source path and invocation lines.
  EXPECT_EQ(consoleLines(readFile(runLog())).at(3), "Mode: DRY RUN (no changes will be made)");
}

struct SignalCase {
  const char* name;
  // Matched as a prefix, so "convert" also fits "convert <disk path>".
  const char* at;  // the fake call during which the signal arrives
  int signo;
  // 128 plus the signal number: SIGHUP is 1 and gives 129, SIGINT 2 gives 130, SIGTERM 15 gives
  // 143.
  int code;
  const char* reason;
  bool afterDefine;
};

class SignalTest : public RunLogTest, public ::testing::WithParamInterface<SignalCase> {};

// No rollback is expected for SIGHUP and SIGINT, which keep what was made. SIGTERM appears here
// only during validation, when nothing has been created; ReportEndTest covers it later in a run,
// where it does roll back.
TEST_P(SignalTest, NoticedAtTheNextCheckpointWithoutRollback) {
  const SignalCase& c = GetParam();
  const std::string at = c.at;
  const int signo = c.signo;
  world_.onCall = [at, signo](const std::string& call) {
    // raise() returns only after the handler has run, so the fake call then finishes normally and
    // the step succeeds. The signal is acted on at the checkpoint, not inside the step.
    if (call.rfind(at, 0) == 0) std::raise(signo);
  };
  const Outcome o = runInChild();
  EXPECT_EQ(o.code, c.code);
  EXPECT_EQ(countPrefix(o.err, "WARN:  Rolling back"), 0);
  EXPECT_FALSE(contains(o.out, "Partial conversion rolled back; no Tarvolin VM left behind."));
  EXPECT_EQ(countPrefix(o.err, "ERROR:"), 0) << o.rawErr;
  const std::string rec = record();
  EXPECT_NE(rec.find(" result=interrupted "), std::string::npos) << rec;
  // An interrupted run has a reason in its record instead of a stage.
  EXPECT_EQ(rec.find(" stage="), std::string::npos) << rec;
  EXPECT_EQ(rec.substr(rec.size() - std::string(c.reason).size()), c.reason) << rec;
  if (at == "isReachable") {
    // Validation completes; the checkpoint after it stops the run.
    EXPECT_EQ(o.out.back(), "Step 1/7: validation passed.");
  } else {
    // Whatever was created stays.
    EXPECT_TRUE(fileExists(out_ + "/" + vmName_ + ".qcow2"));
    // The message must appear only when the signal came during the definition, since that step
    // still completes.
    EXPECT_EQ(contains(o.out, "VM '" + vmName_ + "' defined (powered off; start it when you're ready)."),
              c.afterDefine);
    // The step after the definition must not begin, whichever of the two steps the signal hit.
    EXPECT_FALSE(contains(o.out, "Step 6/7: Registering images with the storage pool..."));
  }
}

const SignalCase kSignalCases[] = {
    {"TermDuringValidation", "isReachable", SIGTERM, 143, "reason=\"SIGTERM\"", false},
    {"HupDuringConversion", "convert", SIGHUP, 129, "reason=\"SIGHUP (terminal disconnect)\"",
     false},
    {"IntDuringDefinition", "defineDomain", SIGINT, 130, "reason=\"SIGINT (Ctrl-C)\"", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SignalTest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Here the step itself fails, so the run never reaches the checkpoint that would report SIGINT. It
// ends as a plain failure with code 1 and a rollback, although SIGINT alone would keep the image.
// SIGTERM differs: ReportEndTest expects "interrupted" even when the step fails.
TEST_F(RunLogTest, SignalDuringAFailingStepTakesTheFailurePath) {
  world_.onCall = [](const std::string& call) {
    if (call.rfind("convert", 0) == 0) std::raise(SIGINT);
  };
  // The 130 is the exit code of the scripted qemu-img and must not become the run's own.
  world_.convertScripts = {{130, "", "qemu-img: interrupted", true}};
  const Outcome o = runInChild();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.err, "WARN:  Rolling back: deleting " + out_ + "/" + vmName_ + ".qcow2"));
  EXPECT_NE(record().find(" result=failure stage=disk_convert "), std::string::npos) << record();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
