#include "host/source_mirror.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {
namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// The mirror's daemons among this process's live children (the sshd fixture is one too).
std::vector<std::string> mirrorChildren() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    const std::string name = stat.substr(open + 1, close - open - 1);
    if (ppid == ::getpid() && state != "Z" && (name == "nbdkit" || startsWith(name, "qemu-storage"))) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

// The lines of /proc/self/mountinfo that name `dir` (escaped as the kernel writes it).
std::vector<std::string> mountsUnder(const std::string& dir) {
  std::string escaped;
  for (char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::vector<std::string> found;
  std::istringstream lines(readFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(escaped) != std::string::npos) found.push_back(line);
  }
  return found;
}

// What start and stop leave behind: every file of the mirror folder, every mount under
// it and every child still running.
void expectNothingLeft(const std::string& dir) {
  EXPECT_TRUE(mountsUnder(dir).empty()) << mountsUnder(dir).front();
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_TRUE(mirrorChildren().empty()) << joinComma(mirrorChildren());
}

MirrorExport slice(const std::string& name, const std::string& file, std::uint64_t offset,
                   std::uint64_t size) {
  MirrorExport item;
  item.localName = name;
  item.localFile = file;
  item.offset = offset;
  item.size = size;
  return item;
}

struct SliceCase {
  const char* name;
  std::uint64_t offset;
  std::uint64_t size;
};

TEST(SourceMirrorSlice, ServesEachRangeByteForByteReadOnlyAndLeavesNothing) {
  TempDir root;
  const std::string archive = root.file("app 01.ova");
  const std::string data = randomBytes((3u << 20) + 1234, 27);
  writeFile(archive, data);
  const std::string dir = root.file("mirror folder");
  std::filesystem::create_directory(dir);
  // Offsets of a tar's members and an odd one; whole sectors, as disk files have them.
  const std::vector<SliceCase> cases = {
      {"disk 1-flat.vmdk", 512, 1u << 20},
      {"odd.vmdk", (1u << 20) + 1535, 65536 + 512},
      {"whole.vmdk", 0, data.size() - 1234},
      {"last sector", data.size() - 512, 512},
  };
  std::vector<MirrorExport> exports;
  for (const SliceCase& c : cases) exports.push_back(slice(c.name, archive, c.offset, c.size));
  {
    FuseSourceMirror mirror;
    mirror.start(dir, exports);
    for (const SliceCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = dir + "/" + c.name;
      EXPECT_EQ(std::filesystem::file_size(path), c.size);
      EXPECT_TRUE(readFile(path) == data.substr(c.offset, c.size));
      // Root passes the mode bits, so the write itself must fail.
      const int fd = ::open(path.c_str(), O_RDWR);
      if (fd >= 0) {
        EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);
        ::close(fd);
      }
    }
    EXPECT_EQ(readFile(archive), data);
    mirror.stop();
    expectNothingLeft(dir);
    mirror.stop();  // idempotent
  }
  // The destructor stops a mirror that was never stopped.
  {
    FuseSourceMirror mirror;
    mirror.start(dir, exports);
    EXPECT_FALSE(mountsUnder(dir).empty());
  }
  expectNothingLeft(dir);
}

