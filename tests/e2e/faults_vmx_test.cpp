// VMX files no VMware writes, in dry and real runs: 50 MiB, NUL bytes and invalid UTF-8,
// 40 disks, and a unit number past int. Each ends with a clear message and its exit code
// and writes nothing but its logs.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// VMX files a dry run takes as they come: one of 50 MiB, NUL bytes and bytes that are not
// UTF-8 in keys and values around a valid VM (they neither name a disk nor disturb the keys
// that matter), 40 disks (device names past the 26 letters go on with the disk's index).
struct HostileVmxCase {
  const char* name;
  std::function<void(VmDef&)> make;  // the disks and lines on top of baseDef()
  std::uintmax_t minVmxBytes;
};

class HostileVmx : public FaultsVmx, public ::testing::WithParamInterface<HostileVmxCase> {};

TEST_P(HostileVmx, DryRunReadsItAndPlansEveryDisk) {
  const HostileVmxCase& c = GetParam();
  VmDef def = baseDef();
  c.make(def);
  makeFolder(def);
  ASSERT_GE(fs::file_size(folder_->vmxPath()), c.minVmxBytes);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-d"});
  EXPECT_EQ(r.exitCode, 0) << describe(r);
  const std::size_t disks = def.disks.size();
  std::vector<std::string> lines{"  Disks        : " + std::to_string(disks), "  NICs         : 1",
                                 "VM name:        " + vm_,
                                 "(Dry run. No changes made. A real run would proceed.)"};
  for (std::size_t i = 0; i < disks; ++i) {
    const std::string dev =
        "sd" + (i < 26 ? std::string(1, static_cast<char>('a' + i)) : std::to_string(i));
    const std::string image = disks == 1 ? vm_ + ".qcow2" : vm_ + "-" + dev + ".qcow2";
    lines.push_back("  " + folder_->diskPath(i));
    lines.push_back("        -> " + outDir() + "/" + image + "  (" + dev + ")");
  }
  expectLines(r.out, lines);
  expectOutEmpty();
  expectRecord({{"result", "dry_run"}});
  expectSourceUnchanged();
}

const HostileVmxCase kHostileVmxCases[] = {
    {"FiftyMebibytes",
     [](VmDef& def) {
       def.disks = {{"scsi0:0", "disk.vmdk"}};
       // A runaway annotation of 16 MiB, then 34 MiB of lines without an assignment.
       def.extraLines.push_back("annotation = \"" + std::string(16 << 20, 'a') + "\"");
       def.extraLines.insert(def.extraLines.end(), 34 * 1024, std::string(1023, '#'));
     },
     50u << 20},
    {"NulBytesAndInvalidUtf8AroundValidKeys",
     [](VmDef& def) {
       using namespace std::string_literals;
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
     },
     0},
    {"FortyDisks",
     [](VmDef& def) {
       for (int i = 0; i < 40; ++i) {
         // Units numerically within a controller, controllers as text: scsi0:0..29, scsi1:0..9.
         const std::string device = (i < 30 ? "scsi0:" : "scsi1:") + std::to_string(i % 30);
         def.disks.emplace_back(device, "disk" + std::to_string(i) + ".vmdk",
                                VmdkLayout::kMonolithicSparse, DiskContent::kData, 1);
       }
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileVmx, ::testing::ValuesIn(kHostileVmxCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
