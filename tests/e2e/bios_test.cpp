// Real runs of BIOS guests: the default pool, the confirmation prompt, awkward paths,
// ESXi and exported disk layouts, and the rollback of a conversion that fails.
#include <filesystem>

#include "e2e_case.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

// Runs the tool on generated VM folders of BIOS guests and checks what it leaves behind: output
// lines, the defined domain, the converted images and the application-log record. Each test
// describes the guest in a VmDef, lets makeFolder write it, registers the expected domain and
// files for cleanup, and only then starts the tool. The failing runs check the reverse, that no
// domain and no image remain. Each test ends by checking that the source folder is unchanged. The
// shared fixture supplies the VM name, MAC address and folders, so expected paths are built from
// these.
class E2eBios : public E2eCase {};

TEST_F(E2eBios, LinuxGuestIntoDefaultPool) {
  const std::string pool = defaultPoolDir();
  // The run below gives no -o, so without a default pool there is no place to look for the image.
  ASSERT_FALSE(pool.empty()) << "no 'default' pool on this host";
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", vm_ + ".vmdk"}};
  makeFolder(def);
  // A single disk gives an image named after the VM alone; with several disks the target device is
  // added, as in the layout test below.
  const std::string image = pool + "/" + vm_ + ".qcow2";
  // Registered before the run, because a failing ASSERT returns at once and would skip a later
  // registration.
  cleanup_.domain(vm_);
  cleanup_.file(image);

  // Kept in a variable because expectRunLog is given the same arguments again at the end.
  const std::vector<std::string> args{"--no-guest-check", "-p", srcDir(), "-y"};
  RunResult r = runTool(args);
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  expectLines(r.out, {
      "Step 1/7: validation passed.",
      "  Name (final) : " + vm_,
      "  CPUs         : 2",
      "  Memory       : 1024 MB",
      "  Guest OS     : debian11-64 (family: linux)",
      "  Firmware     : bios",
      "  Disks        : 1",
      "  NICs         : 1",
      "  Storage/Net  : sata / e1000",
      "  os-variant   : auto-detect",
      "  Clock        : utc",
      "  Output dir   : " + pool,
      "Step 3/7: Converting 1 disk(s) to qcow2...",
      "  sda: " + folder_->diskPath(0),
      "         -> " + image,
      "All disks converted.",
      "Step 4/7: BIOS guest -- no UEFI boot fix needed.",
      "VM '" + vm_ + "' defined (powered off; start it when you're ready).",
      "Step 6/7: Registering images with the storage pool...",
      "  'default' pool refreshed.",
      " Conversion complete: " + vm_,
      "  - Storage set to SATA and network to e1000 (default, for guaranteed boot).",
      "  - Hardware clock set to 'utc' (correct for linux guests).",
      "  - Firmware: BIOS.",
      "  - Review the VM, then start it:  virsh start " + vm_,
      "Full log: " + runLogPath(vm_),
  });
  EXPECT_EQ(r.out.find("Proceed? (yes/no): "), std::string::npos) << "-y must not prompt";
  EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;

  DomainFacts d = parseDomain(domainXml(vm_));
  EXPECT_EQ(d.name, vm_);
  EXPECT_EQ(d.vcpus, 2);
  // libvirt reports memory in KiB, so the 1024 MB of the summary become 1024 * 1024.
  EXPECT_EQ(d.memoryKiB, 1024 * 1024);
  EXPECT_EQ(d.firmware, "");
  EXPECT_EQ(d.clock, "utc");
  // ASSERT, not EXPECT: the next lines index the first disk, which must exist.
  ASSERT_EQ(d.disks.size(), 1u);
  EXPECT_EQ(d.disks[0].source, image);
  EXPECT_EQ(d.disks[0].dev, "sda");
  EXPECT_EQ(d.disks[0].bus, "sata");
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].mac, mac_);
  EXPECT_EQ(d.nics[0].model, "e1000");
  EXPECT_EQ(d.nics[0].network, "default");

  EXPECT_EQ(imageFormat(image), "qcow2");
  // An empty string from compareImages counts as equal, so a failure prints the text it returned.
  // The format is checked separately above, since equal content does not prove a qcow2 file.
  EXPECT_EQ(compareImages(folder_->diskPath(0), "vmdk", image, "qcow2"), "");
  EXPECT_TRUE(poolHasVolume("default", vm_ + ".qcow2")) << "the pool was not refreshed";
  expectRecord({{"result", "success"}, {"stage", ""}, {"source", "vmware"}, {"firmware", "bios"},
                {"hw", "sata+e1000"}, {"reason", ""}});
  expectRunLog(args, false, {"  'default' pool refreshed.", " Conversion complete: " + vm_});
  expectSourceUnchanged();
}

