// Small helpers shared by the test binaries: scratch folders and whole-file I/O.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/host_lock.hpp"

namespace tarvolin {
namespace test {

// A fresh directory under `base` (default /tmp), removed with everything in it
// when the object goes away. Mode 0755 so that tests can run children as another user.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
// Whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// The tool's host-wide lock, for a test that defines or removes libvirt pools or runs
// virt-install itself while other tests run: virt-install fails ("Storage pool not found:
// no storage pool with matching uuid") when a pool goes away while it looks the pools up,
// and the tool holds this lock around its own virt-install. Never hold it across a run of
// the tool, which would wait for it.
HostLock holdHostLock();

// The first line of every run, "tarvolin-v2v v<configured version> starting".
std::string startLine();
// The record's version field, "version=<configured version>".
std::string versionField();

// Sleeps until just after the next whole second of the wall clock, so that what follows
// starts early in a second.
void waitForSecondStart();
// The start time stamp in the name of a run log of `vm`, "<vm>-<stamp>[-<n>].log"; ""
// for a path of any other name.
std::string runLogStamp(const std::string& path, const std::string& vm);
// True when `logs` is not empty and every one is a run log of `vm` started in one second.
bool sameStartSecond(const std::vector<std::string>& logs, const std::string& vm);

// SIGKILLs every descendant of `ancestor` (children first found, then theirs); returns the
// command names it killed, comma-separated.
std::string killDescendants(pid_t ancestor);

}  // namespace test
}  // namespace tarvolin
