// Steps 1 and 2 for each kind of source: what -p names, its .vmx (or envelope), and for a
// VM folder on an SSH host the mirror that reads its disks where they are.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "run/conversion.hpp"
#include "run/pipeline_helpers.hpp"
#include "util/text.hpp"
#include "util/v2v_error.hpp"
#include "vmware/source_location.hpp"
#include "vmware/vmdk.hpp"
#include "vmware/vmx.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// No .vmx written by VMware comes near this; a larger one is not read.
constexpr std::size_t kMaxVmxBytes = 1 << 20;

// Callers log the operator's explanation first and pass only a short reason here. It never
// returns, so code after a call can rely on the check having passed.
[[noreturn]] void failValidation(const std::string& message) {
  throw V2vError(message, "validation", true);
}

// The error_code overload keeps a failed lookup from throwing: a missing or unreadable path simply
// gives false.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// Links are followed, so a link to an archive counts as the archive.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// The regular files of `folder` whose names end in `suffix` (any case), links followed.
std::vector<std::string> filesEndingIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened looks the same to the caller as one with no match.
  if (ec) return found;
  // increment(ec) reports a failed read through ec instead of throwing; the files found until then
  // are returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code, so that one entry that cannot be examined is skipped without ending
    // the loop.
    std::error_code sec;
    if (!it->is_regular_file(sec) || sec) continue;
    if (endsWithLower(it->path().filename().string(), suffix)) found.push_back(it->path().string());
  }
  return found;
}

// Gives a local folder the same form readSshSource builds from a remote listing, so both go
// through checkSourceInUse. An entry whose type cannot be read is kept as a non-directory, since
// its name still counts.
std::vector<FolderEntry> localEntries(const std::string& folder) {
  std::vector<FolderEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    entries.push_back({it->path().filename().string(), it->is_directory(sec) && !sec});
  }
  return entries;
}

// Matches the exact name and only plain files. The pointer refers into the given vector and is
// valid only while that is unchanged; null means no such file.
const RemoteEntry* findFile(const std::vector<RemoteEntry>& entries, const std::string& name) {
  for (const RemoteEntry& entry : entries) {
    if (entry.name == name && entry.kind == RemoteEntry::Kind::kFile) return &entry;
  }
  return nullptr;
}

// Writes a new file (mode 0600); throws V2vError (no stage) when it cannot.
void writeNewFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is caught by
  // the test below.
  out.close();
  if (!out) throw V2vError("Could not write " + path + ".", "", false);
  ::chmod(path.c_str(), 0600);
}

}  // namespace

// Tries the forms in order: ssh URI, .ova file, local folder. Anything else is refused, including
// a regular file of another type. A local folder keeps the default kFolder, which locateDescriptor
// may still change to kOvfFolder.
SourcePlace Conversion::classifySource() {
  SourcePlace place;
  place.display = options_.path;
  if (isSshUri(options_.path)) {
    place.ssh = parseSshUri(options_.path);
    if (!place.ssh) {
      // Parsing failed, so there is no URI to rebuild from its parts; the text as typed is shown
      // with passwords taken out.
      log_.error("Not a valid ssh:// source: " + withoutPasswords(options_.path));
      log_.error("Use ssh://[user@]host[:port]/absolute/path/to/the VM folder (no password in it:");
      log_.error("ssh's keys or agent log in).");
      failValidation("bad ssh uri");
    }
    place.kind = SourceKind::kSsh;
    place.display = sshUri(*place.ssh);
    return place;
  }
  // Both tests are needed: a directory named "vm.ova" falls through and is treated as a VM folder.
  if (isRegularFile(options_.path) && endsWithLower(options_.path, ".ova")) {
    place.kind = SourceKind::kOva;
    return place;
  }
  if (!isDirectory(options_.path)) {
    log_.error("Source VM folder not found: " + options_.path);
    failValidation("source folder not found");
  }
  return place;
}