// One row of the prompt test: the text sent to standard input and whether the tool should then
// convert.
struct Answer {
  const char* name;
  const char* input;
  bool proceeds;
};

class E2eConfirm : public E2eCase, public ::testing::WithParamInterface<Answer> {};

TEST_P(E2eConfirm, AnswerOnStandardInput) {
  const Answer& a = GetParam();
  VmDef def = baseDef();
  def.disks = {{"sata0:0", "disk.vmdk"}};
  makeFolder(def);
  const std::string image = outDir() + "/" + vm_ + ".qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(image);

  RunOptions options;
  options.stdinData = a.input;
  // No -y here, so the tool has to ask and read the answer from standard input.
  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir()}, options);

  expectLines(r.out, {
      "About to convert '" + srcDir() + "' into Tarvolin VM '" + vm_ + "':",
      "  - Convert 1 disk(s) to qcow2 in " + outDir(),
      "  - Hardware: sata storage, e1000 network",
      "  - Define the VM in Tarvolin (you can then start it)",
  });
  EXPECT_NE(r.out.find("\nProceed? (yes/no): "), std::string::npos) << r.out;
  // The tool reports the answer without its line end, so "yes\n" is expected back as "yes".
  std::string answer = a.input;
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  // The prompt ends without a newline and piped input is not echoed, so the response follows on
  // the same line. Skipping the 19 characters of the prompt leaves a text whose first line is the
  // response alone.
  EXPECT_TRUE(hasLine(r.out.substr(r.out.find("Proceed? (yes/no): ") + 19),
                      "User confirmation response: " + answer))
      << r.out;
  if (a.proceeds) {
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "  Explicit output directory; no pool refresh needed.")) << r.out;
    EXPECT_EQ(compareImages(folder_->diskPath(0), "vmdk", image, "qcow2"), "");
    EXPECT_TRUE(domainExists(vm_));
    expectRecord({{"result", "success"}, {"stage", ""}, {"hw", "sata+e1000"}});
  } else {
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "Aborted by user.")) << r.out;
    // A refusal comes before the first conversion, so there is nothing to undo and no rollback
    // message may appear.
    EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Rolling back"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(image));
    EXPECT_FALSE(domainExists(vm_));
    // The record names disk_convert as the stage even though no conversion has begun.
    expectRecord({{"result", "failure"}, {"stage", "disk_convert"}});
  }
  expectSourceUnchanged();
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

// Only the exact lower-case word goes ahead: "YES" ends like "no". The row names become part of
// the test names, so they may hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Answers, E2eConfirm,
                         ::testing::Values(Answer{"Yes", "yes\n", true},
                                           Answer{"No", "no\n", false},
                                           Answer{"CapitalYes", "YES\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Spaces, shell metacharacters and a comma in the source and output folders reach the
// tools as plain arguments. The output folder holds no quote or ampersand, which the
// tool refuses there (next case).
TEST_F(E2eBios, ShellMetacharactersAndCommaInPaths) {
  // Each touch command leaves a file behind if a shell ever expands the path, which makes a
  // quoting mistake visible.
  const std::string src =
      tmp_.path() + "/VM \"src\" & 'q', $(touch PWNED) `touch PWNED2`; | * ? (x) #1";
  // The comma is the special case here: virt-install separates the parts of a --disk value with
  // commas, so an unescaped one would cut the image path short.
  const std::string out = tmp_.path() + "/out, dir; $(touch PWNED3) `id` \\b [1] " + vm_;
  fs::create_directories(out);
  // virt-install can create a storage pool for the folder of a disk, so the folder is registered
  // as a pool and not only as files.
  cleanup_.poolDir(out);
  VmDef def = baseDef();
  def.disks = {{"scsi0:0", "disk one; $(x).vmdk"}};
  makeFolder(def, src);
  const std::string image = out + "/" + vm_ + ".qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(image);

  RunOptions options;
  // The touch commands use relative names, so the tool must run in the folder where the PWNED
  // files are looked for afterwards.
  options.workDir = tmp_.path();
  // The source is given with a trailing slash, while the expected output line has a single slash
  // before the file name.
  RunResult r = runTool({"--no-guest-check", "-p", src + "/", "-o", out, "-y"}, options);
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  expectLines(r.out, {"  sda: " + src + "/disk one; $(x).vmdk", "         -> " + image});
  DomainFacts d = parseDomain(domainXml(vm_));
  ASSERT_EQ(d.disks.size(), 1u);
  // The whole path has to come back from the domain, which shows that neither the comma nor the
  // backslash was lost on the way.
  EXPECT_EQ(d.disks[0].source, image);
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].mac, mac_);
  EXPECT_EQ(compareImages(folder_->diskPath(0), "vmdk", image, "qcow2"), "");
  for (const char* f : {"PWNED", "PWNED2", "PWNED3"}) EXPECT_FALSE(fileExists(tmp_.file(f))) << f;
  expectRecord({{"result", "success"}});
  expectSourceUnchanged();
}

