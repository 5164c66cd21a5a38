// Step 2 for an OVA archive (read in place: its disks are shown as slices of the archive)
// and for a folder holding one .ovf: the envelope, the manifest check, the disks.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "report/progress.hpp"
#include "run/conversion.hpp"
#include "util/text.hpp"
#include "util/v2v_error.hpp"
#include "vmware/manifest.hpp"
#include "vmware/ova.hpp"
#include "vmware/ovf.hpp"
#include "vmware/vmdk.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// `size` bytes at `offset` of `path`; throws V2vError (no stage) when they cannot be read.
std::string readRange(const std::string& path, std::uint64_t offset, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw V2vError("Could not open " + path + ".", "", false);
  // The whole range is allocated up front, so callers compare the size with a limit before they
  // call.
  std::string data(size, '\0');
  std::size_t done = 0;
  // pread may return fewer bytes than asked. With size 100 and a first read of 60, the next asks
  // for 40 bytes at offset + 60. An error or an early end leaves done short, which the check after
  // the close turns into a throw.
  while (done < size) {
    const ssize_t n = ::pread(fd, &data[done], size - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != size) throw V2vError("Could not read " + path + " to its end.", "", false);
  return data;
}

// The regular files of an OVF folder, as package files.
std::vector<PackageFile> folderFiles(const std::string& folder) {
  std::vector<PackageFile> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be listed gives an empty package, not an error.
  if (ec) return files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec so that one unreadable entry is skipped without ending the walk.
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    const std::uintmax_t size = fs::file_size(it->path(), fec);
    if (fec) continue;
    // Offset 0 with the full size makes a plain file look like an archive slice, so the manifest
    // code handles both kinds alike.
    files.push_back({it->path().filename().string(), it->path().string(), 0, size});
  }
  return files;
}

