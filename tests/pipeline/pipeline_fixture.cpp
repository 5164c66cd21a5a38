/*
 * Runs a Conversion over fakes and scratch folders and returns its exit code and console text as
 * an Outcome. SetUp builds the folders, a PATH of stub tools and a default VMX; a test then
 * adjusts opts_, world_ and vmx_ before run() writes the VMX, feeds std::cin and captures
 * descriptors 1 and 2. PATH, the working directory, std::cin and the descriptors belong to the
 * whole process, so TearDown or a scope's destructor puts them back. Run logs land in a directory
 * outside the scratch folders and are found, and removed, by the VM name, which carries the test's
 * name and the process id.
 */
#include "pipeline_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "run/conversion.hpp"
#include "test_paths.hpp"

namespace tarvolin {
namespace test {
namespace fs = std::filesystem;

OutputCapture::OutputCapture() {
  // Text still buffered belongs to the old descriptors; unflushed, it would end up in the capture
  // files.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int outFd = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = ::open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The copies must be taken before dup2 replaces 1 and 2, as they are the only way back to the
  // old targets.
  savedOut_ = ::dup(1);
  savedErr_ = ::dup(2);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  ::close(outFd);
  ::close(errFd);
  active_ = true;
}

// Restores the descriptors when an exception leaves the scope; after an explicit stop() it does
// nothing.
OutputCapture::~OutputCapture() { stop(); }

// Flushes while the files are still the targets, then restores, then reads the files. out() and
// err() are therefore empty until stop() has run, and a second call returns at once.
void OutputCapture::stop() {
  if (!active_) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::dup2(savedOut_, 1);
  ::dup2(savedErr_, 2);
  ::close(savedOut_);
  ::close(savedErr_);
  active_ = false;
  out_ = readFile(dir_.file("out"));
  err_ = readFile(dir_.file("err"));
}

bool startsWithTimestamp(const std::string& line) {
  // [YYYY-MM-DD HH:MM:SS]
  if (line.size() < 21 || line[0] != '[' || line[20] != ']') return false;
  // Each 'd' stands for a digit and the rest must match literally. Only the shape is checked, so a
  // month of 99 passes.
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  for (int i = 0; i < 19; ++i) {
    const char c = line[1 + i];
    if (kShape[i] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[i]) return false;
  }
  return true;
}

// The stamp takes 21 characters and the blank after it one, so the text starts at 22; a line of
// nothing but the stamp becomes "". A final newline adds no extra line, and empty text gives no
// lines.
std::vector<std::string> consoleLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (startsWithTimestamp(line)) line = line.size() > 22 ? line.substr(22) : "";
    lines.push_back(line);
  }
  return lines;
}

// Matches whole lines only and returns the first match, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return indexOf(lines, line) >= 0;
}

int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) {
    if (l.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// The blanks around the key make the name match whole, so "vm" does not find "vm-2". The key must
// begin at 21, right behind the stamp, which makes vm= the first field. Later matches overwrite
// earlier ones, so the last record wins, and it is returned starting with "vm=".
std::string findRecord(const std::string& vm) {
  std::istringstream in(readFile(std::string(kAppLogDir) + "/tarvolin-v2v.log"));
  std::string line;
  std::string found;
  const std::string key = " vm=" + vm + " result=";
  while (std::getline(in, line)) {
    const std::size_t at = line.find(key);
    if (at != std::string::npos && startsWithTimestamp(line) && at == 21) found = line.substr(22);
  }
  return found;
}

// Each search resumes behind the inserted text, so an '@' inside src is not expanded again. The
// '#' pass runs over the result of the first one, so src must hold no '#'.
std::string expandPlaceholders(std::string s, const std::string& src, const std::string& out) {
  for (std::size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + src.size())) {
    s.replace(at, 1, src);
  }
  for (std::size_t at = s.find('#'); at != std::string::npos; at = s.find('#', at + out.size())) {
    s.replace(at, 1, out);
  }
  return s;
}

std::vector<std::string> runLogsStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  // With the error_code forms a missing directory gives an empty list instead of an exception. The
  // order of the entries is unspecified.
  std::error_code ec;
  for (fs::directory_iterator it(kRunLogDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(it->path().string());
  }
  return found;
}

// Must be called while a test runs, as current_test_info() is null otherwise. Parameterized tests
// have '/' in their names, which becomes '_': suite "Cases/OvfRefusedTest" yields
// "Cases_OvfRefusedTest". The process id keeps simultaneous runs of the same test apart.
std::string uniqueVmName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("tarvolin-test-") + info->test_suite_name() + "-" + info->name();
  for (char& c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) c = '_';
  }
  return name + "-" + std::to_string(getpid());
}

