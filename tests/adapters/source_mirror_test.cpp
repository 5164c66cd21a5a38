// The source mirror over byte ranges of local files, against the real qemu-storage-daemon.
#include "host/source_mirror.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "source_mirror_support.hpp"
#include "support/test_support.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {
namespace {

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

}  // namespace
}  // namespace test
}  // namespace tarvolin
