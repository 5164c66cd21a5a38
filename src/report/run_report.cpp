// The run report: JSON through nlohmann-json and the atomic write.
#include "report/run_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "guest/guest_files.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

using nlohmann::json;

// The record marks a missing text by an empty string; null keeps a reader from taking it for a
// value. Fields stored without this helper, such as a disk's target, stay "" when empty.
json textOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// A single ::write may take only part of the buffer, so `done` moves on by what was taken and the
// loop goes on from there. Empty text succeeds without a write. After a failed write errno still
// holds the reason, which writeFileAtomically puts in its message.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string runReportJson(const RunReport& r) {
  // Starting from an array makes a run without disks print [] and not null.
  json disks = json::array();
  for (const ReportDisk& d : r.disks) {
    disks.push_back({{"source", d.source},
                     {"target", d.target},
                     {"device", d.device},
                     {"virtual_size", d.virtualSize ? json(*d.virtualSize) : json(nullptr)},
                     {"bytes_written", d.bytesWritten}});
  }
  json nics = json::array();
  for (const ReportNic& n : r.nics) {
    nics.push_back({{"mac", textOrNull(n.mac)}, {"model", n.model}, {"connection", n.connection}});
  }
  // Stays null unless the run has a guest.
  json guest = nullptr;
  if (r.guest) {
    const ReportGuest& g = *r.guest;
    json findings = json::array();
    for (const ReportFinding& f : g.findings) {
      findings.push_back({{"level", f.level},
                          {"fixed", f.fixed},
                          {"what", f.what},
                          {"consequence", f.consequence},
                          {"fix", f.fix}});
    }
    guest = {{"os", g.os},
             {"kernel", textOrNull(g.kernel)},
             {"initramfs", textOrNull(g.initramfs)},
             {"initramfs_tool", textOrNull(g.initramfsTool)},
             {"disk_bus", g.diskBus},
             {"bus_drivers", g.busDrivers},
             {"missing_drivers", g.missingDrivers},
             {"nic_model", g.nicModel},
             {"nic_reason", textOrNull(g.nicReason)},
             {"findings", findings},
             {"fix_changes", g.fixChanges}};
  }
  // ordered_json keeps the fields in this order, which is also the manual's.
  nlohmann::ordered_json doc;
  doc["schema_version"] = kRunReportSchemaVersion;
  doc["tool"] = r.tool;
  doc["tool_version"] = r.toolVersion;
  doc["vm"] = r.record.vm;
  doc["source_folder"] = r.sourceFolder;
  doc["mode"] = r.dryRun ? "dry_run" : "full";
  doc["result"] = r.record.result;
  doc["stage"] = textOrNull(r.record.stage);
  doc["reason"] = textOrNull(r.record.reason);
  doc["exit_code"] = r.record.exitCode;
  doc["duration_seconds"] = r.record.durationSeconds;
  doc["blockers"] = r.blockers;
  doc["warnings"] = r.warnings;
  doc["errors"] = r.errors;
  doc["firmware"] = textOrNull(r.firmware);
  // These values were built as plain json, whose objects sort their keys, so inside disks, nics
  // and guest the fields come out alphabetically, unlike at the top level.
  doc["disks"] = disks;
  doc["nics"] = nics;
  doc["run_log"] = textOrNull(r.runLog);
  doc["domain"] = textOrNull(r.domain);
  doc["guest"] = guest;
  // The default error handler would throw on text that is not UTF-8, for example a file name in an
  // old encoding. The `false` leaves other non-ASCII characters as they are instead of escaping
  // them.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::vector<ReportNic> reportNics(const std::vector<DomainSpec::Nic>& nics) {
  std::vector<ReportNic> out;
  for (const DomainSpec::Nic& nic : nics) {
    // The braces fill ReportNic in its declared order: model, mac, connection. All three are
    // strings, so a swap would still compile. A set bridge wins: bridge "br0" gives "bridge:br0",
    // an empty one with network "default" gives "network:default".
    out.push_back({nic.model, nic.mac, nic.bridge.empty() ? "network:" + nic.network
                                                         : "bridge:" + nic.bridge});
  }
  return out;
}

