/*
 * Set-up, inspection and clean-up for tests that drive the real qemu-img, virsh and virt-install.
 * Names and MACs come from the process id, so parallel test processes stay apart. Guard objects
 * undo their change in the destructor: PATH is put back, the image deleted, the domain undefined.
 * Leak checks compare a listing of temporary files taken before the action with one taken after
 * it, so the caller must take the first listing beforehand.
 */
#include "adapter_fixtures.hpp"

#include <glob.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "host/domain_xml_builder.hpp"
#include "host/host_lock.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {

std::string uniqueName(const std::string& what) {
  return "tarvolin-test-" + what + "-" + std::to_string(getpid());
}

std::string uniqueMac(int tag) {
  unsigned pid = static_cast<unsigned>(getpid());
  char buf[32];
  // Only the low byte of the tag and the low 16 bits of the pid fit: tag 1 in process 4660
  // (0x1234) gives 52:54:00:01:12:34, and tags 256 apart give the same address.
  std::snprintf(buf, sizeof buf, "52:54:00:%02x:%02x:%02x", static_cast<unsigned>(tag) & 0xffU,
                (pid >> 8) & 0xffU, pid & 0xffU);
  return buf;
}

CommandResult run(const std::vector<std::string>& argv) {
  CommandResult r = runCommand(argv);
  EXPECT_NE(r.exitCode, 127) << "cannot run " << argv.front();
  return r;
}

PathOverride::PathOverride(const std::string& path) {
  const char* old = getenv("PATH");
  hadPath_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer getenv returned. An unset PATH is
  // remembered apart from an empty one, so the destructor can unset it again.
  if (hadPath_) saved_ = old;
  setenv("PATH", path.c_str(), 1);
}

PathOverride::~PathOverride() {
  if (hadPath_) {
    setenv("PATH", saved_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

PoolImage::PoolImage(const std::string& fileName) : path_("/var/lib/libvirt/images/" + fileName) {
  CommandResult r = run({"qemu-img", "create", "-q", "-f", "qcow2", path_, "16M"});
  EXPECT_TRUE(r.ok()) << r.stderrText;
}

PoolImage::~PoolImage() { std::remove(path_.c_str()); }

DomainGuard::~DomainGuard() {
  // A failed lookup counts as no domain, so a test that never defined one, or already removed it,
  // ends quietly.
  if (!runCommand({"virsh", "dominfo", name_}).ok()) return;
  if (!runCommand({"virsh", "undefine", name_, "--nvram"}).ok()) {
    runCommand({"virsh", "undefine", name_});
  }
}

std::vector<std::string> domainTempFiles() {
  std::vector<std::string> files;
  glob_t g{};
  if (glob("/tmp/tarvolin-v2v-domain-*", 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return files;
}

std::vector<std::string> leakedTempFiles(const std::vector<std::string>& before) {
  std::vector<std::string> fresh;
  for (const std::string& f : domainTempFiles()) {
    if (std::find(before.begin(), before.end(), f) == before.end()) fresh.push_back(f);
  }
  // Only files found by the scan above are waited for; ones created later are not added. The wait
  // ends as soon as the list is empty, and a steady clock keeps wall-clock changes from altering
  // it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fresh.empty() && std::chrono::steady_clock::now() < deadline) {
    fresh.erase(std::remove_if(fresh.begin(), fresh.end(),
                               [](const std::string& f) { return !fileExists(f); }),
                fresh.end());
    if (!fresh.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fresh;
}

std::vector<std::string> xmlAttrs(const std::string& xml, const std::string& element,
                                  const std::string& attr) {
  // Hand-rolled: GCC 12 flags std::regex under the sanitizers.
  std::vector<std::string> values;
  const std::string open = "<" + element;
  for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    std::size_t after = at + open.size();
    // The name must end here, or a search for "disk" would also accept "<diskette".
    if (after >= xml.size() || (xml[after] != ' ' && xml[after] != '/' && xml[after] != '>')) {
      continue;
    }
    const std::string tag = xml.substr(at, xml.find('>', at) - at);
    // The leading space keeps "type" from matching inside "subtype=".
    const std::string key = " " + attr + "=";
    std::size_t k = tag.find(key);
    if (k == std::string::npos || k + key.size() >= tag.size()) continue;
    char quote = tag[k + key.size()];
    std::size_t begin = k + key.size() + 1;
    std::size_t close = tag.find(quote, begin);
    if (close == std::string::npos) continue;
    values.push_back(tag.substr(begin, close - begin));
  }
  return values;
}

std::string virtInstallXml(const std::string& name, const std::string& image,
                           const std::string& mac, bool uefi) {
  DomainSpec spec;
  spec.vmName = name;
  spec.memoryMb = 256;
  spec.osinfo = "detect=on,require=off";
  spec.clockOffset = "utc";
  spec.uefi = uefi;
  spec.disks = {{image, "sata"}};
  spec.nics = {{"e1000", mac}};
  // Held until the function returns, so it covers the whole build.
  const HostLock lock = holdHostLock();
  return VirtInstallDomainXmlBuilder().buildDomainXml(spec, nullptr);
}

namespace {

template <typename Change>
bool changes(const Change& change) {
  try {
    change();
    return true;
  } catch (const V2vError& e) {
    EXPECT_EQ(e.stage(), "") << "an adapter's error carries no stage";
    EXPECT_FALSE(e.alreadyReported());
    return false;
  }
}

}  // namespace

bool undefines(LibvirtBackend& libvirt, const std::string& name) {
  return changes([&] { libvirt.undefineDomain(name); });
}

bool removesPool(LibvirtBackend& libvirt, const std::string& pool) {
  return changes([&] { libvirt.removePool(pool); });
}

}  // namespace test
}  // namespace tarvolin