bool lockHeldOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  std::string line;
  // The delimiters prevent partial matches: " 12 " is not found in " 312 ". The inode is the last
  // part of a major:minor:inode field, hence the colon before it.
  const std::string pid = " " + std::to_string(getpid()) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(in, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

void PipelineTest::SetUp() {
  savedCwd_ = fs::current_path();
  vmName_ = uniqueVmName();
  bin_ = root_.file("bin");
  src_ = root_.file(vmName_);
  out_ = root_.file("out");
  // Only the folder is created below; the lock file itself is not.
  hostLock_ = root_.file("lock/host.lock");
  fs::create_directories(root_.file("lock"));
  fs::create_directories(bin_);
  fs::create_directories(src_);
  fs::create_directories(out_);
  // PATH will hold nothing but these stubs, so the host's own tools cannot be found through it.
  // The scripts still start because their first line names /bin/sh by its full path.
  for (const char* tool : {"virsh", "qemu-img", "virt-install", "guestfish"}) {
    writeScript(bin_ + "/" + tool, "exit 0\n");
  }
  const char* path = std::getenv("PATH");
  // Remembers an unset PATH apart from an empty one, so that TearDown can unset it again. The
  // value is copied before setenv, which may invalidate the pointer from getenv.
  hadPath_ = path != nullptr;
  if (hadPath_) savedPath_ = path;
  ::setenv("PATH", bin_.c_str(), 1);

  opts_.path = src_;
  opts_.outputDir = out_;
  opts_.assumeYes = true;
  world_.poolPath = out_;

  vmx_ = {{"config.version", "8"},
          {"displayName", vmName_},
          {"numvcpus", "2"},
          {"memsize", "2048"},
          {"guestOS", "ubuntu-64"}};
  // Comes after the assignment above, which replaces the whole list, and after src_ exists, since
  // it writes the disk files there.
  setDisks(1);
}

void PipelineTest::TearDown() {
  std::error_code cwdEc;
  fs::current_path(savedCwd_, cwdEc);
  if (hadPath_) {
    ::setenv("PATH", savedPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  // The trailing "-" ends the process id, so a test of process 12 does not remove the logs of
  // process 123.
  for (const std::string& log : runLogsStartingWith(vmName_ + "-")) {
    std::error_code ec;
    fs::remove(log, ec);
  }
}

// Replaces the value in place, so a key set through here appears once and keeps its position in
// the written file.
void PipelineTest::setVmx(const std::string& key, const std::string& value) {
  for (auto& kv : vmx_) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  vmx_.emplace_back(key, value);
}

void PipelineTest::removeVmx(const std::string& key) {
  for (auto it = vmx_.begin(); it != vmx_.end(); ++it) {
    if (it->first == key) {
      vmx_.erase(it);
      // erase invalidates the iterator, so the loop must end here.
      return;
    }
  }
}

std::string PipelineTest::diskPath(int i) const {
  return src_ + "/disk" + std::to_string(i) + ".vmdk";
}

// Drops every scsi0: key first, including those a test set itself. Files of earlier disks stay:
// setDisks(3) and then setDisks(1) leaves disk1.vmdk and disk2.vmdk in the folder, but unnamed by
// the VMX.
void PipelineTest::setDisks(int n) {
  for (auto it = vmx_.begin(); it != vmx_.end();) {
    if (it->first.rfind("scsi0:", 0) == 0) {
      it = vmx_.erase(it);
    } else {
      ++it;
    }
  }
  for (int i = 0; i < n; ++i) {
    const std::string dev = "scsi0:" + std::to_string(i);
    setVmx(dev + ".present", "TRUE");
    setVmx(dev + ".fileName", "disk" + std::to_string(i) + ".vmdk");
    writeFile(diskPath(i),
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"monolithicSparse\"\n");
  }
}

void PipelineTest::writeVmx() {
  std::string text;
  // Values are written between quotes as they are, without escaping.
  for (const auto& kv : vmx_) text += kv.first + " = \"" + kv.second + "\"\n";
  writeFile(src_ + "/" + vmName_ + ".vmx", text);
}

namespace {

// Puts `text` on std::cin, and the old buffer back however the scope is left.
class CinRedirect {
 public:
  // input_ is declared before saved_, so its buffer exists when std::cin takes it. clear() drops
  // an end-of-file state left by earlier reading.
  explicit CinRedirect(const std::string& text) : input_(text), saved_(std::cin.rdbuf(input_.rdbuf())) {
    std::cin.clear();
  }
  ~CinRedirect() {
    std::cin.rdbuf(saved_);
    std::cin.clear();
    // The run leaves its handlers installed; the test process should die on a signal again.
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  CinRedirect(const CinRedirect&) = delete;
  CinRedirect& operator=(const CinRedirect&) = delete;

 private:
  std::istringstream input_;
  std::streambuf* saved_;
};

}  // namespace

void PipelineTest::exitChildWith(const Outcome& o) {
  writeFile(root_.file("child.out"), o.rawOut);
  writeFile(root_.file("child.err"), o.rawErr);
  // _exit skips destructors and the rest of the test program, so the cleanup is left to the
  // parent. An exit status keeps only the low 8 bits: a code of -1 would arrive as 255.
  _exit(o.code);
}

Outcome PipelineTest::childOutcome(pid_t pid) {
  int status = 0;
  // The files are complete only once the child has ended, so the wait comes before the reads. A
  // child killed by a signal gives code -1.
  waitpid(pid, &status, 0);
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.rawOut = readFile(root_.file("child.out"));
  o.rawErr = readFile(root_.file("child.err"));
  o.out = consoleLines(o.rawOut);
  o.err = consoleLines(o.rawErr);
  return o;
}

Outcome PipelineTest::runInChild() {
  // Buffered text would otherwise be copied into the child and printed twice.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) exitChildWith(run());
  return childOutcome(pid);
}

Outcome PipelineTest::run(const std::string& stdinText) {
  if (autoVmx_) writeVmx();
  // Lives outside the block below, so afterRun_ still finds it, and whatever its destruction
  // prints is not captured.
  Conversion conversion(opts_, std::make_unique<FakeLibvirt>(world_),
                        std::make_unique<FakeXmlBuilder>(world_),
                        std::make_unique<FakeBootFixer>(world_),
                        std::make_unique<FakeGuestAccess>(world_),
                        std::make_unique<FakeConverter>(world_), HostFacts{true}, hostLock_,
                        sourceSeams_ ? sourceSeams_() : SourceSeams{});
  Outcome o;
  {
    CinRedirect input(stdinText);
    OutputCapture capture;
    o.code = conversion.run();
    if (afterRun_) afterRun_();
    // Must precede out() and err(), which stop() fills.
    capture.stop();
    o.rawOut = capture.out();
    o.rawErr = capture.err();
  }
  o.out = consoleLines(o.rawOut);
  o.err = consoleLines(o.rawErr);
  return o;
}

std::string PipelineTest::runLog() const {
  const std::vector<std::string> logs = runLogsStartingWith(vmName_ + "-");
  return logs.size() == 1 ? logs.front() : "";
}

}  // namespace test
}  // namespace tarvolin
