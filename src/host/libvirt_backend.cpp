#include "host/libvirt_backend.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

CommandResult virsh(std::vector<std::string> args, ProgressObserver* progress = nullptr) {
  args.insert(args.begin(), "virsh");
  CommandOptions options;
  options.progress = progress;
  return runCommand(args, options);
}

// The XML handed to "virsh define": closed and removed on every way out, so a
// failed definition leaves nothing behind in /tmp.
class TempXmlFile {
 public:
  // Throws V2vError (empty stage) when no file could be made.
  TempXmlFile() {
    char name[] = "/tmp/tarvolin-v2v-domain-XXXXXX";
    fd_ = mkstemp(name);
    if (fd_ < 0) throw V2vError("Could not create a temp file for the VM XML.", "", false);
    path_ = name;
  }
  ~TempXmlFile() {
    closeFd();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TempXmlFile(const TempXmlFile&) = delete;
  TempXmlFile& operator=(const TempXmlFile&) = delete;

  const std::string& path() const { return path_; }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

std::vector<std::string> listedLines(const std::string& text) { return nonEmptyLines(text); }

bool lineListed(const std::string& text, const std::string& name) {
  for (const std::string& line : listedLines(text)) {
    if (line == name) return true;
  }
  return false;
}

std::optional<std::string> parsePoolPath(const std::string& poolXml) {
  static const std::string kOpen = "<path>";
  static const std::string kClose = "</path>";
  std::size_t open = poolXml.find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  std::size_t close = poolXml.find(kClose, open);
  if (close == std::string::npos) return std::nullopt;
  std::size_t begin = open + kOpen.size();
  std::string path = trim(poolXml.substr(begin, close - begin));
  if (path.empty()) return std::nullopt;
  return path;
}

bool VirshLibvirtBackend::isReachable() { return virsh({"version"}).ok(); }

bool VirshLibvirtBackend::networkDefined(const std::string& network) {
  return virsh({"net-info", network}).ok();
}

bool VirshLibvirtBackend::networkActive(const std::string& network) {
  CommandResult r = virsh({"net-list", "--name"});
  return r.ok() && lineListed(r.stdoutText, network);
}

bool VirshLibvirtBackend::hostBridgeExists(const std::string& name) {
  // An interface name is one path component.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_directory("/sys/class/net/" + name + "/bridge", ec) && !ec;
}

std::optional<std::string> VirshLibvirtBackend::defaultPoolPath() {
  CommandResult r = virsh({"pool-dumpxml", "default"});
  if (!r.ok() || r.stdoutText.empty()) return std::nullopt;
  return parsePoolPath(r.stdoutText);
}

std::optional<bool> VirshLibvirtBackend::domainExists(const std::string& name) {
  if (virsh({"dominfo", name}).ok()) return true;
  // dominfo fails alike for a missing domain and for a libvirt it cannot reach.
  const std::optional<std::vector<std::string>> names = listDomains();
  if (!names) return std::nullopt;
  return std::find(names->begin(), names->end(), name) != names->end();
}

std::optional<std::vector<std::string>> VirshLibvirtBackend::listDomains() {
  CommandResult r = virsh({"list", "--all", "--name"});
  if (!r.ok()) return std::nullopt;
  return listedLines(r.stdoutText);
}

std::optional<std::string> VirshLibvirtBackend::dumpDomainXml(const std::string& name) {
  CommandResult r = virsh({"dumpxml", name});
  if (!r.ok()) return std::nullopt;
  return std::move(r.stdoutText);
}

void VirshLibvirtBackend::defineDomain(const std::string& domainXml, ProgressObserver* progress) {
  TempXmlFile file;
  {
    // A short write is not checked here: virsh rejects the truncated XML.
    std::ofstream out(file.path(), std::ios::out | std::ios::trunc | std::ios::binary);
    out << domainXml;
  }
  file.closeFd();
  CommandResult r = virsh({"define", file.path()}, progress);
  if (!r.ok()) throw V2vError(r.stderrText, "", false);
}

void VirshLibvirtBackend::undefineDomain(const std::string& name) {
  // A UEFI domain can only go together with its nvram file; the plain form is
  // the fallback for a virsh that refuses the flag.
  if (virsh({"undefine", name, "--nvram"}).ok()) return;
  const CommandResult r = virsh({"undefine", name});
  if (!r.ok()) throw V2vError(r.stderrText, "", false);
}

bool VirshLibvirtBackend::refreshPool(const std::string& pool, ProgressObserver* progress) {
  return virsh({"pool-refresh", pool}, progress).ok();
}

std::optional<std::vector<std::string>> VirshLibvirtBackend::listPools() {
  CommandResult r = virsh({"pool-list", "--all", "--name"});
  if (!r.ok()) return std::nullopt;
  return listedLines(r.stdoutText);
}

std::optional<std::string> VirshLibvirtBackend::poolTargetPath(const std::string& pool) {
  CommandResult r = virsh({"pool-dumpxml", pool});
  if (!r.ok()) return std::nullopt;
  return parsePoolPath(r.stdoutText);
}

void VirshLibvirtBackend::removePool(const std::string& pool) {
  // pool-destroy fails on an inactive pool; the undefine decides.
  virsh({"pool-destroy", pool});
  const CommandResult r = virsh({"pool-undefine", pool});
  if (!r.ok()) throw V2vError(r.stderrText, "", false);
}

}  // namespace tarvolin