// Needs place_ from classifySource and sets sourceType_ and vmxPath_ for readDescriptor. Exactly
// one .vmx, or failing that one .ovf, must be found, because guessing between several could
// convert the wrong VM.
void Conversion::locateDescriptor() {
  if (place_.kind == SourceKind::kOva) {
    // The envelope inside is found in step 2, with the archive's index.
    sourceType_ = "ova";
    vmxPath_ = options_.path;
    return;
  }
  if (place_.kind == SourceKind::kSsh) {
    try {
      sourceHost_->connect(*place_.ssh);
    } catch (const V2vError& e) {
      errorLines(log_, e.what());
      failValidation("ssh connect");
    }
    // No value means the folder could not be listed; an empty list is a folder without files and
    // fails at the .vmx check instead.
    std::optional<std::vector<RemoteEntry>> entries = sourceHost_->list(place_.ssh->path);
    if (!entries) {
      log_.error("Source VM folder not found: " + place_.display);
      failValidation("source folder not found");
    }
    std::vector<std::string> vmx;
    for (const RemoteEntry& entry : *entries) {
      if (entry.kind == RemoteEntry::Kind::kFile && endsWithLower(entry.name, ".vmx")) {
        vmx.push_back(entry.name);
      }
    }
    if (vmx.empty()) {
      log_.error("No .vmx file found in " + place_.display +
                 " -- this does not look like a VMware VM folder.");
      failValidation("no vmx");
    }
    if (vmx.size() > 1) {
      log_.error("Multiple .vmx files found in " + place_.display +
                 "; cannot determine which VM to convert.");
      failValidation("multiple vmx");
    }
    // The listing is moved from here on, but vmx holds its own copies of the names and stays
    // usable. readSshSource works from this saved listing.
    place_.remoteFiles = std::move(*entries);
    place_.descriptorName = vmx.front();
    sourceType_ = "vmware";
    // A path on the remote host for now; readSshSource replaces it with the local copy.
    vmxPath_ = remoteJoin(place_.ssh->path, vmx.front());
    return;
  }
  const std::vector<std::string> vmxFiles = filesEndingIn(options_.path, ".vmx");
  if (vmxFiles.size() > 1) {
    log_.error("Multiple .vmx files found in " + options_.path +
               "; cannot determine which VM to convert.");
    failValidation("multiple vmx");
  }
  // A .vmx takes precedence: a folder with one .vmx and one .ovf is read as a VMware folder, and
  // the .ovf is never looked for.
  if (vmxFiles.size() == 1) {
    sourceType_ = "vmware";
    vmxPath_ = vmxFiles.front();
    return;
  }
  const std::vector<std::string> ovfFiles = filesEndingIn(options_.path, ".ovf");
  if (ovfFiles.size() > 1) {
    log_.error("Multiple .ovf files found in " + options_.path +
               "; cannot determine which VM to convert.");
    failValidation("multiple ovf");
  }
  if (ovfFiles.empty()) {
    log_.error("No .vmx file found in " + options_.path +
               " -- this does not look like a VMware VM folder.");
    log_.error("(Nor an .ovf: Hyper-V sources are not supported in this version.)");
    failValidation("no vmx");
  }
  // This change of kind is what makes readDescriptor hand the folder to readOvfSource.
  place_.kind = SourceKind::kOvfFolder;
  sourceType_ = "ovf";
  vmxPath_ = ovfFiles.front();
}

VmxData Conversion::readDescriptor() {
  if (place_.kind == SourceKind::kSsh) return readSshSource();
  if (place_.kind != SourceKind::kFolder) return readOvfSource();
  // The source folder is used directly; with mirrored false, sourcePath returns its paths
  // unchanged.
  view_ = SourceView{options_.path, false};
  VmxData vmx;
  try {
    vmx = parseVmx(vmxPath_, options_.path);
  } catch (const V2vError& e) {
    failIngest(e.what());
  }
  checkSourceInUse(localEntries(options_.path), vmx.checkpointVmState);
  return vmx;
}

