// The --report document of whole runs over the fakes (every way a run ends), and SIGTERM,
// which rolls a run back and ends it as interrupted.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
using nlohmann::json;

const char kMac[] = "00:50:56:3a:00:07";
const std::string kImageBytes = "QFI\xfb partial or whole image";

class ReportRunTest : public PipelineTest {
 public:
  void SetUp() override {
    PipelineTest::SetUp();
    opts_.reportPath = root_.file("report.json");
    setVmx("ethernet0.generatedAddress", kMac);
    writeFile(diskPath(0),
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW 8192 FLAT \"disk0-flat.vmdk\" 0\n");
    // Step 2 wants the extent the descriptor lists, as large as it says.
    writeFile(src_ + "/disk0-flat.vmdk", "");
    std::filesystem::resize_file(src_ + "/disk0-flat.vmdk", 8192 * 512);
  }
  json report() const {
    const std::string text = readFile(opts_.reportPath);
    return json::parse(text.empty() ? "null" : text);
  }
  std::string image() const { return out_ + "/" + vmName_ + ".qcow2"; }
};

struct EndCase {
  const char* name;
  std::function<void(ReportRunTest&)> setup;
  int code;
  const char* result;
  json stage;
  json reason;
  bool domain;            // the report names the defined domain
  bool imageStays;        // the converted image is there after the run
  json bytesWritten;      // of the one disk
  const char* blocker;    // start of the first blocker; "" when none
  const char* warning;    // start of a warning the run logged; "" when none
  const char* error;      // start of an error the run logged; "" when none
};

class ReportEndTest : public ReportRunTest, public ::testing::WithParamInterface<EndCase> {};

