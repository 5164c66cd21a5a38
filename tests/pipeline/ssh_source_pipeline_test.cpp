// A VM folder on an SSH host, over fakes of the host and the mirror: what is read over the
// connection, what the mirror is asked to serve, and the refusals of step 2.
#include <filesystem>
#include <string>

#include "pipeline_fixture.hpp"
#include "source_fakes.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// An ESXi disk: a vmfs descriptor and its flat extent of 1 MiB.
void writeEsxiDisk(const std::string& folder) {
  // The extent line counts sectors of 512 bytes: 2048 * 512 = 1048576, exactly the 1 << 20 bytes
  // written below. Change one and the other must follow, since step 2 compares them.
  writeFile(folder + "/disk0.vmdk",
            "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
            "createType=\"vmfs\"\nRW 2048 VMFS \"disk0-flat.vmdk\"\n");
  writeFile(folder + "/disk0-flat.vmdk", std::string(1 << 20, '\0'));
}

class SshSourcePipelineTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // Scripts that do nothing but succeed: the fakes do the work of these tools.
    for (const char* tool : {"ssh", "nbdkit", "qemu-storage-daemon"}) writeScript(bin_ + "/" + tool, "exit 0\n");
    // A factory, so a test that runs twice can get new fakes. They all refer to remote_, a member
    // of the fixture, so calls add up over the runs of one test.
    sourceSeams_ = [this] {
      SourceSeams seams;
      seams.host = std::make_unique<FakeSourceHost>(remote_);
      seams.mirror = std::make_unique<FakeSourceMirror>(remote_);
      return seams;
    };
    writeEsxiDisk(src_);
    // src_ is an absolute path, so it follows the host directly, and the fakes find the "remote"
    // folder under the same path here.
    opts_.path = "ssh://root@esxi01" + src_;
  }
  std::string uri(const std::string& name) const { return "ssh://root@esxi01" + src_ + "/" + name; }

  FakeRemote remote_;
};

TEST_F(SshSourcePipelineTest, SmallFilesOverTheConnectionAndTheExtentThroughTheMirror) {
  opts_.dryRun = true;
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawOut << o.rawErr;
  EXPECT_EQ(remote_.count("connect esxi01"), 1);
  EXPECT_EQ(remote_.count("list " + src_), 1);
  // The space after .vmx ends the path, so the count takes any byte limit but no longer file name.
  EXPECT_EQ(remote_.count("read " + src_ + "/" + vmName_ + ".vmx "), 1);
  // The descriptor's head is the whole descriptor; the extent is only probed.
  EXPECT_EQ(remote_.count("read " + src_ + "/disk0.vmdk 65536"), 1);
  EXPECT_EQ(remote_.count("read " + src_ + "/disk0-flat.vmdk 1"), 1);
  // One export, though the disk has two files: the descriptor already came over the connection, so
  // the mirror serves only the extent.
  ASSERT_EQ(remote_.exports.size(), 1u);
  EXPECT_EQ(remote_.exports[0].localName, "disk0-flat.vmdk");
  EXPECT_EQ(remote_.exports[0].size, 1u << 20);
  ASSERT_TRUE(remote_.exports[0].remote);
  EXPECT_EQ(remote_.exports[0].remote->path, src_ + "/disk0-flat.vmdk");
  EXPECT_TRUE(contains(o.out, "Source:         vmware (ssh://root@esxi01" + src_ + ")"));
  // Disks are named where they are, never by the scratch folder.
  EXPECT_TRUE(contains(o.out, "  " + uri("disk0.vmdk"))) << o.rawOut;
  EXPECT_EQ(o.rawOut.find("/tmp/tarvolin-v2v-guest-"), std::string::npos) << o.rawOut;
}

TEST_F(SshSourcePipelineTest, RealRunConvertsTheMirroredDescriptor) {
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  ASSERT_EQ(world_.conversions.size(), 1u);
  EXPECT_TRUE(startsWith(world_.conversions[0].first, "/tmp/tarvolin-v2v-guest-"));
  EXPECT_TRUE(contains(o.out, "  sda: " + uri("disk0.vmdk")));
  // The mirror and its folder are gone once the run is.
  EXPECT_FALSE(fs::exists(fs::path(world_.conversions[0].first).parent_path()));
}

TEST_F(SshSourcePipelineTest, LockedExtentIsABlockerAndNotServed) {
  // The fake then answers the one-byte probe of the extent with a read error, as for a file that
  // is locked. The descriptor stays readable.
  remote_.unreadable = {src_ + "/disk0-flat.vmdk"};
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  // The host's own error text is passed on after the path and host. A dry run lists it as a
  // blocker on standard output; the real run below logs errors on standard error.
  EXPECT_TRUE(contains(o.out, "  - Cannot read " + src_ + "/disk0-flat.vmdk on esxi01: cat: read error: "
                              "Device or resource busy"))
      << o.rawOut;
  EXPECT_TRUE(remote_.exports.empty());
  opts_.dryRun = false;
  // Second run on the same fixture: the extent is still unreadable, and remote_.calls still holds
  // the first run's calls, so no counts are checked here.
  const Outcome real = run();
  EXPECT_EQ(real.code, 1);
  EXPECT_TRUE(world_.conversions.empty());
  EXPECT_TRUE(contains(real.err, "ERROR: ESXi keeps the files of a running VM locked: shut the VM down, "
                                 "then re-run."))
      << real.rawErr;
}

TEST_F(SshSourcePipelineTest, DiskOutsideTheFolderIsRefused) {
  // The file name matches the disk in the folder; only the directory differs. A check of the name
  // alone would accept it.
  setVmx("scsi0:0.fileName", "/vmfs/volumes/other/disk0.vmdk");
  opts_.dryRun = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.rawOut.find("is outside the VM folder ssh://root@esxi01" + src_ +
                          "; over SSH only the folder's own files are read."),
            std::string::npos)
      << o.rawOut;
}

TEST_F(SshSourcePipelineTest, ConnectionRefusedStopsStepOne) {
  remote_.connectError = "the SSH host key of esxi01 is not in your known_hosts";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.err, "ERROR: the SSH host key of esxi01 is not in your known_hosts")) << o.rawErr;
  // Prefixes without a path, so listing any folder or starting the mirror anywhere would count. A
  // refused connection must end the run before either.
  EXPECT_EQ(remote_.count("list"), 0);
  EXPECT_EQ(remote_.count("start"), 0);
  EXPECT_FALSE(contains(o.out, "Step 1/7: validation passed."));
}

TEST_F(SshSourcePipelineTest, MirrorFailureEndsStepTwo) {
  // Unlike a refused connection, this error comes from start, after the folder was read, so the
  // record names the ingest stage and not validation.
  remote_.mirrorError = "nbdkit is not installed (Debian package nbdkit)";
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(contains(o.err, "ERROR: nbdkit is not installed (Debian package nbdkit)")) << o.rawErr;
  EXPECT_TRUE(world_.conversions.empty());
  EXPECT_NE(record().find(" result=failure stage=ingest "), std::string::npos) << record();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
