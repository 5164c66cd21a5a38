// Every question asked of libvirt and every change made there, over virsh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/process.hpp"

namespace tarvolin {

// Boolean queries answer false when virsh fails, so callers that need the difference ask
// isReachable() first; queries a decision depends on answer no value instead. A change
// that failed throws V2vError (empty stage) with virsh's standard error; refreshPool,
// whose failure only costs a later refresh, answers false instead.
class LibvirtBackend {
 public:
  virtual ~LibvirtBackend() = default;
  virtual bool isReachable() = 0;
  virtual bool networkDefined(const std::string& network) = 0;
  virtual bool networkActive(const std::string& network) = 0;
  // True when the host has a network bridge of that name, for NICs that attach to it.
  // libvirt has no query for it that works without the netcf interface backend.
  virtual bool hostBridgeExists(const std::string& name) = 0;
  // Target directory of the pool named default; no value when there is none.
  virtual std::optional<std::string> defaultPoolPath() = 0;
  // No value when virsh cannot say (it fails for the domain and its listing fails too).
  virtual std::optional<bool> domainExists(const std::string& name) = 0;
  // Names of every domain, running or not; no value when virsh fails.
  virtual std::optional<std::vector<std::string>> listDomains() = 0;
  // The domain's XML; no value when virsh fails (a domain that does not exist included).
  virtual std::optional<std::string> dumpDomainXml(const std::string& name) = 0;
  // Throws V2vError (empty stage) carrying virsh's standard error.
  virtual void defineDomain(const std::string& domainXml, ProgressObserver* progress) = 0;
  // Throws V2vError (empty stage) when the domain could not be undefined (a domain that
  // does not exist included).
  virtual void undefineDomain(const std::string& name) = 0;
  virtual bool refreshPool(const std::string& pool, ProgressObserver* progress) = 0;
  // Names of every storage pool, active or not; no value when virsh fails (so that a
  // failed listing is never mistaken for "no pools").
  virtual std::optional<std::vector<std::string>> listPools() = 0;
  // Target directory of the named pool; no value when virsh fails or there is none.
  virtual std::optional<std::string> poolTargetPath(const std::string& pool) = 0;
  // Stops (when active) and undefines the pool; its files stay. Throws V2vError (empty
  // stage) when it could not be undefined (a pool that does not exist included).
  virtual void removePool(const std::string& pool) = 0;
};

// Pure pieces of the virsh output handling, kept apart so that they can be
// checked on canned output.

// The lines of `text` with trailing white space (CRs included) removed, empty lines
// dropped: virsh pads its listings and closes them with an empty line.
std::vector<std::string> listedLines(const std::string& text);
// True when one of listedLines(text) equals `name` byte for byte.
bool lineListed(const std::string& text, const std::string& name);
// The text between the first "<path>" and the next "</path>", trimmed of white
// space; no value when either tag is missing or nothing remains.
std::optional<std::string> parsePoolPath(const std::string& poolXml);

class VirshLibvirtBackend final : public LibvirtBackend {
 public:
  bool isReachable() override;
  bool networkDefined(const std::string& network) override;
  bool networkActive(const std::string& network) override;
  // Looks at /sys/class/net/NAME/bridge.
  bool hostBridgeExists(const std::string& name) override;
  std::optional<std::string> defaultPoolPath() override;
  // "dominfo"; when that fails, the domain listing tells "no" from "cannot ask".
  std::optional<bool> domainExists(const std::string& name) override;
  std::optional<std::vector<std::string>> listDomains() override;
  std::optional<std::string> dumpDomainXml(const std::string& name) override;
  void defineDomain(const std::string& domainXml, ProgressObserver* progress) override;
  void undefineDomain(const std::string& name) override;
  bool refreshPool(const std::string& pool, ProgressObserver* progress) override;
  std::optional<std::vector<std::string>> listPools() override;
  std::optional<std::string> poolTargetPath(const std::string& pool) override;
  void removePool(const std::string& pool) override;
};

}  // namespace tarvolin
