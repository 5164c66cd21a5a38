// Step 2's part of the record of where a domain came from: the source's origin as it is
// now, and whether the domain of the VM's name already holds this VM.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "run/pipeline_helpers.hpp"
#include "tarvolin/config.hpp"
#include "run/conversion.hpp"
#include "host/domain_origin.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

namespace fs = std::filesystem;

// The absolute path with symbolic links resolved, as far as the file system allows.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : canonical.string();
}

// Local time of the wall clock `ago` before now, e.g. 2026-12-19T03:20:00+0100.
std::string wallTimeBefore(std::chrono::steady_clock::duration ago) {
  const auto then = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
  const std::time_t t = std::chrono::system_clock::to_time_t(then);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return std::string(buf, n);
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

SourceOrigin Conversion::readSourceOrigin(bool nameTaken) {
  SourceOrigin result;
  // The VMX, then each disk and the extent files its descriptor lists.
  std::vector<std::string> paths{resolved(vmxPath_)};
  // An OVA is one file; its disks, shown by the mirror, are stamped as they are read.
  for (const VmdkFile& disk : place_.kind == SourceKind::kOva ? std::vector<VmdkFile>{}
                                                              : diskFiles_.disks) {
    paths.push_back(resolved(disk.path));
    for (const VmdkExtent& extent : disk.extents) {
      if (!extent.fileName.empty()) paths.push_back(resolved(vmdkExtentPath(disk.path, extent)));
    }
  }
  std::optional<std::vector<SourceFileStamp>> stamps = stampFiles(paths);
  if (!stamps) return result;
  DomainOrigin origin;
  // A source elsewhere is known by its URI; its mirror's copies are stamped as it reads them.
  origin.sourceFolder = place_.kind == SourceKind::kSsh ? place_.display
                                                        : resolved(stripTrailingSlash(options_.path));
  origin.vmxPath = paths.front();
  origin.files = std::move(*stamps);
  origin.runStart = wallTimeBefore(std::chrono::steady_clock::now() - startTime_);
  origin.toolVersion = config::kVersion;
  result.origin = origin;

  // A dry run that has blockers already is not a finished migration.
  if (!nameTaken || !dryIssues_.empty()) return result;
  const std::optional<std::string> xml = libvirt_->dumpDomainXml(vmName_);
  const std::optional<DomainOrigin> recorded = xml ? parseOrigin(*xml) : std::nullopt;
  if (!recorded) {
    log_.trace("Domain '" + vmName_ + "' holds no record of this tool's (or virsh cannot show it).");
    return result;
  }
  if (!sameSource(*recorded, origin)) {
    log_.trace("Domain '" + vmName_ + "' was defined by tarvolin-v2v " + recorded->toolVersion +
               " from " + recorded->sourceFolder + " at " + recorded->runStart +
               "; that source is another, or it has changed since.");
    return result;
  }
  const std::vector<std::string> images = domainDiskFiles(*xml);
  for (const std::string& image : images) {
    if (!regularFile(image)) {
      log_.trace("Domain '" + vmName_ + "' was made from this source, but its image " + image +
                 " is gone.");
      return result;
    }
  }
  result.alreadyMigrated = !images.empty();
  return result;
}

int Conversion::reportAlreadyMigrated() {
  log_.info(alreadyMigratedText(vmName_));
  return kExitSuccess;
}

}  // namespace tarvolin