// Each text becomes a blocker of its own, and a source that shows no sign of use adds none.
void Conversion::checkSourceInUse(const std::vector<FolderEntry>& entries,
                                  const std::string& checkpoint) {
  for (const std::string& text : sourceInUseTexts(sourceInUse(entries, checkpoint), place_.display)) {
    noteBlocker(text, kExitFailure);
  }
}

// The scratch folder is made on the first call and kept in sourceScratch_, so later calls give the
// same path.
std::string Conversion::mirrorFolder() {
  if (!sourceScratch_) {
    if (std::optional<ScratchDir> made = ScratchDir::make()) sourceScratch_.emplace(std::move(*made));
  }
  if (!sourceScratch_) failIngest("Could not make a scratch folder under /tmp for the source's files.");
  const std::string folder = sourceScratch_->path() + "/source";
  std::error_code ec;
  // A directory that exists already is not an error here, which lets the call be repeated.
  fs::create_directory(folder, ec);
  if (ec) failIngest("Could not make the scratch folder " + folder + ": " + ec.message());
  return folder;
}

// Turns a path in the mirror back into the one the operator knows. With the mirror at
// /tmp/x/source, "/tmp/x/source/a.vmdk" gives the name "a.vmdk", which is joined to the remote
// folder or to the archive's name.
std::string Conversion::sourcePath(const std::string& localPath) const {
  // The added slash keeps a sibling such as /tmp/x/source2 from matching.
  if (!view_.mirrored || !startsWith(localPath, view_.folder + "/")) return localPath;
  const std::string name = localPath.substr(view_.folder.size() + 1);
  if (place_.ssh) {
    SshLocation at = *place_.ssh;
    at.path = remoteJoin(at.path, name);
    return sshUri(at);
  }
  return place_.display + "/" + name;
}

