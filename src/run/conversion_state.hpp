// The values a run's features decide: each made once by the step that owns it, then read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guest/guest_check.hpp"
#include "guest/nic_names.hpp"
#include "guest/windows_check.hpp"
#include "host/domain_origin.hpp"
#include "host/domain_xml_builder.hpp"
#include "host/guest_access.hpp"
#include "host/host_lock.hpp"
#include "host/ssh_source.hpp"
#include "vmware/vmdk.hpp"
#include "vmware/source_location.hpp"
#include "vmware/vmx.hpp"

namespace tarvolin {

// What -p names.
enum class SourceKind {
  kFolder,     // a local VM folder (a .vmx and its disks)
  kSsh,        // a VM folder on an SSH host (an ESXi datastore)
  kOva,        // an OVA archive, read in place
  kOvfFolder,  // a local folder holding one .ovf and its disks
};

// Step 1: what the source is and where it is.
struct SourcePlace {
  SourceKind kind = SourceKind::kFolder;
  // How logs, the record and the report name it: the folder or archive as given (no
  // trailing slash), or the URI.
  std::string display;
  std::optional<SshLocation> ssh;       // kSsh
  std::vector<RemoteEntry> remoteFiles;  // kSsh: the folder's entries, links followed
  std::string descriptorName;           // kSsh: the .vmx's name in the folder
};

// Step 2: the local folder the later steps read the source from: the VM folder itself, or,
// for a source elsewhere, a folder of copies of its small files and of read-only files
// that read its disks where they are (no disk data is copied).
struct SourceView {
  std::string folder;
  bool mirrored = false;
};

// A socket layout for the vCPUs; sockets 0 is none (the plain vCPU count).
struct CpuTopology {
  int sockets = 0;
  int cores = 0;
};

// Step 2: the NICs the domain gets and where each connects, and the CPU layout.
struct NicPlan {
  std::vector<VmxNic> source;          // as the VMX describes them
  std::vector<DomainSpec::Nic> nics;   // model, MAC, network or bridge; never empty
  CpuTopology cpu;
};

// Step 2: the source disk files as their heads were read once (extents, virtual size), in
// disk order, parallel to vmdkFiles_.
struct DiskFilePlan {
  std::vector<VmdkFile> disks;
};

// Step 3: what qemu-img wrote, for the rollback and the run report.
struct DiskWrites {
  std::vector<std::uintmax_t> bytes;  // per image of createdQcows_, in that order
  // The target of the conversion that failed when that call may have left a partial
  // image (the path did not exist before); empty otherwise.
  std::string failedImage;
  std::uintmax_t failedBytes = 0;
};

// Step 2: what the check read of a Windows guest and decided of it.
struct WindowsReadiness {
  WindowsInspection inspection;
  WindowsCheck check;
};

// Step 2: the read-only check of the source guest.
struct GuestReadiness {
  bool ran = false;        // a guestfish launch looked at the source
  bool inspected = false;  // it found one Linux or Windows guest and read it
  bool timedOut = false;   // its appliance did not start within the launch time-out
  // For a Windows guest, `check` holds the decisions of `windows->check` (the facts'
  // os names it; the plan is the hive's edits); its Linux facts are empty.
  GuestCheck check;        // facts, findings, the NIC model, the --fix-guest plan
  std::optional<WindowsReadiness> windows;
  // The same launch's read of the network configuration (--keep-nic-names); no value
  // when it was not made.
  std::optional<GuestNetworkConfig> network;
};

// Step 4: what was written into the converted guest.
struct GuestFixDone {
  // What --fix-guest changed, as operator lines (each change, then how to undo it).
  std::vector<std::string> changes;
  // The .link files written (--keep-nic-names), by the --fix-guest launch or on their own.
  std::vector<NicLink> links;
};

// Step 5: the host lock around virt-install and the definition. Held from before
// virt-install until the domain is defined or, when the definition fails, until the
// rollback is done, so that no other run sees the pool in between; the rollback releases it.
struct LockWait {
  std::optional<HostLock> lock;  // no value: not held
  // The pools before virt-install ran; no value when the listing failed or virt-install
  // was never reached.
  std::optional<std::vector<std::string>> poolsBefore;
};

// Step 2: where the VM comes from, for the metadata of the domain step 5 defines, and
// whether the domain of its name already holds it: defined by this tool from the same
// source, unchanged since, its disk images still there. Such a run ends after step 2.
struct SourceOrigin {
  std::optional<DomainOrigin> origin;  // no value when a source file could not be stat'ed
  bool alreadyMigrated = false;
};

// The rollback: what it undid, for the run report.
struct RollbackResult {
  // The domain this run defined was undefined (false too when its undefine failed).
  bool domainUndefined = false;
};

}  // namespace tarvolin
