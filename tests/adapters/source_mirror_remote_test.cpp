// The source mirror over remote files, against nbdkit and a real sshd on loopback.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "host/source_mirror.hpp"
#include "source_mirror_support.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {
namespace {

MirrorExport remoteFile(const std::string& name, const SshLocation& location,
                        std::uint64_t size) {
  MirrorExport item;
  item.localName = name;
  item.remote = location;
  item.size = size;
  return item;
}

// A datastore folder on the fixture's server, and the mirror folder beside it.
struct RemoteFolder {
  SshdFixture& sshd;
  TempDir root;
  std::string datastore = root.file("datastore 1");
  std::string mirror = root.file("mirror of it");

  explicit RemoteFolder(SshdFixture& server) : sshd(server) {
    std::filesystem::create_directory(datastore);
    std::filesystem::create_directory(mirror);
  }
  std::string put(const std::string& name, const std::string& data) const {
    writeFile(datastore + "/" + name, data);
    return datastore + "/" + name;
  }
};

TEST(SourceMirrorRemote, ServesRemoteFilesEqualToTheSourceBesideASlice) {
  SshdFixture sshd;
  RemoteFolder folder(sshd);
  const std::string flat = randomBytes(24u << 20, 5);
  const std::string small = randomBytes(4096 + 512, 6);
  const std::string local = randomBytes(1u << 20, 7);
  writeFile(folder.root.file("local.ova"), local);
  const std::vector<MirrorExport> exports = {
      remoteFile("app 01-flat.vmdk", sshd.location(folder.put("app 01-flat.vmdk", flat)),
                 flat.size()),
      remoteFile("odd size", sshd.location(folder.put("odd size", small)), small.size()),
      slice("slice.vmdk", folder.root.file("local.ova"), 4096, 65536),
  };
  FuseSourceMirror mirror;
  mirror.start(folder.mirror, exports);
  EXPECT_EQ(std::filesystem::file_size(folder.mirror + "/app 01-flat.vmdk"), flat.size());
  EXPECT_TRUE(readFile(folder.mirror + "/app 01-flat.vmdk") == flat);
  EXPECT_TRUE(readFile(folder.mirror + "/odd size") == small);
  EXPECT_TRUE(readFile(folder.mirror + "/slice.vmdk") == local.substr(4096, 65536));
  const int fd = ::open((folder.mirror + "/odd size").c_str(), O_RDWR);
  if (fd >= 0) {
    EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);
    ::close(fd);
  }
  EXPECT_FALSE(mirror.linkLost());
  mirror.stop();
  expectNothingLeft(folder.mirror);
  EXPECT_EQ(readFile(folder.datastore + "/odd size"), small);
}

// ESXi's layouts read over SSH: a descriptor copied beside its remote extents, flat (as on
// VMFS) and split sparse (as in a Workstation folder); qemu-img sees the disk the files hold.
TEST(SourceMirrorRemote, QemuImgReadsRemoteExtentsBesideALocalDescriptor) {
  SshdFixture sshd;
  struct Layout {
    const char* subformat;
    const char* size;
    const char* secondWrite;  // across the first 2 GiB extent's end where there is one
  };
  for (const Layout& layout : {Layout{"monolithicFlat", "64M", "write -P 0x5a 62M 2M"},
                               Layout{"twoGbMaxExtentSparse", "2100M", "write -P 0x5a 2047M 2M"}}) {
    SCOPED_TRACE(layout.subformat);
    RemoteFolder folder(sshd);
    const std::string vmdk = folder.datastore + "/app 01.vmdk";
    ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "vmdk", "-o",
                     std::string("subformat=") + layout.subformat, vmdk, layout.size})
                    .ok());
    ASSERT_TRUE(run({"qemu-io", "-f", "vmdk", "-c", "write -P 0xa5 1M 3M", "-c",
                     layout.secondWrite, vmdk})
                    .ok());
    std::vector<MirrorExport> exports;
    for (const auto& entry : std::filesystem::directory_iterator(folder.datastore)) {
      const std::string path = entry.path().string();
      if (path == vmdk) {
        writeFile(folder.mirror + "/app 01.vmdk", readFile(path));
      } else {
        exports.push_back(remoteFile(entry.path().filename().string(), sshd.location(path),
                                     std::filesystem::file_size(path)));
      }
    }
    FuseSourceMirror mirror;
    mirror.start(folder.mirror, exports);
    const CommandResult same = run({"qemu-img", "compare", "-f", "vmdk", "-F", "vmdk", vmdk,
                                    folder.mirror + "/app 01.vmdk"});
    EXPECT_TRUE(same.ok()) << same.stdoutText << same.stderrText;
    mirror.stop();
    EXPECT_TRUE(mountsUnder(folder.mirror).empty());
  }
}