// virt-install 4.1 escapes these characters twice in the disk source it prints, so such
// an output folder is refused before anything is written.
TEST_F(E2eBios, OutputDirThatVirtInstallWouldMangleIsRefused) {
  // Only the output folder holds the refused characters. The source folder is the normal one, so
  // the error can come from nothing else.
  const std::string out = tmp_.path() + "/out 'q' & \"d\" " + vm_;
  fs::create_directories(out);
  cleanup_.poolDir(out);
  VmDef def = baseDef();
  def.disks = {{"sata0:0", "disk.vmdk"}};
  makeFolder(def);
  cleanup_.domain(vm_);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", out, "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);
  expectLines(r.err, {"ERROR: Output directory path contains a character that virt-install "
                      "cannot pass on (& < > \" '): " + out});
  EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
  // Refusal has to come before any effect: no file in the folder, no pool for it and no domain.
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_TRUE(poolsAt(out).empty());
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "validation"}});
  expectSourceUnchanged();
}

// The layouts ESXi and exports leave: a vmfs descriptor with its -flat extent, qemu-img's
// monolithicFlat, a split sparse disk of two extents, and a streamOptimized disk.
TEST_F(E2eBios, EsxiAndExportedDiskLayouts) {
  VmDef def = baseDef();
  // The four disks sit on consecutive SCSI units, and the loop below relies on this order to pair
  // them with sda to sdd. The split disk gets its own content and size so that it needs a second
  // extent.
  def.disks = {
      {"scsi0:0", "esxi.vmdk", VmdkLayout::kEsxiFlat},
      {"scsi0:1", "flat.vmdk", VmdkLayout::kMonolithicFlat},
      {"scsi0:2", "split.vmdk", VmdkLayout::kTwoGbSparse, DiskContent::kData, 2100},
      {"scsi0:3", "stream.vmdk", VmdkLayout::kStreamOptimized},
  };
  makeFolder(def);
  // These check the generated input, not the tool: without the separate extent files the run would
  // pass without covering the layouts it is meant for.
  ASSERT_TRUE(fileExists(srcDir() + "/esxi-flat.vmdk"));
  ASSERT_TRUE(fileExists(srcDir() + "/flat-flat.vmdk"));
  ASSERT_TRUE(fileExists(srcDir() + "/split-s002.vmdk")) << "the split disk needs two extents";
  cleanup_.domain(vm_);
  const char* devs[] = {"sda", "sdb", "sdc", "sdd"};
  for (const char* dev : devs) cleanup_.file(outDir() + "/" + vm_ + "-" + dev + ".qcow2");

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  expectLines(r.out, {"Step 3/7: Converting 4 disk(s) to qcow2...", "  Disks        : 4"});
  DomainFacts d = parseDomain(domainXml(vm_));
  ASSERT_EQ(d.disks.size(), 4u);
  // One index serves the definition, the device and the image, so a swapped pair of disks fails on
  // the source path or the comparison. For i = 1 this is flat.vmdk, sdb and the image ending in
  // -sdb.qcow2.
  for (size_t i = 0; i < 4; ++i) {
    const std::string image = outDir() + "/" + vm_ + "-" + devs[i] + ".qcow2";
    EXPECT_EQ(d.disks[i].source, image);
    EXPECT_EQ(d.disks[i].dev, devs[i]);
    EXPECT_EQ(d.disks[i].bus, "sata");
    EXPECT_EQ(compareImages(folder_->diskPath(i), "vmdk", image, "qcow2"), "") << devs[i];
  }
  expectRecord({{"result", "success"}, {"hw", "sata+e1000"}});
  expectSourceUnchanged();
}