// qemu-img reads each VMDK layout through the mirror as from the files themselves: a
// descriptor copied beside mirrored extents, or a one-file sparse disk mirrored whole,
// each from inside a larger file as an OVA holds them.
TEST(SourceMirrorSlice, QemuImgReadsVmdkLayoutsThroughTheMirror) {
  struct Layout {
    const char* subformat;
    bool descriptorIsExtent;  // one file: the disk itself is mirrored
    const char* size;
    const char* secondWrite;  // across the first 2 GiB extent's end where there is one
  };
  for (const Layout& layout : {Layout{"monolithicFlat", false, "64M", "write -P 0x5a 62M 2M"},
                               Layout{"monolithicSparse", true, "3G", "write -P 0x5a 2047M 2M"},
                               Layout{"twoGbMaxExtentSparse", false, "3G",
                                      "write -P 0x5a 2047M 2M"}}) {
    SCOPED_TRACE(layout.subformat);
    TempDir root;
    const std::string source = root.file("source disk");
    std::filesystem::create_directory(source);
    const std::string vmdk = source + "/my disk.vmdk";
    ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "vmdk", "-o",
                     std::string("subformat=") + layout.subformat, vmdk, layout.size})
                    .ok());
    ASSERT_TRUE(run({"qemu-io", "-f", "vmdk", "-c", "write -P 0xa5 1M 3M", "-c",
                     layout.secondWrite, vmdk})
                    .ok());
    // Every file the layout has, packed one after another into one archive.
    const std::string archive = root.file("packed.ova");
    std::string packed = randomBytes(1536, 1);
    const std::string dir = root.file("mirror");
    std::filesystem::create_directory(dir);
    std::vector<MirrorExport> exports;
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
      const std::string name = entry.path().filename().string();
      const std::string content = readFile(entry.path().string());
      if (entry.path().string() == vmdk && !layout.descriptorIsExtent) {
        writeFile(dir + "/" + name, content);
        continue;
      }
      exports.push_back(slice(name, archive, packed.size(), content.size()));
      packed += content + std::string(512 - content.size() % 512, '\0');
    }
    writeFile(archive, packed);
    FuseSourceMirror mirror;
    mirror.start(dir, exports);
    const CommandResult info = run({"qemu-img", "info", "-f", "vmdk", dir + "/my disk.vmdk"});
    EXPECT_TRUE(info.ok()) << info.stderrText;
    EXPECT_NE(info.stdoutText.find("file format: vmdk"), std::string::npos) << info.stdoutText;
    const CommandResult same =
        run({"qemu-img", "compare", "-f", "vmdk", "-F", "vmdk", vmdk, dir + "/my disk.vmdk"});
    EXPECT_TRUE(same.ok()) << same.stdoutText << same.stderrText;
    mirror.stop();
    EXPECT_TRUE(mountsUnder(dir).empty());
  }
}

struct FailingStart {
  const char* what;
  std::vector<MirrorExport> exports;
  const char* path;  // PATH for the case; nullptr: the test's own
  std::vector<std::string> textHas;
};

// A start that fails throws the operator's text and leaves nothing mounted or running,
// and no mount point behind; the exports it could serve are undone too.
TEST(SourceMirrorSlice, FailedStartSaysWhyAndLeavesNothing) {
  TempDir root;
  const std::string file = root.file("the archive.ova");
  writeFile(file, randomBytes(1u << 20, 3));
  TempDir emptyPath;
  const std::vector<FailingStart> cases = {
      {"a slice past the end of its file",
       {slice("fine.vmdk", file, 0, 4096), slice("past.vmdk", file, 4096, 1u << 20)},
       nullptr,
       {"qemu-storage-daemon could not serve the source's disks: ",
        "The sum of offset (4096) and size (1048576)"}},
      {"a size that is not whole sectors",
       {slice("odd.vmdk", file, 0, 1000)},
       nullptr,
       {"cannot serve the file odd.vmdk in place: its size (1000 bytes) is not a multiple of "
        "512 bytes"}},
      {"a file that is not there",
       {slice("gone.vmdk", root.file("no such.ova"), 0, 4096)},
       nullptr,
       {"qemu-storage-daemon could not serve the source's disks: ", "no such.ova",
        "No such file or directory"}},
      {"qemu-storage-daemon missing",
       {slice("fine.vmdk", file, 0, 4096)},
       "",
       {"qemu-storage-daemon is not installed (Debian package qemu-system-common)"}},
      {"a name that is a path", {slice("sub/x.vmdk", file, 0, 4096)}, nullptr,
       {"cannot mirror a file named 'sub/x.vmdk': not a plain file name"}},
  };
  for (const FailingStart& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = root.file("mirror");
    std::filesystem::create_directory(dir);
    std::optional<PathOverride> path;
    if (c.path != nullptr) path.emplace(emptyPath.path() + std::string(c.path));
    FuseSourceMirror mirror;
    try {
      mirror.start(dir, c.exports);
      ADD_FAILURE() << "start did not fail";
    } catch (const V2vError& e) {
      EXPECT_TRUE(e.stage().empty());
      for (const std::string& part : c.textHas) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      }
    }
    expectNothingLeft(dir);
    std::filesystem::remove(dir);
  }
}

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
    std::string path = folder.datastore + "/" + (*c.fileName != '\0' ? c.fileName : "no such-flat.vmdk");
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
                 {remoteFile("disk.vmdk", sshd.location(folder.put("disk.vmdk", data)), data.size())});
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

}  // namespace
}  // namespace test
}  // namespace tarvolin