struct RefusedRemote {
  const char* what;
  SshdOptions server;
  const char* fileName;  // in the datastore; a unix socket when `unopenable`
  bool unopenable;
  std::vector<std::string> textHas;
};

// ESXi refuses to open a running VM's files (they are locked); a unix socket is a file that
// even root cannot open on the loopback server (ENXIO, which sftp-server reports as a
// failure, as it does ESXi's EBUSY).
TEST(SourceMirrorRemote, RefusedRemoteFileSaysWhyAndLeavesNothing) {
  const std::vector<RefusedRemote> cases = {
      {"an unreadable file", {}, "locked disk-flat.vmdk", true,
       {"cannot read ssh://root@127.0.0.1:", "/locked disk-flat.vmdk: cannot open file",
        "; ESXi keeps the files of a running VM locked: shut the VM down and run again"}},
      {"a missing file", {}, "", false,
       {"/no such-flat.vmdk over SSH: cannot open file for reading: SFTP server: No such file"}},
      {"an unknown host key", {SshdOptions::HostKey::kUnknown, true}, "disk-flat.vmdk", false,
       {"the host key of 127.0.0.1 is not in ~/.ssh/known_hosts (",
        "): check its fingerprint, then connect once with ssh and accept it"}},
      {"a changed host key", {SshdOptions::HostKey::kChanged, true}, "disk-flat.vmdk", false,
       {"the host key of 127.0.0.1 is not the one ~/.ssh/known_hosts holds for it (",
        "remove the old key (ssh-keygen -R 127.0.0.1)"}},
      {"a refused login", {SshdOptions::HostKey::kKnown, false}, "disk-flat.vmdk", false,
       {"cannot read ssh://root@127.0.0.1:", "/disk-flat.vmdk over SSH: "}},
  };
  for (const RefusedRemote& c : cases) {
    SCOPED_TRACE(c.what);
    SshdFixture sshd(c.server);
    RemoteFolder folder(sshd);
    std::string path =
        folder.datastore + "/" + (*c.fileName != '\0' ? c.fileName : "no such-flat.vmdk");
    if (c.unopenable) {
      const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      path.copy(addr.sun_path, path.size());
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(sock);
    } else if (*c.fileName != '\0') {
      folder.put(c.fileName, randomBytes(65536, 8));
    }
    // A slice beside it, served until the remote file failed, is undone as well.
    writeFile(folder.root.file("local.ova"), std::string(4096, 'x'));
    FuseSourceMirror mirror;
    try {
      mirror.start(folder.mirror, {slice("fine.vmdk", folder.root.file("local.ova"), 0, 4096),
                                   remoteFile("disk-flat.vmdk", sshd.location(path), 65536)});
      ADD_FAILURE() << "start did not fail";
    } catch (const V2vError& e) {
      for (const std::string& part : c.textHas) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      }
    }
    expectNothingLeft(folder.mirror);
  }
}

TEST(SourceMirrorRemote, MissingNbdkitIsNamed) {
  SshdFixture sshd;
  RemoteFolder folder(sshd);
  TempDir bin;
  std::filesystem::create_symlink("/usr/bin/qemu-storage-daemon", bin.file("qemu-storage-daemon"));
  PathOverride path(bin.path());
  FuseSourceMirror mirror;
  try {
    mirror.start(folder.mirror, {remoteFile("a.vmdk", sshd.location("/a.vmdk"), 512)});
    ADD_FAILURE() << "start did not fail";
  } catch (const V2vError& e) {
    EXPECT_STREQ(e.what(), ("nbdkit is not installed (Debian package nbdkit): it reads the disks "
                            "of " + sshUri(sshd.location("/a.vmdk")) + " over SSH").c_str());
  }
  expectNothingLeft(folder.mirror);
}

