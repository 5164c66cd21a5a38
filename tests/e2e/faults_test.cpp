// Faults during real runs: the output file system fills up, virsh refuses the definition
// (with a pool virt-install made, or one that was there), cannot list the domains or cannot
// undefine the domain in a rollback,
// guestfish fails the write, and images of other names or of the plan already exist.
// Each run must end with its exit code and messages, delete exactly the images it
// created, leave the source and every other file as they were, and log one record.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_case.hpp"
#include "faults_support.hpp"
#include "support/operator_texts.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

class Faults : public E2eCase {
 protected:
  // A folder for wrapper scripts, put first on the tool's PATH by toolEnv().
  std::string binDir() {
    const std::string dir = tmp_.path() + "/bin";
    fs::create_directories(dir);
    return dir;
  }
  RunOptions toolEnv() {
    RunOptions options;
    options.env = {pathFirst(binDir())};
    return options;
  }
  // makeFolder(def) for a VM whose one image is planned in outDir(); the image and the
  // domain are removed after the test. Returns the image's path.
  std::string makeOneImageFolder(const VmDef& def) {
    makeFolder(def);
    const std::string image = outDir() + "/" + vm_ + ".qcow2";
    cleanup_.domain(vm_);
    cleanup_.file(image);
    return image;
  }
  // The lines `binDir()`/`name` was called with, one per call.
  std::vector<std::string> calls(const std::string& name) {
    return splitLines(readFile(binDir() + "/" + name + ".calls"));
  }
};

// Index of the first stderr line equal to `line` (time stamp stripped), or -1.
long findLine(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (stripStamp(lines[i]) == line) return static_cast<long>(i);
  }
  return -1;
}

// 40 MiB that qcow2 cannot store in less, into an output file system of 16 MiB.
TEST_F(Faults, OutputFileSystemFillsUp) {
  fs::create_directories(srcDir());
  const std::string raw = tmp_.file("random.raw");
  const std::string vmdk = srcDir() + "/" + vm_ + ".vmdk";
  writeRandomFile(raw, 40LL << 20);
  ASSERT_EQ(runProgram({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", raw, vmdk}).exitCode, 0);
  fs::remove(raw);
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", vmdk, VmdkLayout::kExternal}};
  makeFolder(def);

  SmallFileSystem small(tmp_.file("small.img"), tmp_.path() + "/small", 16);
  const std::string out = small.path();
  const std::string image = out + "/" + vm_ + ".qcow2";
  cleanup_.domain(vm_);
  cleanup_.poolDir(out);
  writeFile(out + "/other-vm.qcow2", std::string(256 << 10, 'o'));
  const auto before = hashFiles(out);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y"});
  EXPECT_EQ(r.exitCode, 1) << small.kind() << "\n" << describe(r);

  const std::vector<std::string> err = splitLines(r.err);
  bool lowSpace = false, enospc = false;
  for (const auto& line : err) {
    const std::string l = stripStamp(line);
    lowSpace = lowSpace || l.rfind("WARN:  Low space: " + out + " has ~", 0) == 0;
    enospc = enospc ||
             (l.rfind("ERROR: qemu-img conversion failed for " + vmdk + ": qemu-img: ", 0) == 0 &&
              l.find("No space left on device") != std::string::npos);
  }
  EXPECT_TRUE(lowSpace) << "no low-space warning\n" << r.err;
  EXPECT_TRUE(enospc) << "qemu-img's ENOSPC text is not in the error line\n" << r.err;
  expectLines(r.err, {"WARN:  Rolling back: deleting " + image});
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_EQ(r.out.find("Step 4/7"), std::string::npos);
  EXPECT_FALSE(fileExists(image)) << "qemu-img's partial image was left on the full file system";
  EXPECT_EQ(hashFiles(out), before) << "files the run did not create were changed";
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "disk_convert"}, {"hw", "sata+e1000"}});
  expectSourceUnchanged();
  EXPECT_TRUE(small.unmount()) << out << " is still mounted";
}

