// Helpers of the adapter tests: unique libvirt names, PATH overrides, scratch
// images in the default pool and clean-up guards for what the real tools create.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/libvirt_backend.hpp"
#include "host/process.hpp"

namespace tarvolin {
namespace test {

// "tarvolin-test-" + what + "-" + pid: unique across parallel test processes.
std::string uniqueName(const std::string& what);
// A locally administered MAC, unique per (tag, process).
std::string uniqueMac(int tag);

// Runs a command that a test needs for set-up or inspection; fails the test
// (non-fatally) when it cannot be run at all.
CommandResult run(const std::vector<std::string>& argv);

// True when the change went through, false when it threw V2vError with an empty stage
// (any other error fails the test).
bool undefines(LibvirtBackend& libvirt, const std::string& name);
bool removesPool(LibvirtBackend& libvirt, const std::string& pool);

// Replaces PATH for the lifetime of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path);
  ~PathOverride();
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  bool hadPath_ = false;
  std::string saved_;
};

// A small qcow2 image with a unique name in /var/lib/libvirt/images, which
// lies inside the default pool, so virt-install defines no pool for it.
class PoolImage {
 public:
  explicit PoolImage(const std::string& fileName);
  ~PoolImage();
  PoolImage(const PoolImage&) = delete;
  PoolImage& operator=(const PoolImage&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Undefines the domain (with its nvram) when the test ends, whatever happened.
class DomainGuard {
 public:
  explicit DomainGuard(std::string name) : name_(std::move(name)) {}
  ~DomainGuard();
  DomainGuard(const DomainGuard&) = delete;
  DomainGuard& operator=(const DomainGuard&) = delete;

 private:
  std::string name_;
};

// Records every observer call.
class RecordingObserver : public ProgressObserver {
 public:
  void onOutput(std::string_view chunk) override {
    output += chunk;
    ++chunks;
  }
  void onTick() override { ++ticks; }
  void onFinish() override { ++finishes; }

  std::string output;
  int chunks = 0;
  int ticks = 0;
  int finishes = 0;
};

// Names of the files /tmp/tarvolin-v2v-domain-* present right now.
std::vector<std::string> domainTempFiles();
// The files in `after` that are not in `before` and still exist after a grace
// period; other test processes' in-flight files vanish within it, a leak does not.
std::vector<std::string> leakedTempFiles(const std::vector<std::string>& before);

// Values of every attribute `attr` of the elements `element` in `xml`
// (virt-install writes double quotes, libvirt single quotes).
std::vector<std::string> xmlAttrs(const std::string& xml, const std::string& element,
                                  const std::string& attr);

// What virt-install --print-xml gives for a small BIOS or UEFI domain `name` with one SATA
// disk `image` and one e1000 NIC `mac` on the default network (under the host lock).
std::string virtInstallXml(const std::string& name, const std::string& image,
                           const std::string& mac, bool uefi);

}  // namespace test
}  // namespace tarvolin
