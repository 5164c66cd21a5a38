// Common ground of the end-to-end suites: a scratch folder, unique names, clean-up of what
// a run leaves on the host, and the checks that close every run.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_state.hpp"
#include "support/test_support.hpp"
#include "tool_run.hpp"
#include "vm_folder.hpp"

namespace tarvolin {
namespace test {

// A file prepared by the e2e_assets fixture (shimx64.efi, grubx64.efi under efi/,
// signal-disk.vmdk); adds a failure naming the fixture when it is missing.
std::string assetPath(const std::string& name);

// Base fixture. Every case gets its own VM name and MAC, a scratch folder under /tmp and
// a HostCleanup that runs before the folder goes (domains, dir pools, images).
class E2eCase : public ::testing::Test {
 protected:
  void SetUp() override;

  // <scratch>/<vm>: where makeFolder puts the VM folder by default.
  std::string srcDir() const { return tmp_.path() + "/" + vm_; }
  // <scratch>/<vm>-out, created on first use; its dir pool is removed at the end.
  std::string outDir();
  // Builds the VM folder and records the hashes of its files (and of `extraFiles`, such
  // as disks that live outside it) for expectSourceUnchanged().
  void makeFolder(const VmDef& def, const std::string& dir = "",
                  const std::vector<std::string>& extraFiles = {});
  // Every source file is byte for byte what it was before the run.
  void expectSourceUnchanged();

  // The one application-log record of vm_ (a failure when there is not exactly one).
  std::string record();
  // Checks fields of record(): an empty expected value means the field must be absent.
  // duration= and version= are checked on every record.
  void expectRecord(const std::map<std::string, std::string>& fields);
  // The run log exists, opens with the banner for `args`, and holds every line of `lines`.
  void expectRunLog(const std::vector<std::string>& args, bool dryRun,
                    const std::vector<std::string>& lines);
  // Each of `lines` is a console line of `text` (time stamps ignored).
  static void expectLines(const std::string& text, const std::vector<std::string>& lines);

  // A plain VM def: the display name vm_, one NIC with mac_, no disks yet.
  VmDef baseDef() const;

  std::string vm_;
  std::string mac_;
  TempDir tmp_;
  HostCleanup cleanup_;  // after tmp_: it runs first
  std::unique_ptr<VmFolder> folder_;

 private:
  std::string sourceDir_;
  std::vector<std::string> extraFiles_;
  std::map<std::string, std::string> hashesBefore_;
  bool outMade_ = false;
};

}  // namespace test
}  // namespace tarvolin