// Copies the .vmx, parses it for the disk names, then copies small disk descriptors and exports
// the data files through the mirror. Only then is the .vmx parsed again for the result. Needs the
// connection and the listing that locateDescriptor made.
VmxData Conversion::readSshSource() {
  const SshLocation& at = *place_.ssh;
  const std::vector<RemoteEntry>& files = place_.remoteFiles;
  const std::string folder = mirrorFolder();
  const std::string& vmxName = place_.descriptorName;
  const RemoteEntry* vmxEntry = findFile(files, vmxName);
  // The limit is 1 << 20, or 1048576 bytes; a file of exactly that size is still read. Refusing by
  // the listed size avoids parsing a cut-off file.
  if (vmxEntry && vmxEntry->size > kMaxVmxBytes) {
    failIngest("The VMX file " + vmxPath_ + " is " + std::to_string(vmxEntry->size) +
               " bytes, more than any VMware writes; not read.");
  }
  const RemoteRead vmxText = sourceHost_->readHead(vmxPath_, kMaxVmxBytes);
  if (!vmxText.ok) failIngest("Could not read the VMX file " + vmxPath_ + ": " + vmxText.error);
  const std::string localVmx = folder + "/" + vmxName;
  try {
    writeNewFile(localVmx, vmxText.data);
  } catch (const V2vError& e) {
    failIngest(e.what());
  }

  // The disk names; their heads are read once the mirror shows them.
  VmxData named;
  try {
    named = parseVmx(localVmx, folder);
  } catch (const V2vError& e) {
    failIngest(e.what());
  }
  // A refusal below is recorded under the VM's name.
  rawVmName_ = named.displayName;
  std::vector<FolderEntry> entries;
  for (const RemoteEntry& entry : files) {
    entries.push_back({entry.name, entry.kind == RemoteEntry::Kind::kDirectory});
  }
  checkSourceInUse(entries, named.checkpointVmState);

  std::vector<MirrorExport> exports;
  std::set<std::string> exported;
  const auto remoteFile = [&](const std::string& name) {
    SshLocation file = at;
    file.path = remoteJoin(at.path, name);
    return file;
  };
  const auto cannotRead = [&](const std::string& name, const std::string& error) {
    noteBlocker("Cannot read " + remoteJoin(at.path, name) + " on " + at.host + ": " +
                    withoutLineEnds(error) +
                    "\nESXi keeps the files of a running VM locked: shut the VM down, then re-run.",
                kExitFailure);
  };
  const auto exportFile = [&](const std::string& name, const RemoteEntry& entry) {
    // Two descriptors may name the same file; insert reports false the second time, so it is
    // exported once.
    if (!exported.insert(name).second) return;
    MirrorExport out;
    out.localName = name;
    out.size = entry.size;
    out.remote = remoteFile(name);
    exports.push_back(std::move(out));
  };
  for (const std::string& disk : named.vmdkFiles) {
    // Leaves the name relative to the mirror folder, or empty for a disk elsewhere. "a.vmdk"
    // passes, while "sub/a.vmdk" is refused by the slash test, as the listing covers one folder
    // only.
    const std::string name = startsWith(disk, folder + "/") ? disk.substr(folder.size() + 1) : "";
    if (name.empty() || name.find('/') != std::string::npos) {
      noteBlocker("The disk " + disk + " is outside the VM folder " + place_.display +
                      "; over SSH only the folder's own files are read.\nMove the disk into the "
                      "VM folder (in vSphere: migrate the VM's storage to one datastore), then "
                      "re-run.",
                  kExitFailure);
      continue;
    }
    const RemoteEntry* entry = findFile(files, name);
    if (!entry) continue;  // the disk checks name it
    const RemoteRead head = sourceHost_->readHead(remoteJoin(at.path, name), kVmdkHeadBytes);
    if (!head.ok) {
      cannotRead(name, head.error);
      continue;
    }
    const std::vector<VmdkExtent> extents = vmdkHeadExtents(head.data);
    // A file without extents in its head, or larger than the head, is exported as it is. The size
    // test matters because a copy made from the head would be cut short.
    if (extents.empty() || entry->size > kVmdkHeadBytes) {
      exportFile(name, *entry);
      continue;
    }
    try {
      // The file is no larger than the head that was read, so head.data is all of it and a local
      // copy is enough.
      writeNewFile(folder + "/" + name, head.data);
    } catch (const V2vError& e) {
      failIngest(e.what());
    }
    for (const VmdkExtent& extent : extents) {
      // An extent without a file name has no data to export.
      if (extent.fileName.empty()) continue;
      if (extent.fileName.find('/') != std::string::npos) {
        noteBlocker("The extent " + extent.fileName + " of " + sourcePath(folder + "/" + name) +
                        " is outside the VM folder; over SSH only the folder's own files are "
                        "read.",
                    kExitFailure);
        continue;
      }
      const RemoteEntry* file = findFile(files, extent.fileName);
      if (!file) continue;  // the disk checks name it
      // ESXi refuses the read of a locked extent; one byte tells.
      const RemoteRead probe = sourceHost_->readHead(remoteJoin(at.path, extent.fileName), 1);
      if (!probe.ok) {
        cannotRead(extent.fileName, probe.error);
        continue;
      }
      // Exported under its own name beside the copied descriptor, so the descriptor's reference to
      // it still resolves.
      exportFile(extent.fileName, *file);
    }
  }
  if (!exports.empty()) {
    try {
      // Must come before the second parse, which reads the disks through the mirror.
      sourceMirror_->start(folder, exports);
    } catch (const V2vError& e) {
      failIngest(e.what());
    }
  }
  view_ = SourceView{folder, true};
  // From here the later steps see the local copy instead of the remote path.
  vmxPath_ = localVmx;
  try {
    // This result, not the first parse's, is returned. failIngest has to throw, since nothing is
    // returned after it.
    return parseVmx(localVmx, folder);
  } catch (const V2vError& e) {
    failIngest(e.what());
  }
}

}  // namespace tarvolin
