/*
 * Tests the VMDK to qcow2 conversion against the real qemu-img. A raw disk with known content is
 * turned into a VMDK, the converter makes a qcow2 from that, and the result is compared with the
 * raw disk, so the check does not depend on reading the VMDK again. Other tests cover progress
 * output, sources that are broken or missing, paths full of shell characters, and a PATH without
 * the tool.
 */
#include "host/disk_converter.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace test {
namespace {

// An 8 MiB raw disk with random data at both ends and a hole in between, so
// that a converter that drops or shifts data is caught by qemu-img compare.
std::string makeRawDisk(const TempDir& dir) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(20240607);
  std::string data(8 << 20, '\0');
  // Random bytes fill 0 to 3 MiB and 6 to 8 MiB; the 3 MiB between them stay zero.
  for (std::size_t i = 0; i < (3u << 20); ++i) data[i] = static_cast<char>(rng());
  for (std::size_t i = 6u << 20; i < data.size(); ++i) data[i] = static_cast<char>(rng());
  const std::string raw = dir.file("disk.raw");
  writeFile(raw, data);
  return raw;
}

std::string makeVmdk(const std::string& raw, const std::string& vmdk, const std::string& subformat) {
  CommandResult r =
      run({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=" + subformat, raw, vmdk});
  // The function returns a value, so a fatal assertion cannot be used here. After a failure the
  // path is still returned and the caller carries on.
  EXPECT_TRUE(r.ok()) << r.stderrText;
  return vmdk;
}

// Compares what a guest would read, not the bytes of the files. The tool exits with 0 only for
// equal content, so an error while comparing also counts as different.
bool sameContent(const std::string& raw, const std::string& qcow2) {
  return run({"qemu-img", "compare", "-q", "-f", "raw", "-F", "qcow2", raw, qcow2}).ok();
}

// No format is passed to the tool, so it detects it from the file itself. The search text must
// match the spacing of its JSON output.
bool isQcow2(const std::string& path) {
  return run({"qemu-img", "info", "--output=json", path}).stdoutText.find(
             "\"format\": \"qcow2\"") != std::string::npos;
}

class VmdkSubformat : public ::testing::TestWithParam<const char*> {};

TEST_P(VmdkSubformat, ConvertsToAnIdenticalQcow2) {
  TempDir dir;
  const std::string raw = makeRawDisk(dir);
  // For the flat and split subformats this file is a small descriptor that refers to extent files
  // beside it, so the source must be converted in the directory where it was made.
  const std::string vmdk = makeVmdk(raw, dir.file("disk.vmdk"), GetParam());
  const std::string qcow2 = dir.file("disk.qcow2");
  CommandResult r = QemuImgDiskConverter().convert(vmdk, qcow2, nullptr);
  ASSERT_TRUE(r.ok()) << r.exitCode << ": " << r.stderrText;
  EXPECT_TRUE(isQcow2(qcow2));
  EXPECT_TRUE(sameContent(raw, qcow2));
}

INSTANTIATE_TEST_SUITE_P(QemuImgConverter, VmdkSubformat,
                         ::testing::Values("monolithicSparse", "monolithicFlat",
                                           "twoGbMaxExtentSparse", "streamOptimized"));

TEST(QemuImgConverter, ReportsProgressTokensThroughTheObserver) {
  TempDir dir;
  const std::string raw = makeRawDisk(dir);
  const std::string vmdk = makeVmdk(raw, dir.file("disk.vmdk"), "monolithicSparse");
  RecordingObserver observer;
  CommandResult r = QemuImgDiskConverter().convert(vmdk, dir.file("disk.qcow2"), &observer);
  ASSERT_TRUE(r.ok()) << r.stderrText;
  EXPECT_EQ(observer.finishes, 1);
  // Holds when the observer is given all output of the run, with nothing lost or passed twice.
  EXPECT_EQ(observer.output, r.stdoutText + r.stderrText);
  // Tokens look like "(37.52/100%)".
  std::vector<std::string> values;
  const std::string& out = observer.output;
  // Each hit is the slash of a token. In "(37.52/100%)" the slash is at 6 and the bracket at 0, so
  // 5 characters from position 1 are taken: "37.52".
  for (std::size_t end = out.find("/100%)"); end != std::string::npos;
       end = out.find("/100%)", end + 1)) {
    std::size_t open = out.rfind('(', end);
    if (open != std::string::npos) values.push_back(out.substr(open + 1, end - open - 1));
  }
  // Must be fatal, as front() and back() need a non-empty vector.
  ASSERT_GE(values.size(), 2u) << observer.output;
  EXPECT_EQ(values.front(), "0.00");
  EXPECT_EQ(values.back(), "100.00");
}

TEST(QemuImgConverter, RejectedSourceComesBackAsAFailedResult) {
  TempDir dir;
  struct Bad {
    const char* label;
    std::string content;
  };
  std::string truncated = readFile(makeVmdk(makeRawDisk(dir), dir.file("good.vmdk"), "monolithicSparse"));
  // Leaves the first sector, which holds the sparse header, and cuts off the tables and data it
  // points to.
  truncated.resize(512);
  const Bad cases[] = {{"not a VMDK", "garbage\n"}, {"truncated sparse VMDK", truncated}, {"empty", ""}};
  for (const Bad& c : cases) {
    const std::string src = dir.file("bad.vmdk");
    writeFile(src, c.content);
    CommandResult r = QemuImgDiskConverter().convert(src, dir.file("out.qcow2"), nullptr);
    EXPECT_FALSE(r.ok()) << c.label;
    // 127 stands for a tool that could not be started, so another code shows that qemu-img ran and
    // refused the source.
    EXPECT_NE(r.exitCode, 127) << c.label;
    EXPECT_NE(r.stderrText.find("Could not open '" + src + "'"), std::string::npos)
        << c.label << ": " << r.stderrText;
  }
}

TEST(QemuImgConverter, MissingSourceNamesItInTheMessage) {
  TempDir dir;
  CommandResult r = QemuImgDiskConverter().convert(dir.file("none.vmdk"), dir.file("o.qcow2"), nullptr);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.stderrText.find(dir.file("none.vmdk")), std::string::npos) << r.stderrText;
  // A failed open of the source must not leave an empty target behind.
  EXPECT_FALSE(fileExists(dir.file("o.qcow2")));
}

TEST(QemuImgConverter, PathsWithShellCharactersArriveUnchanged) {
  TempDir dir;
  const std::string raw = makeRawDisk(dir);
  // If any part of the path reached a shell, one of the touch commands could leave a file behind.
  const std::string odd = dir.file("a b;$(touch pwned)'\"`touch pwned2`|&*?");
  ASSERT_TRUE(std::filesystem::create_directory(odd));
  const std::string vmdk = makeVmdk(raw, odd + "/-src $HOME.vmdk", "monolithicSparse");
  const std::string qcow2 = odd + "/dst \\n;rm -rf x.qcow2";
  // A touch started by a shell would write to the working directory, so that is searched too.
  const std::string cwd = std::filesystem::current_path().string();

  CommandResult r = QemuImgDiskConverter().convert(vmdk, qcow2, nullptr);
  ASSERT_TRUE(r.ok()) << r.stderrText;
  EXPECT_TRUE(sameContent(raw, qcow2));
  for (const std::string& where : {dir.path(), odd, cwd}) {
    EXPECT_FALSE(fileExists(where + "/pwned")) << where;
    EXPECT_FALSE(fileExists(where + "/pwned2")) << where;
  }
}

TEST(QemuImgConverter, MissingToolGives127) {
  TempDir emptyDir;
  PathOverride path(emptyDir.path());
  RecordingObserver observer;
  CommandResult r = QemuImgDiskConverter().convert("/nonexistent.vmdk", "/nonexistent.qcow2", &observer);
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_EQ(r.stderrText, "");
  // The observer is told about the end of the run even though no process could be executed.
  EXPECT_EQ(observer.finishes, 1);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