// virsh refuses the domain: both images go, files of other names stay, the XML file is gone.
TEST_F(Faults, VirshRejectsTheDefinition) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}, {"scsi0:1", "data.vmdk"}};
  makeFolder(def);
  const std::string out = outDir();
  const std::string sda = out + "/" + vm_ + "-sda.qcow2";
  const std::string sdb = out + "/" + vm_ + "-sdb.qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(sda);
  cleanup_.file(sdb);
  // This VM's single-disk name, a disk name past its last, another VM's image.
  writeFile(out + "/" + vm_ + ".qcow2", "an earlier single-disk run\n");
  writeFile(out + "/" + vm_ + "-sdc.qcow2", "not planned for two disks\n");
  writeFile(out + "/other-vm.qcow2", std::string(64 << 10, 'o'));
  const auto before = hashFiles(out);
  writeWrapper(binDir(), "virsh",
               "if [ \"$1\" = define ]; then\n"
               "  echo \"$2\" > '" + binDir() + "/define.arg'\n"
               "  echo 'error: Failed to define domain from the test' >&2\n"
               "  echo 'error: injected fault: definition refused' >&2\n"
               "  exit 1\n"
               "fi\n"
               "exec \"$REAL\" \"$@\"");

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y"}, toolEnv());
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  const std::vector<std::string> err = splitLines(r.err);
  const long header = findLine(err, "ERROR: virsh define failed:");
  ASSERT_GE(header, 0) << r.err;
  ASSERT_GE(err.size(), static_cast<size_t>(header) + 3) << r.err;
  EXPECT_EQ(stripStamp(err[header + 1]), "ERROR: error: Failed to define domain from the test");
  EXPECT_EQ(stripStamp(err[header + 2]), "ERROR: error: injected fault: definition refused");
  expectLines(r.err,
              {"WARN:  Rolling back: deleting " + sda, "WARN:  Rolling back: deleting " + sdb});
  EXPECT_EQ(r.err.find("Rolling back: undefining"), std::string::npos) << "nothing was defined";
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  // virt-install defined a dir pool for the new folder; the rollback removes it.
  EXPECT_NE(r.err.find("WARN:  Rolling back: removing storage pool '"), std::string::npos) << r.err;
  EXPECT_TRUE(poolsAt(out).empty()) << "the run left a pool for " << out;
  EXPECT_FALSE(fileExists(sda));
  EXPECT_FALSE(fileExists(sdb));
  EXPECT_EQ(hashFiles(out), before) << "files the run did not create were changed";
  EXPECT_FALSE(domainExists(vm_));

  std::string xmlFile = readFile(binDir() + "/define.arg");
  while (!xmlFile.empty() && xmlFile.back() == '\n') xmlFile.pop_back();
  EXPECT_EQ(xmlFile.rfind("/tmp/tarvolin-v2v-domain-", 0), 0u) << xmlFile;
  EXPECT_FALSE(fileExists(xmlFile)) << "the domain XML file was left behind";
  expectRecord({{"result", "failure"}, {"stage", "vm_create"}, {"hw", "sata+e1000"}});
  expectSourceUnchanged();
}

// virsh cannot list the domains, so it cannot tell a missing name from one it cannot look
// up: step 2 goes on (there a failed query finds no clash), the check under the host lock
// refuses, and the converted image goes.
TEST_F(Faults, DomainListingThatFailsStopsTheDefinition) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  const std::string image = makeOneImageFolder(def);
  const std::string out = outDir();
  const auto before = hashFiles(out);
  writeWrapper(binDir(), "virsh",
               "if [ \"$1\" = list ]; then echo 'error: injected fault: no listing' >&2; exit 1; fi\n"
               "exec \"$REAL\" \"$@\"");

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y"}, toolEnv());
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  int listings = 0;
  for (const std::string& call : calls("virsh")) listings += call.rfind("list ", 0) == 0;
  EXPECT_EQ(listings, 3) << "the name and MAC checks of step 2, the name check under the lock";
  expectLines(r.err, {
      "ERROR: Could not check once more whether a VM named '" + vm_ +
          "' exists: virsh dominfo and virsh list failed.",
      "ERROR: A name clash cannot be ruled out, so the VM is not defined. Re-run once virsh "
      "answers.",
      "WARN:  Rolling back: deleting " + image,
  });
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_NE(r.out.find("Step 5/7"), std::string::npos) << r.out;
  EXPECT_FALSE(fileExists(image));
  EXPECT_EQ(hashFiles(out), before);
  EXPECT_TRUE(poolsAt(out).empty()) << "virt-install was run";
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "vm_create"}});
  expectSourceUnchanged();
}

// The rollback cannot undefine the domain: the warning names it and the command that removes
// it, and the report names the domain that is still defined. SIGTERM, sent right after the
// definition, is what makes this run roll back a defined domain.
TEST_F(Faults, UndefineThatFailsLeavesTheDomainNamed) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  const std::string image = makeOneImageFolder(def);
  const std::string out = outDir();
  const std::string report = tmp_.path() + "/report.json";
  writeWrapper(binDir(), "virsh",
               "case \"$1\" in\n"
               "  undefine) echo 'error: injected fault: undefine refused' >&2; exit 1 ;;\n"
               "  define) \"$REAL\" \"$@\"; rc=$?; [ $rc -ne 0 ] || kill -TERM $PPID; exit $rc ;;\n"
               "esac\n"
               "exec \"$REAL\" \"$@\"");

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y", "--report", report}, toolEnv());
  EXPECT_EQ(r.exitCode, 143) << describe(r);

  int undefines = 0;
  for (const std::string& call : calls("virsh")) undefines += call.rfind("undefine ", 0) == 0;
  EXPECT_EQ(undefines, 2) << "with --nvram, then without";
  expectLines(r.err, {
      "WARN:  Rolling back: undefining VM '" + vm_ + "'.",
      "WARN:  Could not undefine VM '" + vm_ + "'; it is still defined (virsh undefine " + vm_ +
          ").",
      "WARN:  Rolling back: deleting " + image,
  });
  expectLines(r.out, {"Partial conversion rolled back, except VM '" + vm_ +
                      "', which is still defined."});
  EXPECT_EQ(r.out.find("no Tarvolin VM left behind"), std::string::npos) << r.out;
  EXPECT_TRUE(domainExists(vm_));
  EXPECT_FALSE(fileExists(image));
  EXPECT_TRUE(poolsAt(out).empty());
  expectRecord({{"result", "interrupted"}, {"reason", "SIGTERM"}, {"stage", ""}});

  const nlohmann::json doc = nlohmann::json::parse(readFile(report), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << readFile(report);
  EXPECT_EQ(doc["result"], "interrupted");
  EXPECT_EQ(doc["domain"], vm_);
  expectSourceUnchanged();
}