// Compares names exactly and returns the first match, or null. The pointer leads into the caller's
// vector and holds only while that is not changed.
const PackageFile* findPackageFile(const std::vector<PackageFile>& files, const std::string& name) {
  for (const PackageFile& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace

// Brings both package kinds into one list of name, file, offset and size, then works on that. An
// archive or envelope that cannot be read ends the step, while manifest and disk format problems
// are noted as blockers so that one run can report several.
VmxData Conversion::readOvfSource() {
  const bool ova = place_.kind == SourceKind::kOva;
  std::vector<PackageFile> package;
  std::string envelopeName;
  std::string folder = options_.path;
  if (ova) {
    const TarIndex index = indexTar(options_.path);
    if (!index.problem.empty()) {
      failIngest("Cannot read the OVA archive " + options_.path + ": " + index.problem);
    }
    for (const TarMember& member : index.members) {
      package.push_back({member.name, options_.path, member.offset, member.size});
    }
    for (const PackageFile& file : package) {
      if (!endsWithLower(file.name, ".ovf")) continue;
      // One VM is converted per run and nothing here could pick between two envelopes, so a second
      // one ends the step.
      if (!envelopeName.empty()) {
        failIngest("The OVA archive " + options_.path + " holds more than one .ovf (" +
                   envelopeName + ", " + file.name + "); cannot determine which VM to convert.");
      }
      envelopeName = file.name;
    }
    if (envelopeName.empty()) failIngest("The OVA archive " + options_.path + " holds no .ovf.");
    // From here on, folder is where the disks appear as files. For an OVA that is the mirror
    // folder, not the place of the archive.
    folder = mirrorFolder();
  } else {
    package = folderFiles(options_.path);
    envelopeName = baseName(vmxPath_);
  }

  OvfEnvelope envelope;
  try {
    std::string text;
    if (ova) {
      // The name was taken from this same list, so the lookup cannot come back null.
      const PackageFile& file = *findPackageFile(package, envelopeName);
      // Checked before readRange() allocates the size the archive states.
      if (file.size > kOvfMaxBytes) {
        throw V2vError("The OVF descriptor " + envelopeName + " is " + std::to_string(file.size) +
                           " bytes, more than any export writes; not read.",
                       "", false);
      }
      text = readRange(file.path, file.offset, static_cast<std::size_t>(file.size));
    } else {
      text = readOvfFile(vmxPath_);
    }
    envelope = parseOvf(text, envelopeName);
  } catch (const V2vError& e) {
    failIngest(e.what());
  }
  rawVmName_ = envelope.name;
  log_.trace("OVF descriptor: " + envelopeName + " (" + std::to_string(envelope.disks.size()) +
             " disk(s))");

  // The manifest, before anything reads a disk for the conversion.
  std::string manifestName;
  for (const PackageFile& file : package) {
    if (endsWithLower(file.name, ".mf")) manifestName = file.name;
  }
  if (manifestName.empty()) {
    log_.warn("The package has no manifest (.mf): its files cannot be checked against the export.");
  } else {
    // Trouble with the manifest is noted, not thrown, so the disk checks below still run and
    // report.
    try {
      const PackageFile& mf = *findPackageFile(package, manifestName);
      if (mf.size > kManifestMaxBytes) {
        throw V2vError("The manifest " + manifestName + " is larger than any export writes.", "",
                       false);
      }
      const std::vector<ManifestEntry> entries = parseManifest(
          readRange(mf.path, mf.offset, static_cast<std::size_t>(mf.size)), manifestName);
      std::vector<std::string> problems;
      {
        Spinner spinner("  checking the package against " + manifestName, 1);
        // The byte count is ignored; the callback only keeps the spinner moving during long
        // checksums.
        problems = checkManifest(entries, package, manifestName,
                                 [&spinner](std::uint64_t) { spinner.onTick(); });
      }
      for (const std::string& problem : problems) noteBlocker(problem, kExitFailure);
      if (problems.empty()) log_.info("  Manifest " + manifestName + ": every file matches.");
    } catch (const V2vError& e) {
      noteBlocker(e.what(), kExitFailure);
    }
  }

  std::vector<MirrorExport> exports;
  for (const OvfDisk& disk : envelope.disks) {
    if (!isVmdkFormat(disk.format)) {
      noteBlocker("The disk " + disk.href + " of " + envelopeName + " is not a VMDK (format " +
                      (disk.format.empty() ? std::string("not given") : disk.format) +
                      "); only VMDK disks are converted.",
                  kExitFailure);
    }
    // Tested apart from the format, so a disk that is both compressed and not a VMDK gets both
    // messages.
    if (!disk.compression.empty()) {
      noteBlocker("The disk " + disk.href + " of " + envelopeName + " is stored compressed (" +
                      disk.compression + "). Export the VM again without compression.",
                  kExitFailure);
    }
    // The disks of a folder are already files and need no slice.
    if (!ova) continue;
    const PackageFile* member = findPackageFile(package, disk.href);
    if (!member) continue;  // the disk checks name it
    MirrorExport slice;
    slice.localName = disk.href;
    slice.size = member->size;
    // The slice points into the archive, so nothing is unpacked. A member of 1000 bytes at offset
    // 1536 is shown as a file of 1000 bytes whose byte 0 is the archive's byte 1536.
    slice.localFile = member->path;
    slice.offset = member->offset;
    exports.push_back(std::move(slice));
  }
  // Must come before the disk paths are used below: for an OVA, vmdkHasParent() opens files that
  // exist only through the mirror.
  if (!exports.empty()) {
    try {
      sourceMirror_->start(folder, exports);
    } catch (const V2vError& e) {
      failIngest(e.what());
    }
  }
  view_ = SourceView{folder, ova};
  VmxData vmx = vmxDataFromOvf(envelope, folder);
  // A package holds consolidated disks; a delta in one is refused as a snapshot is.
  for (const std::string& path : vmx.vmdkFiles) {
    // Added to snapDisks, which readSource() turns into the snapshot blocker.
    if (vmdkHasParent(path)) vmx.snapDisks.push_back(baseName(path));
  }
  return vmx;
}

}  // namespace tarvolin
