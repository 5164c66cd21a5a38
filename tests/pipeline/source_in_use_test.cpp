// A VM folder whose VM runs or is suspended: a blocker in a dry run, a refusal before any
// conversion in a real run, and the folder left exactly as it was.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "pipeline_fixture.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

struct InUseCase {
  const char* name;
  std::function<void(PipelineTest&)> setup;
  // The first line of the blocker; "" when the VM counts as shut down.
  const char* firstLine;
};

void PrintTo(const InUseCase& c, std::ostream* os) { *os << c.name; }

// Every entry of the folder, with the bytes of each file: what "unchanged" compares.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    std::string bytes = "<dir>";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream whole;
      whole << in.rdbuf();
      bytes = whole.str();
    }
    files[fs::relative(entry.path(), folder).string()] = bytes;
  }
  return files;
}

const InUseCase kCases[] = {
    {"WorkstationVmxLock", [](PipelineTest& t) { fs::create_directory(t.src_ + "/" + t.vmName_ + ".vmx.lck"); },
     "The source VM is running, or VMware still holds its files open: @ has the lock(s) %.vmx.lck."},
    {"WorkstationDiskLock",
     [](PipelineTest& t) {
       fs::create_directory(t.src_ + "/disk0.vmdk.lck");
       writeFile(t.src_ + "/disk0.vmdk.lck/M12345.lck", "");
     },
     "The source VM is running, or VMware still holds its files open: @ has the lock(s) disk0.vmdk.lck."},
    {"EsxiNfsLock", [](PipelineTest& t) { writeFile(t.src_ + "/.lck-8a1c000000000000", ""); },
     "The source VM is running, or VMware still holds its files open: @ has the lock(s) .lck-8a1c000000000000."},
    {"Suspended",
     [](PipelineTest& t) {
       t.setVmx("checkpoint.vmState", t.vmName_ + "-5c1e.vmss");
       writeFile(t.src_ + "/" + t.vmName_ + "-5c1e.vmss", "memory");
     },
     "The source VM is suspended: checkpoint.vmState names %-5c1e.vmss, which @ holds."},
    // Resumed VMs keep the key with an empty value; a stale .vmss alone is no suspension.
    {"ResumedWithStaleState",
     [](PipelineTest& t) {
       t.setVmx("checkpoint.vmState", "");
       writeFile(t.src_ + "/" + t.vmName_ + "-old.vmss", "memory");
     },
     ""},
    {"StateNamedButGone", [](PipelineTest& t) { t.setVmx("checkpoint.vmState", "gone.vmss"); }, ""},
    // A lock-named file is no Workstation lock folder.
    {"LockNamedFile", [](PipelineTest& t) { writeFile(t.src_ + "/notes.lck", ""); }, ""},
};

class SourceInUseTest : public PipelineTest,
                        public ::testing::WithParamInterface<std::tuple<InUseCase, bool>> {};

TEST_P(SourceInUseTest, RefusedBeforeAnyConversionAndTheFolderIsUnchanged) {
  const InUseCase& c = std::get<0>(GetParam());
  opts_.dryRun = std::get<1>(GetParam());
  c.setup(*this);
  writeVmx();
  autoVmx_ = false;
  const std::map<std::string, std::string> before = snapshot(src_);
  const Outcome o = run();
  EXPECT_EQ(snapshot(src_), before);
  std::string line = c.firstLine;
  if (line.empty()) {
    EXPECT_EQ(o.rawOut.find("The source VM is"), std::string::npos) << o.rawOut;
    EXPECT_EQ(o.rawErr.find("The source VM is"), std::string::npos) << o.rawErr;
    EXPECT_EQ(o.code, 0) << o.rawErr;
    return;
  }
  // "%" stands for the VM's name.
  for (std::size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at)) {
    line.replace(at, 1, vmName_);
  }
  line = expandPlaceholders(line, src_, out_);
  EXPECT_TRUE(world_.conversions.empty());
  EXPECT_EQ(o.code, 1);
  if (opts_.dryRun) {
    EXPECT_TRUE(contains(o.out, "  - " + line)) << o.rawOut;
    EXPECT_TRUE(contains(o.out, "(Dry run. A real run would FAIL for the reason(s) above.)"));
  } else {
    EXPECT_TRUE(contains(o.err, "ERROR: " + line)) << o.rawErr;
    EXPECT_NE(record().find(" result=failure stage=ingest "), std::string::npos) << record();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceInUseTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Dry" : "Real");
                         });

}  // namespace
}  // namespace test
}  // namespace tarvolin
