// Sources on an ESXi-like host (tests/support/esx-host.sh) that the tool refuses, each with
// nothing left on the KVM host (no image, domain, pool, process or mount); a link lost in
// the middle of a conversion, rolled back; and a dry run over SSH, which reads the folder's
// small files and no disk data.
#include <chrono>
#include <thread>

#include "e2e_case.hpp"
#include "remote_host.hpp"
#include "vmware/source_location.hpp"

namespace tarvolin {
namespace test {
namespace {

constexpr int kToolSec = 240;

// A VM of one ESXi disk (a vmfs descriptor and its flat extent) on the datastore.
class RemoteSshCase : public RemoteCase {
 protected:
  void makeEsxiVm(int sizeMib = 64) {
    folder_ = host_->datastore() + "/Web Server 01";
    VmDef def = baseDef();
    def.disks = {{"scsi0:0", "disk.vmdk", VmdkLayout::kEsxiFlat, DiskContent::kData, sizeMib}};
    makeFolder(def, folder_);
    cleanup_.domain(vm_);
    cleanup_.file(outDir() + "/" + vm_ + ".qcow2");
  }

  std::string folder_;
};

enum class Fault { kUnknownHostKey, kUnreachable, kLoginRefused, kNoFolder, kLockedExtent };

struct Refusal {
  const char* name;
  Fault fault;
  bool vmxRead;  // the run got as far as the .vmx, so its record names the VM
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class E2eRemoteRefusal : public RemoteSshCase, public ::testing::WithParamInterface<Refusal> {};

TEST_P(E2eRemoteRefusal, ClearErrorAndNothingLeft) {
  const Refusal& c = GetParam();
  makeEsxiVm();
  if (HasFatalFailure()) return;
  std::string path = folder_;
  std::vector<std::string> fragments;  // what the error names, one of them
  const std::string knownHosts = host_->clientSsh() + "/known_hosts";
  switch (c.fault) {
    case Fault::kUnknownHostKey:
      writeFile(knownHosts, "");
      fragments = {"host key"};
      break;
    case Fault::kUnreachable:
      host_->cut();
      fragments = {host_->address()};
      break;
    case Fault::kLoginRefused:
      writeFile(host_->authorizedKeys(), "");
      fragments = {host_->address()};
      break;
    case Fault::kNoFolder:
      path = host_->datastore() + "/No Such VM";
      fragments = {path, host_->uri(path)};
      break;
    case Fault::kLockedExtent:
      host_->lock(folder_ + "/disk-flat.vmdk");
      fragments = {"disk-flat.vmdk"};
      break;
  }
  const std::string knownBefore = readFile(knownHosts);

  RunOptions options;
  options.timeoutSec = kToolSec;
  const RunResult r =
      host_->runTool({"--no-guest-check", "-p", host_->uri(path), "-o", outDir(), "-y"}, options);
  ASSERT_FALSE(r.timedOut) << "the refused run did not end within " << kToolSec << " s\n"
                           << describe(r);
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  EXPECT_TRUE(hasFragment(r.err, "ERROR: ")) << r.err;
  bool named = false;
  for (const std::string& f : fragments) named = named || hasFragment(r.err, f);
  EXPECT_TRUE(named) << "no error names '" << fragments.front() << "':\n" << r.err;
  EXPECT_EQ(readFile(knownHosts), knownBefore) << "the run changed the operator's known_hosts";
  expectNothingLeft(*host_, vm_, outDir());
  if (c.vmxRead) expectRecord({{"result", "failure"}});
  expectSourceUnchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, E2eRemoteRefusal,
    ::testing::Values(Refusal{"UnknownHostKey", Fault::kUnknownHostKey, false},
                      Refusal{"HostUnreachable", Fault::kUnreachable, false},
                      Refusal{"LoginRefused", Fault::kLoginRefused, false},
                      Refusal{"NoVmFolderAtPath", Fault::kNoFolder, false},
                      // ESXi keeps a running VM's files locked: reads fail with EBUSY.
                      Refusal{"UnreadableExtent", Fault::kLockedExtent, true}),
    [](const auto& info) { return std::string(info.param.name); });

class E2eRemoteLink : public RemoteSshCase {};

// The link drops while qemu-img reads the extent: the run fails, rolls back, and leaves
// nothing. At 16 Mbit/s the 64 MiB extent takes half a minute; the cut comes once a few
// MiB have crossed.
TEST_F(E2eRemoteLink, CutMidConversionRollsBack) {
  makeEsxiVm(64);
  if (HasFatalFailure()) return;
  host_->shape("16mbit");
  const std::uint64_t start = host_->bytesSent();
  RunOptions options;
  options.timeoutSec = kToolSec + 180;
  auto child = host_->startTool({"--no-guest-check", "-p", host_->uri(folder_), "-o", outDir(), "-y"},
                                options);
  ASSERT_TRUE(child->waitForStdout("Step 3/7", kToolSec * 1000))
      << child->stdoutSoFar() << child->stderrSoFar();
  const bool flowing = child->waitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return host_->bytesSent() - start > 6u << 20;
      },
      120000);
  ASSERT_TRUE(flowing) << "no disk data crossed the link\n" << child->stdoutSoFar() << child->stderrSoFar();
  host_->cut();
  const RunResult r = child->wait();
  ASSERT_FALSE(r.timedOut) << "the run did not end after the cut\n" << describe(r) << r.hang;
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_EQ(r.out.find("Step 4/7"), std::string::npos) << r.out;
  expectNothingLeft(*host_, vm_, outDir());
  expectRecord({{"result", "failure"}, {"stage", "disk_convert"}});
  expectSourceUnchanged();
}

class E2eRemoteDryRun : public RemoteSshCase {};

// The report of a folder read over SSH, as for a local one, with the URI as its source; the
// small files and heads cross the link, the disk's data does not.
TEST_F(E2eRemoteDryRun, ReadsNoDiskData) {
  makeEsxiVm(64);
  if (HasFatalFailure()) return;
  const std::uint64_t start = host_->bytesSent();
  const std::string uri = host_->uri(folder_);
  const std::vector<std::string> args{"--no-guest-check", "-p", uri, "-o", outDir(), "-d"};
  RunOptions options;
  options.timeoutSec = kToolSec;
  const RunResult r = host_->runTool(args, options);
  ASSERT_EQ(r.exitCode, 0) << describe(r);
  const std::uint64_t sent = host_->bytesSent() - start;
  EXPECT_LT(sent, 4u << 20) << "the dry run read " << sent << " bytes over the link";
  expectLines(r.out, {"=== DRY RUN SUMMARY ===", "VM name:        " + vm_,
                      "        -> " + outDir() + "/" + vm_ + ".qcow2  (sda)",
                      "(Dry run. No changes made. A real run would proceed.)"});
  // The URI as the tool writes it: spaces as they are, so that an operator can copy it.
  EXPECT_TRUE(hasFragment(r.out, "Source:         vmware (" + sshUri(*parseSshUri(uri)) + ")"))
      << r.out;
  expectNothingLeft(*host_, vm_, outDir());
  expectRecord({{"result", "dry_run"}, {"stage", ""}});
  expectRunLog(args, true, {"=== DRY RUN SUMMARY ==="});
  expectSourceUnchanged();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
