// Scripted fakes of the adapter interfaces; they record every call they receive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/boot_fixer.hpp"
#include "host/disk_converter.hpp"
#include "host/domain_xml_builder.hpp"
#include "host/guest_access.hpp"
#include "host/libvirt_backend.hpp"

namespace tarvolin {
namespace test {

// What one convert call answers.
struct ConvertScript {
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  // Write the target file (a real conversion does; a failing qemu-img may
  // leave a partial one behind).
  bool createTarget = true;
};

// Answers of the fakes and the calls they received, shared by all of them and
// owned by the test, so that it outlives the Conversion that owns the fakes.
struct FakeWorld {
  // LibvirtBackend
  bool reachable = true;
  bool networkDefined = true;
  bool networkActive = true;
  // Per-name answers on top of the two above.
  std::vector<std::string> missingNetworks;
  std::vector<std::string> inactiveNetworks;
  std::vector<std::string> bridges;  // host bridges that exist
  std::optional<std::string> poolPath;
  std::vector<std::pair<std::string, std::string>> domains;  // name, XML
  bool domainListFails = false;
  bool domainQueryFails = false;  // domainExists cannot say
  bool domainDumpFails = false;
  std::optional<std::string> defineError;                    // throw V2vError with it
  bool undefineThrows = false;
  bool undefineFails = false;  // undefineDomain throws V2vError; the domain stays
  bool refreshOk = true;
  std::optional<std::string> refreshThrows;  // throw std::runtime_error with it
  std::vector<std::pair<std::string, std::string>> pools;  // name, target path
  bool poolListFails = false;
  bool poolRemovalFails = false;  // removePool throws V2vError and the pool stays
  // A pool that buildDomainXml adds to `pools`, as virt-install does for a new folder.
  std::optional<std::pair<std::string, std::string>> poolMadeByXml;
  // DiskConverter: one script per call; calls beyond the list succeed.
  std::vector<ConvertScript> convertScripts;
  // BootFixer
  BootFixResult bootFix{BootFixOutcome::kApplied, ""};
  // GuestAccess
  GuestNetworkConfig guestNetwork{GuestNetworkStatus::kRead, {}};
  bool writeLinksOk = true;  // false: writeNicLinks throws V2vError
  // inspectGuest answers this (its network only when asked for); not inspected when unset.
  std::optional<GuestInspection> inspection;
  GuestFixWrite guestFix;
  std::optional<std::string> guestFixError;  // fixGuest throws V2vError with it
  // DomainXmlBuilder
  std::string xml = "<domain type='kvm'/>";
  std::optional<std::string> xmlError;  // throw V2vError with it

  // Called with the name of every call, before it is answered.
  std::function<void(const std::string&)> onCall;

  // Records.
  std::vector<std::string> calls;  // "isReachable", "dumpDomainXml web01", ...
  std::vector<std::pair<std::string, std::string>> conversions;  // src, dst
  std::vector<bool> progressGiven;  // per observer-taking call: observer non-null
  std::vector<std::vector<std::string>> bootFixImages;
  std::vector<std::pair<std::vector<std::string>, std::string>> networkReads;  // images, format
  std::vector<std::vector<NicLink>> writtenLinks;
  std::vector<std::pair<std::vector<std::string>, std::string>> inspections;  // images, format
  std::vector<GuestFixPlan> fixPlans;
  std::vector<DomainSpec> specs;
  std::vector<std::string> definedXml;
  std::vector<std::string> undefined;
  std::vector<std::string> removedPools;
  // For each undefine: whether the converted images still existed then.
  std::vector<bool> imagesPresentAtUndefine;

  void note(const std::string& call);
  int count(const std::string& prefix) const;
};

class FakeLibvirt final : public LibvirtBackend {
 public:
  explicit FakeLibvirt(FakeWorld& w) : w_(w) {}
  bool isReachable() override;
  bool networkDefined(const std::string& network) override;
  bool networkActive(const std::string& network) override;
  bool hostBridgeExists(const std::string& name) override;
  std::optional<std::string> defaultPoolPath() override;
  std::optional<bool> domainExists(const std::string& name) override;
  std::optional<std::vector<std::string>> listDomains() override;
  std::optional<std::string> dumpDomainXml(const std::string& name) override;
  void defineDomain(const std::string& domainXml, ProgressObserver* progress) override;
  void undefineDomain(const std::string& name) override;
  bool refreshPool(const std::string& pool, ProgressObserver* progress) override;
  std::optional<std::vector<std::string>> listPools() override;
  std::optional<std::string> poolTargetPath(const std::string& pool) override;
  void removePool(const std::string& pool) override;

 private:
  FakeWorld& w_;
};

class FakeXmlBuilder final : public DomainXmlBuilder {
 public:
  explicit FakeXmlBuilder(FakeWorld& w) : w_(w) {}
  std::string buildDomainXml(const DomainSpec& spec, ProgressObserver* progress) override;

 private:
  FakeWorld& w_;
};

class FakeBootFixer final : public BootFixer {
 public:
  explicit FakeBootFixer(FakeWorld& w) : w_(w) {}
  BootFixResult ensureEfiFallback(const std::vector<std::string>& qcows,
                                  ProgressObserver* progress) override;

 private:
  FakeWorld& w_;
};

class FakeGuestAccess final : public GuestAccess {
 public:
  explicit FakeGuestAccess(FakeWorld& w) : w_(w) {}
  GuestNetworkConfig readGuestNetwork(const std::vector<std::string>& images,
                                      const std::string& format,
                                      ProgressObserver* progress) override;
  void writeNicLinks(const std::vector<std::string>& qcows, const std::vector<NicLink>& links,
                     ProgressObserver* progress) override;
  GuestInspection inspectGuest(const std::vector<std::string>& images, const std::string& format,
                               bool readNetwork, ProgressObserver* progress) override;
  GuestFixWrite fixGuest(const std::vector<std::string>& qcows, const GuestFixPlan& plan,
                         const std::vector<NicLink>& links, ProgressObserver* progress) override;

 private:
  FakeWorld& w_;
};

class FakeConverter final : public DiskConverter {
 public:
  explicit FakeConverter(FakeWorld& w) : w_(w) {}
  CommandResult convert(const std::string& src, const std::string& dst,
                        ProgressObserver* progress) override;

 private:
  FakeWorld& w_;
};

}  // namespace test
}  // namespace tarvolin
