/*
 * Answers the pipeline's libvirt, guest, boot, XML and conversion calls from a script instead of a
 * real host. The fakes hold no state of their own: each has a reference to one FakeWorld, which a
 * test fills with answers before the run and reads for records afterwards. A method first passes
 * its name to note(), then stores its arguments, and only then returns or throws what the world
 * tells it to. Failing calls therefore leave records too, and an onCall hook can still change the
 * answer of the call that triggered it.
 */
#include "fakes.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/test_support.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {
namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void FakeWorld::note(const std::string& call) {
  // The call is stored before the hook runs, so a hook that counts calls includes the current one.
  // The check is needed because calling an empty std::function throws.
  calls.push_back(call);
  if (onCall) onCall(call);
}

int FakeWorld::count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& c : calls) {
    // This is a plain prefix match: "undefineDomain" counts that call for every name, but
    // "undefineDomain web0" would count web01 as well. An empty prefix counts all calls.
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

bool FakeLibvirt::isReachable() {
  w_.note("isReachable");
  return w_.reachable;
}

bool FakeLibvirt::networkDefined(const std::string& network) {
  w_.note("networkDefined " + network);
  // The list can only take networks away from the general answer. With networkDefined true and
  // "br1" listed, "br1" is undefined and the others are defined; with it false, the list no longer
  // matters.
  return w_.networkDefined && !listed(w_.missingNetworks, network);
}

bool FakeLibvirt::networkActive(const std::string& network) {
  w_.note("networkActive " + network);
  return w_.networkActive && !listed(w_.inactiveNetworks, network);
}

bool FakeLibvirt::hostBridgeExists(const std::string& name) {
  w_.note("hostBridgeExists " + name);
  return listed(w_.bridges, name);
}

std::optional<std::string> FakeLibvirt::defaultPoolPath() {
  w_.note("defaultPoolPath");
  return w_.poolPath;
}

std::optional<bool> FakeLibvirt::domainExists(const std::string& name) {
  w_.note("domainExists " + name);
  // nullopt means the query could not be answered, which callers must be able to tell from false,
  // the answer for a name not in the list.
  if (w_.domainQueryFails) return std::nullopt;
  for (const auto& d : w_.domains) {
    if (d.first == name) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> FakeLibvirt::listDomains() {
  w_.note("listDomains");
  if (w_.domainListFails) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& d : w_.domains) names.push_back(d.first);
  return names;
}

std::optional<std::string> FakeLibvirt::dumpDomainXml(const std::string& name) {
  w_.note("dumpDomainXml " + name);
  if (w_.domainDumpFails) return std::nullopt;
  for (const auto& d : w_.domains) {
    if (d.first == name) return d.second;
  }
  return std::nullopt;
}

void FakeLibvirt::defineDomain(const std::string& domainXml, ProgressObserver* progress) {
  w_.note("defineDomain");
  w_.progressGiven.push_back(progress != nullptr);
  // The throw comes before the XML is stored, so definedXml holds successful defines only. A
  // success does not extend domains either, so domainExists still answers from what the test put
  // there.
  if (w_.defineError) throw V2vError(*w_.defineError, "", false);
  w_.definedXml.push_back(domainXml);
}

void FakeLibvirt::undefineDomain(const std::string& name) {
  w_.note("undefineDomain " + name);
  w_.undefined.push_back(name);
  // Starting from true would report images as present when nothing was converted, because the loop
  // would have no entry to check. One missing target is enough to make the result false.
  bool present = !w_.conversions.empty();
  for (const auto& c : w_.conversions) present = present && fileExists(c.second);
  w_.imagesPresentAtUndefine.push_back(present);
  // The image check is already recorded here, so failed undefines have an entry too. If both flags
  // are set, the runtime_error wins.
  if (w_.undefineThrows) throw std::runtime_error("undefine blew up");
  if (w_.undefineFails) throw V2vError("error: failed to undefine domain", "", false);
}

bool FakeLibvirt::refreshPool(const std::string& pool, ProgressObserver* progress) {
  w_.note("refreshPool " + pool);
  w_.progressGiven.push_back(progress != nullptr);
  if (w_.refreshThrows) throw std::runtime_error(*w_.refreshThrows);
  return w_.refreshOk;
}

std::optional<std::vector<std::string>> FakeLibvirt::listPools() {
  w_.note("listPools");
  if (w_.poolListFails) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& p : w_.pools) names.push_back(p.first);
  return names;
}

std::optional<std::string> FakeLibvirt::poolTargetPath(const std::string& pool) {
  w_.note("poolTargetPath " + pool);
  for (const auto& p : w_.pools) {
    if (p.first == pool) return p.second;
  }
  return std::nullopt;
}

void FakeLibvirt::removePool(const std::string& pool) {
  w_.note("removePool " + pool);
  w_.removedPools.push_back(pool);
  const auto it = std::find_if(w_.pools.begin(), w_.pools.end(),
                               [&pool](const auto& p) { return p.first == pool; });
  // An unknown pool takes the same error path, which also keeps end() from reaching erase().
  // removedPools already has the name by now, so it lists attempts, not successes.
  if (w_.poolRemovalFails || it == w_.pools.end()) {
    throw V2vError("error: failed to undefine pool " + pool, "", false);
  }
  w_.pools.erase(it);
}

std::string FakeXmlBuilder::buildDomainXml(const DomainSpec& spec, ProgressObserver* progress) {
  w_.note("buildDomainXml");
  w_.progressGiven.push_back(progress != nullptr);
  w_.specs.push_back(spec);
  // The pool is added before the error is thrown, so a failed build can still leave a new pool
  // behind for the caller to deal with.
  if (w_.poolMadeByXml) w_.pools.push_back(*w_.poolMadeByXml);
  if (w_.xmlError) throw V2vError(*w_.xmlError, "", false);
  return w_.xml;
}

BootFixResult FakeBootFixer::ensureEfiFallback(const std::vector<std::string>& qcows,
                                               ProgressObserver* progress) {
  w_.note("ensureEfiFallback");
  w_.progressGiven.push_back(progress != nullptr);
  // ensureEfiFallback, writeNicLinks and fixGuest all append here, so entries follow the order of
  // calls across the three.
  w_.bootFixImages.push_back(qcows);
  return w_.bootFix;
}

GuestNetworkConfig FakeGuestAccess::readGuestNetwork(const std::vector<std::string>& images,
                                                   const std::string& format,
                                                   ProgressObserver* progress) {
  w_.note("readGuestNetwork " + format);
  w_.progressGiven.push_back(progress != nullptr);
  w_.networkReads.emplace_back(images, format);
  return w_.guestNetwork;
}

void FakeGuestAccess::writeNicLinks(const std::vector<std::string>& qcows,
                                    const std::vector<NicLink>& links, ProgressObserver* progress) {
  w_.note("writeNicLinks");
  w_.progressGiven.push_back(progress != nullptr);
  w_.bootFixImages.push_back(qcows);
  w_.writtenLinks.push_back(links);
  if (!w_.writeLinksOk) throw V2vError("guestfish: upload failed", "", false);
}

GuestInspection FakeGuestAccess::inspectGuest(const std::vector<std::string>& images,
                                              const std::string& format, bool readNetwork,
                                              ProgressObserver* progress) {
  w_.note("inspectGuest " + format);
  w_.progressGiven.push_back(progress != nullptr);
  w_.inspections.emplace_back(images, format);
  GuestInspection answer = w_.inspection.value_or(GuestInspection{});
  // Only the local copy loses its network; the scripted inspection stays whole for a later call
  // that asks for it.
  if (!readNetwork) answer.network.reset();
  return answer;
}

GuestFixWrite FakeGuestAccess::fixGuest(const std::vector<std::string>& qcows,
                                        const GuestFixPlan& plan,
                                        const std::vector<NicLink>& links,
                                        ProgressObserver* progress) {
  w_.note("fixGuest");
  w_.progressGiven.push_back(progress != nullptr);
  w_.bootFixImages.push_back(qcows);
  w_.fixPlans.push_back(plan);
  w_.writtenLinks.push_back(links);
  if (w_.guestFixError) throw V2vError(*w_.guestFixError, "", false);
  return w_.guestFix;
}

CommandResult FakeConverter::convert(const std::string& src, const std::string& dst,
                                     ProgressObserver* progress) {
  // Taken before this call is added to conversions, so the first call gets script 0. With two
  // scripts, a third call has index 2 and keeps the default script: exit code 0 and a target file.
  const std::size_t index = w_.conversions.size();
  w_.note("convert " + src);
  w_.progressGiven.push_back(progress != nullptr);
  w_.conversions.emplace_back(src, dst);
  ConvertScript script;
  if (index < w_.convertScripts.size()) script = w_.convertScripts[index];
  // Independent of the exit code, so a failing script leaves a file behind unless createTarget is
  // false.
  if (script.createTarget) writeFile(dst, "QFI\xfb partial or whole image");
  CommandResult r;
  r.exitCode = script.exitCode;
  r.stdoutText = script.stdoutText;
  r.stderrText = script.stderrText;
  return r;
}

}  // namespace test
}  // namespace tarvolin
