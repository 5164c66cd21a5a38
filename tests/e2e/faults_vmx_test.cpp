// VMX files no VMware writes, in dry and real runs: 50 MiB, NUL bytes and invalid UTF-8,
// 40 disks, and a unit number past int. Each ends with a clear message and its exit code
// and writes nothing but its logs.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_case.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

class FaultsVmx : public E2eCase {
 protected:
  // The output folder holds nothing at all after the run.
  void expectOutEmpty() {
    EXPECT_TRUE(fs::is_empty(outDir())) << "the run wrote into " << outDir();
  }
};

TEST_F(FaultsVmx, FiftyMebibytes) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  // A runaway annotation of 16 MiB, then 34 MiB of lines without an assignment.
  def.extraLines.push_back("annotation = \"" + std::string(16 << 20, 'a') + "\"");
  def.extraLines.insert(def.extraLines.end(), 34 * 1024, std::string(1023, '#'));
  makeFolder(def);
  ASSERT_GE(fs::file_size(folder_->vmxPath()), 50u << 20);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-d"});
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  expectLines(r.out, {"  Disks        : 1", "VM name:        " + vm_,
                      "(Dry run. No changes made. A real run would proceed.)"});
  expectOutEmpty();
  expectRecord({{"result", "dry_run"}});
  expectSourceUnchanged();
}

// NUL bytes and bytes that are not UTF-8 in keys and values around a valid VM: they
// neither name a disk nor disturb the keys that matter.
TEST_F(FaultsVmx, NulBytesAndInvalidUtf8AroundValidKeys) {
  using namespace std::string_literals;
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  def.extraLines = {
      "annotation = \"caf\xc3\xa9 \xff\xfe \xc0\x80 \xed\xa0\x80 \x00 after a NUL\""s,
      "\x00\x00\x00 = \"\x00\""s,
      "guestinfo.\xff\xfe = \"\xf8\x88\x80\x80\x80\""s,
      "scsi0:1\x00.fileName = \"nul-in-key.vmdk\""s,
      "scsi0:1\x00.present = \"TRUE\""s,
      "scsi0:2.fileName = \"cd\x00.vmdk.iso\""s,
      "scsi0:2.present = \"TRUE\""s,
      "\xef\xbb\xbf\x80\x81\x82\x83 garbage without an assignment"s,
  };
  makeFolder(def);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-d"});
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  expectLines(r.out, {"  Disks        : 1", "  NICs         : 1", "  " + folder_->diskPath(0),
                      "(Dry run. No changes made. A real run would proceed.)"});
  expectOutEmpty();
  expectRecord({{"result", "dry_run"}});
  expectSourceUnchanged();
}

// A display name that is not UTF-8 (and holds a NUL) is refused, quoted byte for byte.
TEST_F(FaultsVmx, DisplayNameWithInvalidUtf8IsRefused) {
  using namespace std::string_literals;
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  makeFolder(def);
  // The first displayName counts: put the hostile one before VMware's lines.
  const std::string bad = "web\xff\xfe" "01\x00x"s;
  writeFile(folder_->vmxPath(), "displayName = \"" + bad + "\"\n" + vmxText(def));
  const auto sealed = hashFiles(srcDir());

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  expectLines(r.err, {
      "ERROR: The VM name in the source config is '" + bad + "', which is not a",
      "ERROR: compatible VM name (it contains spaces or special characters).",
      "ERROR: Re-run with --vm-name to set a valid name.",
      "ERROR: bad source vm-name",
  });
  expectOutEmpty();
  // No VM name was settled: the record is named after the folder, which is vm_.
  expectRecord({{"result", "failure"}, {"stage", "ingest"}});
  EXPECT_EQ(hashFiles(srcDir()), sealed);
}

// Device names past the 26 letters go on with the disk's index.
TEST_F(FaultsVmx, FortyDisksInADryRun) {
  VmDef def = baseDef();
  for (int i = 0; i < 40; ++i) {
    // Units numerically within a controller, controllers as text: scsi0:0..29, scsi1:0..9.
    const std::string device = (i < 30 ? "scsi0:" : "scsi1:") + std::to_string(i % 30);
    def.disks.emplace_back(device, "disk" + std::to_string(i) + ".vmdk",
                            VmdkLayout::kMonolithicSparse, DiskContent::kData, 1);
  }
  makeFolder(def);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-d"});
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  std::vector<std::string> lines{"  Disks        : 40"};
  for (size_t i = 0; i < 40; ++i) {
    const std::string dev =
        "sd" + (i < 26 ? std::string(1, static_cast<char>('a' + i)) : std::to_string(i));
    lines.push_back("  " + folder_->diskPath(i));
    lines.push_back("        -> " + outDir() + "/" + vm_ + "-" + dev + ".qcow2  (" + dev + ")");
  }
  expectLines(r.out, lines);
  EXPECT_TRUE(hasLine(r.out, "        -> " + outDir() + "/" + vm_ + "-sdz.qcow2  (sdz)"));
  EXPECT_TRUE(hasLine(r.out, "        -> " + outDir() + "/" + vm_ + "-sd26.qcow2  (sd26)"));
  EXPECT_TRUE(hasLine(r.out, "        -> " + outDir() + "/" + vm_ + "-sd39.qcow2  (sd39)"));
  expectOutEmpty();
  expectRecord({{"result", "dry_run"}});
  expectSourceUnchanged();
}

// A unit number past int fails the disk sort: an unexpected error, before anything is written.
TEST_F(FaultsVmx, UnitNumberOverflow) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  def.extraLines = {"scsi0:4294967296.fileName = \"disk.vmdk\"",
                     "scsi0:4294967296.present = \"TRUE\""};
  makeFolder(def);
  cleanup_.domain(vm_);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  expectLines(r.err, {"ERROR: Unexpected error: stoi"});
  EXPECT_EQ(r.err.find("Rolling back"), std::string::npos) << r.err;
  expectOutEmpty();
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "ingest"}});
  expectSourceUnchanged();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