// qemu-img gives up part-way through the second disk: the first image and the partial
// second one are deleted, and nothing is defined.
TEST_F(E2eBios, CorruptSecondDiskRollsBack) {
  VmDef def = baseDef();
  // The good disk must come first: only then is there a finished image to delete when the second
  // one fails.
  def.disks = {{"sata0:0", "good.vmdk"}, {"sata0:1", "bad.vmdk", VmdkLayout::kCorruptStream}};
  makeFolder(def);
  const std::string first = outDir() + "/" + vm_ + "-sda.qcow2";
  const std::string second = outDir() + "/" + vm_ + "-sdb.qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(first);
  cleanup_.file(second);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  // The end of the message is qemu-img's own wording, so only the beginning of the line is
  // compared. rfind with position 0 is a starts-with test, made after stripStamp has taken off the
  // stamp.
  bool named = false;
  for (const auto& line : splitLines(r.err)) {
    named = named || stripStamp(line).rfind("ERROR: qemu-img conversion failed for " +
                                                folder_->diskPath(1) + ": qemu-img: ",
                                            0) == 0;
  }
  EXPECT_TRUE(named) << r.err;
  // Both images are named: the complete one and the one qemu-img had only begun.
  expectLines(r.err, {"WARN:  Rolling back: deleting " + first,
                      "WARN:  Rolling back: deleting " + second});
  expectLines(r.out, {"Partial conversion rolled back; no Tarvolin VM left behind."});
  EXPECT_EQ(r.out.find("Step 4/7"), std::string::npos);
  EXPECT_FALSE(fileExists(first));
  EXPECT_FALSE(fileExists(second)) << "qemu-img's partial target was left behind";
  EXPECT_FALSE(domainExists(vm_));
  expectRecord({{"result", "failure"}, {"stage", "disk_convert"}, {"hw", "sata+e1000"}});
  expectSourceUnchanged();
}

// A generated address that smuggles an option into virt-install's --network list stays one
// MAC value (virt-install 4.1 passes it on and virsh define rejects it): the run fails at
// the definition step and rolls back, instead of defining a VM with other hardware.
TEST_F(E2eBios, CraftedMacCannotChangeHardware) {
  VmDef def = baseDef();
  // In a --network list a comma starts the next option, so this value could turn the e1000 NIC
  // into a virtio one if it were passed on as it is.
  def.macs = {mac_ + ",model=virtio"};
  def.disks = {{"sata0:0", "disk.vmdk"}};
  makeFolder(def);
  const std::string image = outDir() + "/" + vm_ + ".qcow2";
  cleanup_.domain(vm_);
  cleanup_.file(image);

  RunResult r = runTool({"--no-guest-check", "-p", srcDir(), "-o", outDir(), "-y"});
  EXPECT_EQ(r.exitCode, 1) << describe(r);

  // The message must show the full value, including the part after the comma, so that the user can
  // find it in the .vmx.
  EXPECT_NE(r.err.find(mac_ + ",model=virtio"), std::string::npos) << r.err;
  // Refused in step 2, before anything is converted.
  expectLines(r.err, {"ERROR: Source NIC ethernet0 has the MAC address '" + mac_ +
                      ",model=virtio', which libvirt cannot use (malformed). Correct or remove "
                      "the address in the .vmx, then re-run."});
  EXPECT_EQ(r.out.find("Step 3/7"), std::string::npos) << r.out;
  EXPECT_FALSE(domainExists(vm_)) << domainXml(vm_);
  EXPECT_FALSE(fileExists(image));
  // As with a refused prompt, the recorded stage is disk_convert although no image was written.
  expectRecord({{"result", "failure"}, {"stage", "disk_convert"}});
  expectSourceUnchanged();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
