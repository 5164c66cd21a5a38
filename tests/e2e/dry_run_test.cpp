// Dry runs against the real libvirt: a clean report, and every blocker at once, in the
// order the tool checks them. Nothing may change.
#include <algorithm>

#include "e2e_case.hpp"
#include "support/operator_texts.hpp"

namespace tarvolin {
namespace test {
namespace {

// An empty subclass that gives these dry runs a suite name of their own while using the E2eCase
// fixture as it is.
class E2eDryRun : public E2eCase {};

std::vector<std::string> lineList(const std::string& text) { return splitLines(text); }

// Compares the whole summary block as one vector, so an extra, missing or reordered line fails the
// test, not just a changed one.
TEST_F(E2eDryRun, CleanUefiGuestProceeds) {
  const std::string pool = defaultPoolDir();
  VmDef def = baseDef();
  def.firmware = "efi";
  def.guestOs = "windows2019srv-64";
  // Two disks make the expected image names end in -sda and -sdb. The single disk of the next test
  // gives a plain <vm>.qcow2 instead.
  def.disks = {{"scsi0:0", vm_ + ".vmdk"}, {"scsi0:1", vm_ + "_1.vmdk"}};
  makeFolder(def);
  // Registered before the run, so a domain that a faulty dry run defines is still removed.
  cleanup_.domain(vm_);

  // There is no -o here, which is why the report must name the default pool as the output
  // directory. The same vector later rebuilds the invocation line expected in the run log.
  const std::vector<std::string> args{"--no-guest-check", "-p", srcDir(), "-d"};
  RunResult r = runTool(args);
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  const std::vector<std::string> report{
      "",
      "=== DRY RUN SUMMARY ===",
      "VM name:        " + vm_,
      "Source:         vmware (" + srcDir() + ")",
      "CPUs / Memory:  2 / 1024 MB",
      "Firmware:       efi (OVMF, Secure Boot off)",
      "Storage / Net:  sata / e1000",
      "Clock:          localtime",
      "Output dir:     " + pool,
      "",
      "Disks that would be converted:",
      "  " + folder_->diskPath(0),
      "        -> " + pool + "/" + vm_ + "-sda.qcow2  (sda)",
      "  " + folder_->diskPath(1),
      "        -> " + pool + "/" + vm_ + "-sdb.qcow2  (sdb)",
      "",
      "NICs that would be defined:",
      "  ethernet0: MAC " + mac_ + " -> network default",
      "",
      "UEFI boot fix would run (libguestfs): ensure \\EFI\\BOOT\\BOOTX64.EFI exists.",
      "",
      "(Dry run. No changes made. A real run would proceed.)",
  };
  // These lines are compared raw, without stripStamp, so the summary has to be printed without
  // time stamps.
  std::vector<std::string> out = lineList(r.out);
  auto at = std::find(out.begin(), out.end(), "=== DRY RUN SUMMARY ===");
  ASSERT_NE(at, out.end()) << r.out;
  // The expected block starts with the blank line above the heading, so the slice begins at at -
  // 1. A heading on the very first line would leave nothing to step back to.
  ASSERT_GT(at - out.begin(), 0);
  std::vector<std::string> got(at - 1, std::min(out.end(), at - 1 + static_cast<long>(report.size())));
  EXPECT_EQ(got, report);
  expectLines(r.out, {"Step 3/3: Preparing the dry-run summary...", "  os-variant   : win2k19"});

  // The report names a domain and two images in the shared default pool, so their absence shows
  // that the plan was only printed.
  EXPECT_FALSE(domainExists(vm_));
  EXPECT_FALSE(fileExists(pool + "/" + vm_ + "-sda.qcow2"));
  EXPECT_FALSE(fileExists(pool + "/" + vm_ + "-sdb.qcow2"));
  expectRecord({{"result", "dry_run"}, {"stage", ""}, {"firmware", "efi"}, {"hw", "sata+e1000"}});
  expectRunLog(args, true, {"=== DRY RUN SUMMARY ===",
                            "(Dry run. No changes made. A real run would proceed.)"});
  expectSourceUnchanged();
}

// A snapshot delta, a domain of the same name, an existing target image and a source MAC
// (written in upper case) that another domain uses: four issues, in checking order.
TEST_F(E2eDryRun, EveryBlockerInCheckingOrder) {
  // The source folder carries the upper-case MAC while the other domain is defined with mac_ as
  // generated. The clash is found only if the comparison ignores case, and the message must quote
  // the source's spelling.
  std::string upperMac = mac_;
  for (auto& ch : upperMac) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  VmDef def = baseDef();
  def.macs = {upperMac};
  def.disks = {{"scsi0:0", "disk-000001.vmdk", VmdkLayout::kSnapshotDelta}};
  const std::string target = outDir() + "/" + vm_ + ".qcow2";
  // The image has to exist before makeFolder, which hashes it as an extra file. The last check
  // then also proves that the dry run left it alone.
  writeFile(target, "an image left by an earlier run");
  const std::string other = vm_ + "-other";
  cleanup_.domain(vm_);
  cleanup_.domain(other);
  makeFolder(def, "", {target});
  defineDummyDomain(vm_);
  defineDummyDomain(other, mac_);
  // Taken after both domains are defined and before the run, as the baseline for the XML
  // comparisons below.
  const std::string xmlSame = domainXml(vm_), xmlOther = domainXml(other);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-d"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  // Four issues take six lines, because the snapshot and the existing image each bring an indented
  // advice line.
  const std::vector<std::string> issues{
      "Issues -- a real run would FAIL:",
      "  - This VM is running on a snapshot (or is a linked clone). These disk(s) are deltas on "
      "a parent chain: disk-000001.vmdk",
      "    tarvolin-v2v converts only consolidated disks. In vSphere, delete or consolidate all "
      "snapshots for this VM, then re-run.",
      "  - A VM named '" + vm_ + "' already exists in Tarvolin.",
      "  - " + imageExistsLine(target),
      std::string("    ") + kImageExistsAdviceLine,
      "  - " + macInUseLine(upperMac, other),
      "",
      "(Dry run. A real run would FAIL for the reason(s) above.)",
  };
  std::vector<std::string> out = lineList(r.out);
  // Output before this heading is ignored. From here on the lines must match one by one, which is
  // what fixes the checking order.
  auto at = std::find(out.begin(), out.end(), issues[0]);
  ASSERT_NE(at, out.end()) << r.out;
  std::vector<std::string> got(at, std::min(out.end(), at + static_cast<long>(issues.size())));
  EXPECT_EQ(got, issues);
  // A dry run lists blockers instead of logging them as errors.
  EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;

  EXPECT_EQ(domainXml(vm_), xmlSame);
  EXPECT_EQ(domainXml(other), xmlOther);
  expectRecord({{"result", "dry_run_failed"}, {"stage", ""}});
  expectSourceUnchanged();  // the stale image too
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