// The server killed (the link closes) or frozen (nothing answers any more, as when a cable
// is pulled) mid-read: the reads fail instead of waiting forever, and stop() still ends it all.
TEST(SourceMirrorRemote, ServerGoneMidReadFailsTheReadAndStopCleansUp) {
  for (const bool freeze : {false, true}) {
    SCOPED_TRACE(freeze ? "frozen" : "killed");
    SshdFixture sshd;
    RemoteFolder folder(sshd);
    const std::string data = randomBytes(32u << 20, 9);
    FuseSourceMirror mirror;
    mirror.start(folder.mirror,
                 {remoteFile("disk.vmdk", sshd.location(folder.put("disk.vmdk", data)),
                             data.size())});
    const std::string file = folder.mirror + "/disk.vmdk";
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string head(1u << 20, '\0');
    EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    freeze ? sshd.freeze() : sshd.stop();
    // The rest, read in a thread so that a hang fails the case instead of stalling it.
    auto rest = std::async(std::launch::async, [fd, &data] {
      std::string buffer(1u << 20, '\0');
      for (std::size_t at = 1u << 20; at < data.size(); at += buffer.size()) {
        if (::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) < 0) return errno;
      }
      return 0;
    });
    ASSERT_EQ(rest.wait_for(std::chrono::seconds(180)), std::future_status::ready)
        << "a read still waits";
    EXPECT_EQ(rest.get(), EIO);
    EXPECT_EQ(mirror.linkLost(), freeze);
    ::close(fd);
    mirror.stop();
    expectNothingLeft(folder.mirror);
  }
}

// The tool killed (SIGKILL, no stop()) while the link is silent and a read waits on it:
// nbdkit would wait for that read whatever SIGTERM it gets, and keep the daemon and its
// mounts alive; nothing of the mirror may outlive the tool.
TEST(SourceMirrorRemote, ToolKilledWhileTheLinkIsSilentLeavesNothingRunning) {
  SshdFixture sshd;
  RemoteFolder folder(sshd);
  const std::string data = randomBytes(8u << 20, 10);
  const MirrorExport item =
      remoteFile("disk.vmdk", sshd.location(folder.put("disk.vmdk", data)), data.size());
  const std::string file = folder.mirror + "/disk.vmdk";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Forked while this process has one thread: the child may use everything.
  const pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    ::close(ready[0]);
    FuseSourceMirror mirror;
    mirror.start(folder.mirror, {item});
    (void)::write(ready[1], "r", 1);
    std::string buffer(1u << 20, '\0');
    const int fd = ::open(file.c_str(), O_RDONLY);
    for (;;) (void)::pread(fd, buffer.data(), buffer.size(), 0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const std::vector<pid_t> mirrorProcesses = descendantsOf(tool);
  EXPECT_GE(mirrorProcesses.size(), 2u);
  // The folder of its sockets and logs stays after a SIGKILL: found in nbdkit's arguments
  // ("-U <folder>/nbd0.sock") to be removed at the end.
  std::string workDir;
  for (pid_t pid : mirrorProcesses) {
    const std::string argv = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    const std::size_t at = argv.find("/tmp/tarvolin-v2v-mirror-");
    if (at != std::string::npos) workDir = dirName(argv.substr(at, argv.find('\0', at) - at));
  }
  EXPECT_FALSE(workDir.empty());
  sshd.freeze();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto alive = [&mirrorProcesses] {
    std::vector<pid_t> left;
    for (pid_t pid : mirrorProcesses) {
      if (::kill(pid, 0) == 0) left.push_back(pid);
    }
    return left;
  };
  while ((!alive().empty() || !mountsUnder(folder.mirror).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(alive().empty()) << alive().size() << " processes of the mirror still run";
  EXPECT_TRUE(mountsUnder(folder.mirror).empty());
  if (!workDir.empty()) std::filesystem::remove_all(workDir);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