// A pool that was there before the run is not the run's to remove.
TEST_F(Faults, FailedRunKeepsAPoolThatExistedBefore) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  makeFolder(def);
  const std::string out = outDir();
  const std::string pool = uniqueName("pool");
  cleanup_.domain(vm_);
  cleanup_.file(out + "/" + vm_ + ".qcow2");
  {
    const HostLock lock = holdHostLock();
    ASSERT_EQ(runProgram({"virsh", "pool-define-as", pool, "dir", "--target", out}).exitCode, 0);
    ASSERT_EQ(runProgram({"virsh", "pool-start", pool}).exitCode, 0);
  }
  writeWrapper(binDir(), "virsh",
               "if [ \"$1\" = define ]; then echo 'error: refused by the test' >&2; exit 1; fi\n"
               "exec \"$REAL\" \"$@\"");

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y"}, toolEnv());
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  expectLines(r.err, {"WARN:  Rolling back: deleting " + out + "/" + vm_ + ".qcow2"});
  EXPECT_EQ(r.err.find("removing storage pool"), std::string::npos) << r.err;
  EXPECT_EQ(poolsAt(out), std::vector<std::string>{pool});
  expectRecord({{"result", "failure"}, {"stage", "vm_create"}});
}

// An image the plan names already exists: the run stops before anything is written.
TEST_F(Faults, PlannedImageThatExistsBlocksTheRun) {
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk.vmdk"}};
  makeFolder(def);
  const std::string out = outDir();
  const std::string image = out + "/" + vm_ + ".qcow2";
  cleanup_.domain(vm_);
  writeFile(image, "an image of another run that must survive\n");
  const auto before = hashFiles(out);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  expectLines(r.err, {"ERROR: " + imageExistsLine(image),
                      std::string("ERROR: ") + kImageExistsAdviceLine});
  EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Rolling back"), std::string::npos) << r.err;
  EXPECT_EQ(hashFiles(out), before);
  size_t entries = 0;
  for (auto it = fs::directory_iterator(out); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "the run created something in " << out;
  EXPECT_TRUE(poolsAt(out).empty()) << "virt-install was run";
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "disk_convert"}});
  expectSourceUnchanged();
}

// guestfish reads the ESP but fails the write run: three read-only launches, one write.
class FaultsE2eUefi : public Faults {};

TEST_F(FaultsE2eUefi, GuestfishFailsTheWriteRun) {
  const std::string tree = tmp_.path() + "/esp-tree";
  fs::create_directories(tree + "/EFI/ubuntu");
  writeFile(tree + "/EFI/ubuntu/shimx64.efi", "shim of the test\n");
  writeFile(tree + "/EFI/ubuntu/grubx64.efi", "grub of the test\n");
  VmDef def = baseDef();
  def.firmware = "efi";
  def.guestOs = "ubuntu-64";
  DiskDef disk("nvme0:0", "disk.vmdk", VmdkLayout::kMonolithicSparse, DiskContent::kEsp);
  disk.espTree = tree;
  def.disks = {disk};
  const std::string image = makeOneImageFolder(def);
  const std::string out = outDir();
  const auto before = hashFiles(out);
  writeWrapper(binDir(), "guestfish",
               "for a in \"$@\"; do\n"
               "  if [ \"$a\" = --rw ]; then\n"
               "    cat > /dev/null\n"
               "    echo 'libguestfs: error: injected fault: write refused' >&2\n"
               "    exit 1\n"
               "  fi\n"
               "done\n"
               "exec \"$REAL\" \"$@\"");

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y"}, toolEnv());
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  const std::vector<std::string> runs = calls("guestfish");
  ASSERT_EQ(runs.size(), 4u) << readFile(binDir() + "/guestfish.calls");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(runs[i].rfind("--ro -a " + image, 0), 0u) << runs[i];
  EXPECT_EQ(runs[3], "--rw -a " + image);
  expectLines(r.err, {
      "ERROR: libguestfs failed to write the fallback bootloader.",
      "ERROR: The UEFI boot fix failed. Refusing to continue.",
      "WARN:  Rolling back: deleting " + image,
  });
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_EQ(r.out.find("Step 5/7"), std::string::npos);
  EXPECT_FALSE(fileExists(image));
  EXPECT_EQ(hashFiles(out), before);
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "boot_fix"}, {"firmware", "efi"}});
  expectSourceUnchanged();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