bool anyStartsWith(const json& list, const std::string& prefix) {
  for (const json& item : list) {
    if (item.get<std::string>().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_P(ReportEndTest, OneDocumentWithTheRecordsValues) {
  const EndCase& c = GetParam();
  if (c.setup) c.setup(*this);
  const Outcome o = runInChild();
  EXPECT_EQ(o.code, c.code) << o.rawErr;
  const json r = report();
  ASSERT_TRUE(r.is_object()) << readFile(opts_.reportPath);
  EXPECT_EQ(r["schema_version"], 2);
  EXPECT_EQ(r["tool_version"], "0.2.2");
  EXPECT_EQ(r["vm"], vmName_);
  EXPECT_EQ(r["source_folder"], src_);
  EXPECT_EQ(r["mode"], opts_.dryRun ? "dry_run" : "full");
  EXPECT_EQ(r["result"], c.result);
  EXPECT_EQ(r["stage"], c.stage);
  EXPECT_EQ(r["reason"], c.reason);
  EXPECT_EQ(r["exit_code"], c.code);
  EXPECT_EQ(r["firmware"], "bios");
  // The record says the same.
  const std::string rec = record();
  EXPECT_NE(rec.find(" result=" + std::string(c.result)), std::string::npos) << rec;
  if (c.stage.is_string()) {
    EXPECT_NE(rec.find(" stage=" + c.stage.get<std::string>() + " "), std::string::npos) << rec;
  }
  EXPECT_EQ(r["domain"], c.domain ? json(vmName_) : json(nullptr));
  EXPECT_EQ(fileExists(image()), c.imageStays);
  ASSERT_EQ(r["disks"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["disks"][0]["source"], diskPath(0));
  EXPECT_EQ(r["disks"][0]["target"], image());
  EXPECT_EQ(r["disks"][0]["device"], "sda");
  EXPECT_EQ(r["disks"][0]["virtual_size"], 8192 * 512);
  EXPECT_EQ(r["disks"][0]["bytes_written"], c.bytesWritten);
  EXPECT_EQ(r["nics"], json::parse(R"([{"mac": "00:50:56:3a:00:07", "model": "e1000",
                                        "connection": "network:default"}])"));
  EXPECT_EQ(r["run_log"], runLog());
  EXPECT_EQ(r["blockers"].empty(), std::string(c.blocker).empty()) << r["blockers"];
  if (*c.blocker) {
    EXPECT_TRUE(anyStartsWith(r["blockers"], c.blocker)) << r["blockers"];
  }
  if (*c.warning) {
    EXPECT_TRUE(anyStartsWith(r["warnings"], c.warning)) << r["warnings"];
  }
  if (*c.error) {
    EXPECT_TRUE(anyStartsWith(r["errors"], c.error)) << r["errors"];
  }
  EXPECT_EQ(r["errors"].size(), static_cast<std::size_t>(countPrefix(o.err, "ERROR: ")));
  EXPECT_EQ(r["warnings"].size(), static_cast<std::size_t>(countPrefix(o.err, "WARN:  ")));
}

void raiseAt(ReportRunTest& t, const std::string& at, int signo) {
  t.world_.onCall = [at, signo](const std::string& call) {
    if (call.rfind(at, 0) == 0) std::raise(signo);
  };
}

const json kNull = nullptr;
const json kWritten = kImageBytes.size();
const EndCase kEndCases[] = {
    {"Success", {}, 0, "success", kNull, kNull, true, true, kWritten, "", "", ""},
    {"DryRun", [](ReportRunTest& t) { t.opts_.dryRun = true; }, 0, "dry_run", kNull, kNull, false,
     false, 0, "", "", ""},
    {"DryRunWithBlockers",
     [](ReportRunTest& t) {
       t.opts_.dryRun = true;
       t.world_.domains = {{"tarvolin-test-owner", "<mac address='00:50:56:3a:00:07'/>"}};
     },
     1, "dry_run_failed", kNull, kNull, false, false, 0, "Source NIC MAC 00:50:56:3a:00:07", "",
     ""},
    {"BlockerOfARealRun",
     [](ReportRunTest& t) {
       t.world_.domains = {{"tarvolin-test-owner", "<mac address='00:50:56:3a:00:07'/>"}};
     },
     1, "failure", "disk_convert", kNull, false, false, 0, "Source NIC MAC 00:50:56:3a:00:07", "",
     "Source NIC MAC 00:50:56:3a:00:07"},
    {"FailedDefinitionRollsBack",
     [](ReportRunTest& t) { t.world_.defineError = "bad XML"; }, 1, "failure", "vm_create", kNull,
     false, false, kWritten, "", "Rolling back: deleting ", "virsh define failed:"},
    {"FailedConversion",
     [](ReportRunTest& t) { t.world_.convertScripts = {{1, "", "qemu-img: broken", true}}; }, 1,
     "failure", "disk_convert", kNull, false, false, kWritten, "", "Rolling back: deleting ",
     "qemu-img conversion failed for "},
    // SIGTERM: the run ends at the next checkpoint, as interrupted, and rolls back.
    {"SigtermDuringConversion", [](ReportRunTest& t) { raiseAt(t, "convert", SIGTERM); }, 143,
     "interrupted", kNull, "SIGTERM", false, false, kWritten, "", "Rolling back: deleting ", ""},
    {"SigtermDuringDefinition", [](ReportRunTest& t) { raiseAt(t, "defineDomain", SIGTERM); }, 143,
     "interrupted", kNull, "SIGTERM", false, false, kWritten, "", "Rolling back: undefining VM ",
     ""},
    // SIGTERM to the process group kills qemu-img too: the step fails, and the run is still
    // one ended by the signal.
    {"SigtermMakesTheStepFail",
     [](ReportRunTest& t) {
       raiseAt(t, "convert", SIGTERM);
       t.world_.convertScripts = {{143, "", "qemu-img: terminated", true}};
     },
     143, "interrupted", kNull, "SIGTERM", false, false, kWritten, "", "Rolling back: deleting ",
     "qemu-img conversion failed for "},
    // An undefine that fails leaves the domain defined: the report names it.
    {"FailedUndefineLeavesTheDomain",
     [](ReportRunTest& t) {
       raiseAt(t, "defineDomain", SIGTERM);
       t.world_.undefineFails = true;
     },
     143, "interrupted", kNull, "SIGTERM", true, false, kWritten, "", "Could not undefine VM ", ""},
    // Other signals keep what the run made, as before.
    {"SigintKeepsTheImage", [](ReportRunTest& t) { raiseAt(t, "convert", SIGINT); }, 130,
     "interrupted", kNull, "SIGINT (Ctrl-C)", false, true, kWritten, "", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReportEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportRunTest, SigtermDuringDefinitionUndefinesTheDomain) {
  raiseAt(*this, "defineDomain", SIGTERM);
  const Outcome o = runInChild();
  EXPECT_EQ(o.code, 143);
  EXPECT_TRUE(contains(o.err, "WARN:  Rolling back: undefining VM '" + vmName_ + "'."));
  EXPECT_TRUE(contains(o.out, "Partial conversion rolled back; no Tarvolin VM left behind."));
  const std::string rec = record();
  EXPECT_NE(rec.find(" result=interrupted "), std::string::npos) << rec;
  EXPECT_EQ(rec.substr(rec.size() - 16), "reason=\"SIGTERM\"") << rec;
}

// A run that stops before it knows anything still reports, with what it knows.
TEST_F(ReportRunTest, RunStoppedInValidationReportsWhatItKnows) {
  opts_.path = root_.file("no-such-vm");
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  const json r = report();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["vm"], "no-such-vm");
  EXPECT_EQ(r["source_folder"], opts_.path);
  EXPECT_EQ(r["result"], "failure");
  EXPECT_EQ(r["stage"], "validation");
  EXPECT_TRUE(r["firmware"].is_null());
  EXPECT_TRUE(r["domain"].is_null());
  EXPECT_EQ(r["disks"], json::array());
  EXPECT_EQ(r["nics"], json::array());
  EXPECT_EQ(r["errors"].size(), static_cast<std::size_t>(countPrefix(o.err, "ERROR: ")));
  EXPECT_FALSE(r["errors"].empty());
  if (r["run_log"].is_string()) {
    // Named after the folder, so the fixture does not know it.
    EXPECT_TRUE(fileExists(r["run_log"].get<std::string>()));
    std::remove(r["run_log"].get<std::string>().c_str());
  }
}

// A report that cannot be written costs a warning and nothing else.
TEST_F(ReportRunTest, UnwritableReportIsAWarning) {
  opts_.reportPath = root_.file("missing/report.json");
  const Outcome o = run();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, std::vector<std::string>{"WARN:  Could not write the run report " +
                                            opts_.reportPath + ": cannot create a file in " +
                                            root_.file("missing") + ": No such file or directory"});
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), "Full log: " + runLog());
  // The warning is in the run log too, under its final name.
  EXPECT_NE(readFile(runLog()).find("WARN:  Could not write the run report "), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
