// The ESXi-like host of tests/support/esx-host.sh for the cases whose source lies on another
// host, the tool run as the operator who reaches it, and the checks those cases share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e_case.hpp"
#include "tool_run.hpp"

namespace tarvolin {
namespace test {

// One host, up from construction to destruction (esx-host.sh up DIR ... down DIR).
class EsxHost {
 public:
  // Brings the host up in `dir` (made; it must not exist or be empty). Throws
  // std::runtime_error with the script's output when the host does not come up.
  explicit EsxHost(std::string dir);
  ~EsxHost();
  EsxHost(const EsxHost&) = delete;
  EsxHost& operator=(const EsxHost&) = delete;

  const std::string& address() const { return address_; }
  // DIR/vmfs/volumes/datastore1: the symlink to the datastore's folder, the same path on
  // both sides.
  std::string datastore() const { return dir_ + "/vmfs/volumes/datastore1"; }
  // "ssh://root@ADDRESS" + `path` percent-encoded (spaces and '%' escaped).
  std::string uri(const std::string& path) const;
  // The operator's ~/.ssh during runOperator: known_hosts, id_ed25519, config.
  std::string clientSsh() const { return dir_ + "/client-ssh"; }
  // The host's authorized_keys.
  std::string authorizedKeys() const { return dir_ + "/ssh/authorized_keys"; }

  // argv run as the operator (esx-host.sh as-operator): with clientSsh() as root's ~/.ssh, in
  // a mount namespace of its own, which leftBehind() reports on afterwards.
  RunResult runOperator(const std::vector<std::string>& argv, const RunOptions& options = {});
  // The built tool so.
  RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {});
  std::unique_ptr<ChildProcess> startTool(const std::vector<std::string>& args,
                                          const RunOptions& options = {});
  // What the last operator run left in its namespace ("process PID CMD" and "mount ..."
  // lines; "" for nothing). Ended and unmounted by then.
  std::string leftBehind() const;

  // esx-host.sh shape/cut/mend/lock: each throws std::runtime_error when the script fails.
  void shape(const std::string& rate);
  void cut();
  void mend();
  // `file` unreadable for the host's sessions (reads fail), unchanged for this side.
  void lock(const std::string& file);
  // Bytes the host has sent so far.
  std::uint64_t bytesSent();

 private:
  void script(const std::vector<std::string>& args);
  std::vector<std::string> operatorArgv(const std::vector<std::string>& argv) const;

  std::string dir_;
  std::string address_;
  bool up_ = false;
};

// A case with a host of its own, up before the case and down after it.
class RemoteCase : public E2eCase {
 protected:
  void SetUp() override {
    E2eCase::SetUp();
    host_ = std::make_unique<EsxHost>(tmp_.path() + "/esx");
  }
  void TearDown() override { host_.reset(); }

  std::unique_ptr<EsxHost> host_;
};

// The folder's disk NAME.vmdk, a qemu-img monolithicFlat descriptor, rewritten as ESXi
// writes one ("vmfs", a VMFS extent line); its NAME-flat.vmdk stays as it is.
void makeEsxiDescriptor(const std::string& vmdk);

// tests/support/vms/make-ova.sh: the VM folder `vmDir` (NAME.vmx) exported into `outDir`
// as OUT_DIR/NAME.ova (a pax archive with `pax`) or, with `folder`, the OVF folder
// OUT_DIR/NAME; returns that path. Throws std::runtime_error with the script's output when
// it fails.
std::string makeOva(const std::string& vmDir, const std::string& outDir, bool folder = false,
                    bool pax = false);

// The checks of a run that was refused or rolled back: nothing of it on the KVM host (no
// file in `outDir`, no domain `vm`, no pool at `outDir`) and nothing left by the tool in
// the operator's namespace (no process, no mount).
void expectNothingLeft(const EsxHost& host, const std::string& vm, const std::string& outDir);

// Prints, once each, the console lines of `vm` that show its boot: the marker and the
// login prompt (which the guest's getty may write on the marker's line).
void printBootLines(const std::string& vm, const std::string& console);

// True when some line of `text` holds `fragment` (the tool's texts are matched by stable
// parts only where they are new).
bool hasFragment(const std::string& text, const std::string& fragment);

}  // namespace test
}  // namespace tarvolin