std::vector<ReportDisk> reportDisks(const RunDisks& run) {
  std::vector<ReportDisk> out;
  for (std::size_t i = 0; i < run.sources.size(); ++i) {
    ReportDisk d;
    d.source = run.sources[i];
    // A list that ended early leaves the later disks with the defaults of ReportDisk.
    if (i < run.targets.size()) d.target = run.targets[i];
    if (i < run.devices.size()) d.device = run.devices[i];
    if (i < run.virtualSizes.size()) d.virtualSize = run.virtualSizes[i];
    // `created` holds only finished images, so bytes are found by target path and not by disk
    // index. With targets a and b, created {a} and failedImage b, disk 0 gets createdBytes[0] and
    // disk 1 gets failedBytes.
    const auto made = std::find(run.created.begin(), run.created.end(), d.target);
    // A disk without a planned target has an empty path, which would otherwise equal an unset
    // failedImage below.
    if (!d.target.empty() && made != run.created.end()) {
      const auto at = static_cast<std::size_t>(made - run.created.begin());
      if (at < run.createdBytes.size()) d.bytesWritten = run.createdBytes[at];
    } else if (!d.target.empty() && d.target == run.failedImage) {
      d.bytesWritten = run.failedBytes;
    }
    out.push_back(d);
  }
  return out;
}

ReportGuest reportGuest(const GuestCheck& c, const std::string& diskBus,
                        const std::string& nicModel, std::vector<std::string> fixChanges) {
  ReportGuest g;
  g.os = osDisplayName(c.facts.os);
  if (c.facts.kernel) {
    g.kernel = c.facts.kernel->version;
    // The path comes from the kernel's entry but is reported only when the check has initramfs
    // facts; otherwise it stays empty and prints as null.
    if (c.facts.initramfs) g.initramfs = c.facts.kernel->initrd;
  }
  g.initramfsTool = c.facts.initramfsTool;
  g.diskBus = diskBus;
  g.busDrivers = c.busDrivers;
  g.missingDrivers = c.missingDrivers;
  g.nicModel = nicModel;
  g.nicReason = c.nicReason;
  for (const GuestFinding& f : c.findings) {
    g.findings.push_back({f.level == FindingLevel::kBlocker ? "blocker" : "warning", f.fixed,
                          f.what, f.consequence, f.fix});
  }
  g.fixChanges = std::move(fixChanges);
  return g;
}

// The order matters: mode, data and fsync are done on the temporary file before the rename, so
// `path` never names a half-written report.
void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string::size_type slash = path.rfind('/');
  // "out/r.json" gives "out", "r.json" gives "." and "/r.json" gives "/".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The temporary file shares the target's folder because rename cannot cross file systems. The
  // root folder adds nothing here, which avoids a double slash.
  std::string templ = (dir == "/" ? "" : dir) + "/.tarvolin-report-XXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable buffer that ends in a null
  // byte.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    throw V2vError("cannot create a file in " + dir + ": " + std::strerror(errno), "", false);
  }
  const std::string tmp = name.data();
  // A report is read like a log, by whoever may read the folder.
  bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  // errno is read before close, which could overwrite it.
  std::string why = ok ? "" : std::string("cannot write ") + tmp + ": " + std::strerror(errno);
  // The descriptor is closed on failure too, but a close error is reported only when nothing
  // failed earlier, so the first reason is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = std::string("cannot write ") + tmp + ": " + std::strerror(errno);
  }
  // rename replaces a link at `path` instead of writing through it.
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
  }
  if (ok) return;
  std::remove(tmp.c_str());
  throw V2vError(why, "", false);
}

}  // namespace tarvolin
