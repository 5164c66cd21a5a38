#include "vmware/source_state.hpp"

#include "util/text.hpp"

namespace tarvolin {
namespace {

// ESXi names an NFS lock ".lck-" and sixteen hex digits; any suffix counts, as a
// datastore of another make may write it otherwise.
bool isEsxiLockFile(const FolderEntry& entry) {
  return !entry.directory && startsWith(entry.name, ".lck-") && entry.name.size() > 5;
}

// Workstation holds a lock folder per open file: app.vmx.lck, app.vmdk.lck, app.vmem.lck.
bool isWorkstationLockFolder(const FolderEntry& entry) {
  return entry.directory && entry.name.size() > 4 && endsWithLower(entry.name, ".lck");
}

}  // namespace

SourceInUse sourceInUse(const std::vector<FolderEntry>& entries,
                        const std::string& checkpointVmState) {
  SourceInUse inUse;
  for (const FolderEntry& entry : entries) {
    if (isWorkstationLockFolder(entry) || isEsxiLockFile(entry)) inUse.locks.push_back(entry.name);
  }
  const std::string state = baseName(trim(checkpointVmState));
  if (state.empty()) return inUse;
  for (const FolderEntry& entry : entries) {
    if (!entry.directory && entry.name == state) {
      inUse.suspendedState = state;
      break;
    }
  }
  return inUse;
}

std::vector<std::string> sourceInUseTexts(const SourceInUse& inUse, const std::string& folder) {
  std::vector<std::string> texts;
  if (!inUse.locks.empty()) {
    texts.push_back(
        "The source VM is running, or VMware still holds its files open: " + folder +
        " has the lock(s) " + joinComma(inUse.locks) +
        ".\nA disk copied now may be one the guest is still writing. Shut the VM down (or "
        "close it in Workstation), then re-run.");
  }
  if (inUse.suspendedState) {
    texts.push_back(
        "The source VM is suspended: checkpoint.vmState names " + *inUse.suspendedState +
        ", which " + folder +
        " holds.\nIts disks are those of a guest that never shut down, and its memory is in "
        "that file. Resume the VM and shut it down, or discard its suspended state (Workstation: "
        "VM > Power > Discard Suspended State; ESXi: power the VM off), then re-run.");
  }
  return texts;
}

}  // namespace tarvolin
