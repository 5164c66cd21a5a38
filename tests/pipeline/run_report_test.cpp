// The run report's JSON and its atomic write, on their own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "report/run_report.hpp"
#include "util/v2v_error.hpp"
#include "tarvolin/config.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A failed run that holds values for the report's null cases as well as its plain ones: the record
// has an empty reason, the second disk no known size, the second NIC no MAC.
RunReport failedRun() {
  RunReport r;
  r.tool = "tarvolin-v2v";
  r.toolVersion = config::kVersion;
  // By position: VM, result, stage, reason, exit code and duration in seconds. The empty reason
  // must come out as null, not as "".
  r.record = {"web01", "failure", "vm_create", "", 1, 42};
  r.sourceFolder = "/mnt/vmware/web01";
  r.blockers = {"first\nsecond line"};
  r.warnings = {"Rolling back: deleting /out/web01.qcow2"};
  r.errors = {"virsh define failed:", "bad XML"};
  r.firmware = "efi";
  // A size of 1 GiB, and below it a disk of unknown size: std::nullopt becomes null, while its 0
  // bytes written stays the number 0.
  r.disks = {{"/src/a.vmdk", "/out/web01-sda.qcow2", "sda", 1073741824ULL, 4096},
             {"/src/b.vmdk", "/out/web01-sdb.qcow2", "sdb", std::nullopt, 0}};
  r.nics = {{"e1000", "00:50:56:01:02:03", "network:default"}, {"virtio", "", "bridge:br0"}};
  r.runLog = "/var/log/tarvolin/v2v/web01-2025-03-07_14-05-09.log";
  return r;
}

TEST(RunReportJsonTest, HoldsEveryFieldInOrder) {
  const std::string text = runReportJson(failedRun());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const json doc = json::parse(text);
  const json want = json::parse(R"({
    "schema_version": 2, "tool": "tarvolin-v2v", "vm": "web01",
    "source_folder": "/mnt/vmware/web01", "mode": "full", "result": "failure",
    "stage": "vm_create", "reason": null, "exit_code": 1, "duration_seconds": 42,
    "blockers": ["first\nsecond line"], "warnings": ["Rolling back: deleting /out/web01.qcow2"],
    "errors": ["virsh define failed:", "bad XML"], "firmware": "efi",
    "disks": [{"source": "/src/a.vmdk", "target": "/out/web01-sda.qcow2", "device": "sda",
               "virtual_size": 1073741824, "bytes_written": 4096},
              {"source": "/src/b.vmdk", "target": "/out/web01-sdb.qcow2", "device": "sdb",
               "virtual_size": null, "bytes_written": 0}],
    "nics": [{"mac": "00:50:56:01:02:03", "model": "e1000", "connection": "network:default"},
             {"mac": null, "model": "virtio", "connection": "bridge:br0"}],
    "run_log": "/var/log/tarvolin/v2v/web01-2025-03-07_14-05-09.log", "domain": null,
    "guest": null})");
  // The version is merged in from the constant, so the literal above need not change with it.
  json wantWithVersion = want;
  wantWithVersion["tool_version"] = config::kVersion;
  // json objects compare by key, whatever order the text had, so this cannot catch fields in the
  // wrong order. The searches in the raw text below do that for a few pairs.
  EXPECT_EQ(doc, wantWithVersion) << text;
  // The manual lists the fields in the document's order.
  EXPECT_LT(text.find("\"schema_version\""), text.find("\"tool\""));
  EXPECT_LT(text.find("\"exit_code\""), text.find("\"disks\""));
  EXPECT_LT(text.find("\"run_log\""), text.find("\"domain\""));
}

// A run interrupted before it learned anything: text fields that are empty must read as null, but
// lists must stay lists.
TEST(RunReportJsonTest, EmptyRunHasNullsAndEmptyLists) {
  RunReport r;
  r.record = {"<unknown>", "interrupted", "", "SIGTERM", 143, 0};
  r.dryRun = true;
  const json doc = json::parse(runReportJson(r));
  EXPECT_EQ(doc["mode"], "dry_run");
  EXPECT_EQ(doc["reason"], "SIGTERM");
  for (const char* key : {"stage", "firmware", "run_log", "domain"}) {
    EXPECT_TRUE(doc[key].is_null()) << key;
  }
  // Comparing with json::array() matters: a null or absent list would not equal it, and a reader
  // that loops over the lists would have to handle both.
  for (const char* key : {"blockers", "warnings", "errors", "disks", "nics"}) {
    EXPECT_EQ(doc[key], json::array()) << key;
  }
}

// A folder name from a VMware datastore may be in any encoding: the document stays JSON.
TEST(RunReportJsonTest, BytesThatAreNotUtf8AreReplaced) {
  RunReport r;
  // In UTF-8 the byte e9 opens a sequence of three, and 01 cannot continue it. So e9 alone becomes
  // U+FFFD (ef bf bd), and 01, a valid character of its own, must survive.
  r.sourceFolder = std::string("/mnt/caf\xe9") + "\x01";
  const json doc = json::parse(runReportJson(r));
  EXPECT_EQ(doc["source_folder"], "/mnt/caf\xef\xbf\xbd\x01");
}

TEST(WriteFileAtomicallyTest, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("r.json");
  writeFile(path, "old");
  EXPECT_NO_THROW(writeFileAtomically(path, "new\n"));
  EXPECT_EQ(readFile(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode is checked on the file that replaced the old one: its owner may write it, everyone
  // else may read it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int entries = 0;
  // A temporary file left next to the report would make this count 2.
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

// A link at the report's path is replaced, never written through.
TEST(WriteFileAtomicallyTest, LinkIsReplacedNotFollowed) {
  TempDir dir;
  const std::string victim = dir.file("victim");
  writeFile(victim, "keep");
  fs::create_symlink(victim, dir.file("r.json"));
  EXPECT_NO_THROW(writeFileAtomically(dir.file("r.json"), "{}\n"));
  // Writing through the link would have put "{}" in here.
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.file("r.json")));
  EXPECT_EQ(readFile(dir.file("r.json")), "{}\n");
}

TEST(WriteFileAtomicallyTest, MissingFolderIsReported) {
  TempDir dir;
  try {
    writeFileAtomically(dir.file("none/r.json"), "{}\n");
    // Reached only when nothing was thrown. The try block is used because both the message and the
    // stage of the error are checked.
    ADD_FAILURE() << "written";
  } catch (const V2vError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot create a file in " + dir.file("none") + ": No such file or directory");
    EXPECT_EQ(e.stage(), "") << "a callee's error";
  }
  // The missing folder must not be created on the way to the error.
  EXPECT_FALSE(fileExists(dir.file("none")));
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
