// The origin a real run records in the domain it defines, and the runs of the same folder
// after it: already migrated while nothing changed, the name in use as soon as anything did.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline_fixture.hpp"
#include "util/std_regex.hpp"
#include "tarvolin/config.hpp"
#include "host/domain_origin.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::uintmax_t kExtentBytes = 8192 * 512;

class OriginTest : public PipelineTest {
 public:
  void SetUp() override {
    PipelineTest::SetUp();
    opts_.reportPath = root_.file("report.json");
    // A descriptor with a flat extent: the extent is a source file as well.
    writeFile(diskPath(0),
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW 8192 FLAT \"disk0-flat.vmdk\" 0\n");
    writeFile(extent(), "");
    fs::resize_file(extent(), kExtentBytes);
    setXml();
  }
  std::string image() const { return out_ + "/" + vmName_ + ".qcow2"; }
  std::string extent() const { return src_ + "/disk0-flat.vmdk"; }
  std::string vmx() const { return src_ + "/" + vmName_ + ".vmx"; }
  std::string alreadyLine() const {
    return "VM '" + vmName_ + "' is already migrated: domain '" + vmName_ +
           "' was defined by tarvolin-v2v from this source, which has not changed since; "
           "nothing to do.";
  }
  // The name blocker, as a dry run lists it or a real run logs it.
  bool saysNameInUse(const Outcome& o) const {
    const std::string text = "A VM named '" + vmName_ + "' already exists in Tarvolin.";
    return (o.rawOut + o.rawErr).find(text) != std::string::npos;
  }
  json report() const { return json::parse(readFile(opts_.reportPath)); }

  // A real run that defines the domain, which the fake libvirt then holds as libvirt would.
  // The VMX stays as written from here on.
  void migrate() {
    const Outcome o = run();
    ASSERT_EQ(o.code, 0) << o.rawErr;
    ASSERT_EQ(world_.definedXml.size(), 1u);
    world_.domains.push_back({vmName_, world_.definedXml.back()});
    autoVmx_ = false;
  }
  // Back to a folder that was never migrated.
  void forget() {
    world_ = FakeWorld{};
    world_.poolPath = out_;
    setXml();
    fs::remove(image());
    autoVmx_ = true;
    opts_.dryRun = false;
  }
  // What virt-install prints, with the disk the run converts.
  void setXml() {
    world_.xml = "<domain type='kvm'>\n  <name>" + vmName_ + "</name>\n  <devices>\n"
                 "    <disk type='file' device='disk'><source file='" + image() +
                 "'/><target dev='sda'/></disk>\n  </devices>\n</domain>\n";
  }
};

void setMtime(const std::string& path, long long seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(OriginTest, RealRunRecordsTheSourceInTheDomainItDefines) {
  migrate();
  const std::string& xml = world_.definedXml.front();
  EXPECT_NE(xml.find("<source file='" + image() + "'/>"), std::string::npos) << xml;
  const std::optional<DomainOrigin> origin = parseOrigin(xml);
  ASSERT_TRUE(origin.has_value()) << xml;
  const std::string src = fs::canonical(src_).string();
  EXPECT_EQ(origin->sourceFolder, src);
  EXPECT_EQ(origin->vmxPath, src + "/" + vmName_ + ".vmx");
  // The VMX, the descriptor and its extent, as they are.
  EXPECT_EQ(origin->files, *stampFiles({src + "/" + vmName_ + ".vmx", src + "/disk0.vmdk",
                                        src + "/disk0-flat.vmdk"}));
  EXPECT_EQ(origin->files.back().size, kExtentBytes);
  EXPECT_EQ(origin->toolVersion, config::kVersion);
  EXPECT_TRUE(std::regex_match(origin->runStart,
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}")))
      << origin->runStart;
  EXPECT_EQ(domainDiskFiles(xml), std::vector<std::string>{image()});
}

TEST_F(OriginTest, DryAndRealRunsOfAMigratedVmSaySoAndChangeNothing) {
  migrate();
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    opts_.dryRun = dry;
    opts_.assumeYes = false;  // nothing to confirm: nothing is done
    world_.calls.clear();
    const std::size_t conversions = world_.conversions.size();
    const Outcome o = run();
    EXPECT_EQ(o.code, 0) << o.rawOut << o.rawErr;
    EXPECT_TRUE(contains(o.out, alreadyLine())) << o.rawOut;
    EXPECT_EQ(countPrefix(o.out, "VM '" + vmName_ + "' is already migrated"), 1);
    EXPECT_FALSE(saysNameInUse(o)) << o.rawErr;
    EXPECT_EQ(o.rawOut.find("Proceed?"), std::string::npos);
    EXPECT_EQ(countPrefix(o.out, "Step 3/"), 0) << o.rawOut;
    EXPECT_EQ(world_.conversions.size(), conversions);
    EXPECT_EQ(world_.definedXml.size(), 1u);
    EXPECT_TRUE(world_.undefined.empty());
    EXPECT_EQ(world_.count("listPools"), 0);
    EXPECT_TRUE(fs::exists(image()));
    EXPECT_EQ(record().rfind("vm=" + vmName_ + " result=already_migrated ", 0), 0u) << record();
    const json r = report();
    EXPECT_EQ(r["result"], "already_migrated");
    EXPECT_EQ(r["exit_code"], 0);
    EXPECT_EQ(r["mode"], dry ? "dry_run" : "full");
    EXPECT_TRUE(r["stage"].is_null());
    EXPECT_TRUE(r["domain"].is_null()) << "no domain of this run";
    EXPECT_TRUE(r["blockers"].empty());
  }
}

TEST_F(OriginTest, AnyOtherDomainOfTheNameStaysTheBlocker) {
  struct Case {
    const char* label;
    std::function<void(OriginTest&)> after;  // after the migration, before the dry run
    bool migrateFirst = true;
  };
  const Case cases[] = {
      {"a domain without the tool's record",
       [](OriginTest& t) { t.world_.domains.push_back({t.vmName_, t.world_.xml}); }, false},
      {"the VMX was written", [](OriginTest& t) { setMtime(t.vmx(), 1000000000); }},
      {"the descriptor was written", [](OriginTest& t) { setMtime(t.diskPath(0), 1000000000); }},
      {"the extent grew", [](OriginTest& t) { fs::resize_file(t.extent(), kExtentBytes + 512); }},
      {"the domain's image is gone", [](OriginTest& t) { fs::remove(t.image()); }},
      {"made from another folder",
       [](OriginTest& t) {
         std::string& xml = t.world_.domains.back().second;
         const std::string folder = "<tarvolin:source-folder>";
         xml.insert(xml.find(folder) + folder.size(), "/elsewhere");
       }},
      {"virsh cannot show the domain", [](OriginTest& t) { t.world_.domainDumpFails = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forget();
    if (c.migrateFirst) migrate();
    c.after(*this);
    opts_.dryRun = true;
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(saysNameInUse(o)) << o.rawOut << o.rawErr;
    EXPECT_FALSE(contains(o.out, alreadyLine()));
    EXPECT_EQ(record().rfind("vm=" + vmName_ + " result=dry_run_failed ", 0), 0u) << record();
    EXPECT_EQ(report()["result"], "dry_run_failed");
  }
  // A real run of a changed source is refused before it converts anything.
  forget();
  migrate();
  fs::resize_file(extent(), kExtentBytes + 512);
  const std::size_t conversions = world_.conversions.size();
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(saysNameInUse(o)) << o.rawErr;
  EXPECT_EQ(world_.conversions.size(), conversions);
  EXPECT_EQ(report()["result"], "failure");
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
