// Fixture for running a Conversion with fakes: scratch folders, a PATH of stubs, a
// VMX writer, console capture and look-ups of the run log and the record.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fakes.hpp"
#include "support/test_support.hpp"
#include "run/cli.hpp"
#include "run/conversion.hpp"

namespace tarvolin {
namespace test {

// Redirects descriptors 1 and 2 into files until stop().
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  void stop();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  TempDir dir_;
  int savedOut_ = -1;
  int savedErr_ = -1;
  bool active_ = false;
  std::string out_;
  std::string err_;
};

// Lines of `text` with the "[YYYY-MM-DD HH:MM:SS] " prefix removed where present.
std::vector<std::string> consoleLines(const std::string& text);
bool startsWithTimestamp(const std::string& line);
int indexOf(const std::vector<std::string>& lines, const std::string& line);
bool contains(const std::vector<std::string>& lines, const std::string& line);
int countPrefix(const std::vector<std::string>& lines, const std::string& prefix);

// The application-log record (without its time stamp) whose vm= is `vm`; "" if none.
std::string findRecord(const std::string& vm);
// Run logs in the run-log directory whose names start with `prefix`.
std::vector<std::string> runLogsStartingWith(const std::string& prefix);
// A name unique to the running test, usable as a VM name.
std::string uniqueVmName();

// `s` with every "@" replaced by `src` and every "#" by `out`.
std::string expandPlaceholders(std::string s, const std::string& src, const std::string& out);

// True when /proc/locks shows an flock on the lock file `path` owned by this process.
bool lockHeldOn(const std::string& path);

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body);

struct Outcome {
  int code = -1;
  std::string rawOut;
  std::string rawErr;
  std::vector<std::string> out;  // stdout lines, time stamps removed
  std::vector<std::string> err;  // stderr lines, time stamps removed
};

// Public, so that tables of cases can set a test up through lambdas.
class PipelineTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // VMX content, written just before the run.
  void setVmx(const std::string& key, const std::string& value);
  void removeVmx(const std::string& key);
  // n selectable SCSI disks disk0.vmdk ... (replaces earlier ones).
  void setDisks(int n);
  void writeVmx();
  std::string diskPath(int i) const;

  // Runs a Conversion over the fakes with `stdinText` on std::cin.
  Outcome run(const std::string& stdinText = "");
  // For runs in a forked child, so that the signal state stays there: the child hands its
  // outcome over and exits with its code; the parent waits for the child and reads it.
  [[noreturn]] void exitChildWith(const Outcome& o);
  Outcome childOutcome(pid_t pid);
  // run() in a forked child, so that the signal state stays there.
  Outcome runInChild();
  std::string record() const { return findRecord(vmName_); }
  // The run log named after the VM; "" when there is none or several.
  std::string runLog() const;

  TempDir root_;
  std::string bin_;
  std::string src_;
  std::string out_;
  // The lock file the runs take, of this test alone: the host's lock would make them wait
  // for real runs of other tests (or of an operator), and hold those up.
  std::string hostLock_;
  std::string vmName_;
  Options opts_;
  FakeWorld world_;
  bool autoVmx_ = true;
  // The seams of a source elsewhere the run gets; unset: the real ones.
  std::function<SourceSeams()> sourceSeams_;
  // Called when run() has returned, while its Conversion still exists.
  std::function<void()> afterRun_;
  std::vector<std::pair<std::string, std::string>> vmx_;

 private:
  std::string savedPath_;
  bool hadPath_ = false;
  std::string savedCwd_;
};

}  // namespace test
}  // namespace tarvolin
