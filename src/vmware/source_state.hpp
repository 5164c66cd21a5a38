// Whether a VM folder's VM is shut down: VMware's lock files of a running VM and the
// suspended state of a suspended one, read from the folder's names and the .vmx alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvolin {

// One name in a VM folder.
struct FolderEntry {
  std::string name;
  bool directory = false;
};

struct SourceInUse {
  // Workstation's lock folders (NAME.vmx.lck, NAME.vmdk.lck, ...) and ESXi's lock files on
  // NFS datastores (.lck-XXXXXXXXXXXXXXXX), in the order given.
  std::vector<std::string> locks;
  // The .vmss that checkpoint.vmState names, when the folder holds it.
  std::optional<std::string> suspendedState;
};

// What of `entries` shows the VM running or suspended; `checkpointVmState` is the .vmx's
// value (a name in the folder, or a path whose last part is one).
SourceInUse sourceInUse(const std::vector<FolderEntry>& entries,
                        const std::string& checkpointVmState);

// The blocker texts for `inUse` (none when the VM is shut down); `folder` names the folder
// as the operator gave it.
std::vector<std::string> sourceInUseTexts(const SourceInUse& inUse, const std::string& folder);

}  // namespace tarvolin
