/*
 * Prepares each end-to-end test and checks what the tool left behind. SetUp picks the VM name and
 * MAC first, and folders, log lookups and record lookups are all keyed on that name. makeFolder
 * must come before the tool runs, since it stores the hashes that expectSourceUnchanged compares
 * afterwards. The record and run-log checks read what the finished run wrote, so they belong after
 * it.
 */
#include "e2e_case.hpp"

#include <cctype>
#include <filesystem>

#include "tarvolin/config.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {

// The failure is not fatal: the path is returned even when the file is missing, and the caller
// carries on with it.
std::string assetPath(const std::string& name) {
  const std::string path = std::string(TARVOLIN_E2E_ASSET_DIR) + "/" + name;
  if (!fileExists(path)) {
    ADD_FAILURE() << "missing " << path
                  << ": run through ctest, whose e2e_assets fixture prepares it "
                     "(or run tests/e2e/prepare-assets.sh " TARVOLIN_E2E_ASSET_DIR ")";
  }
  return path;
}

void E2eCase::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string what;
  // Keeps only letters and digits, in lower case, and cuts the result to 20 characters, so
  // EveryBlockerInCheckingOrder becomes everyblockerinchecki. The test stays recognisable in the
  // names it leaves on the host.
  for (char c : std::string(info->name())) {
    if (std::isalnum(static_cast<unsigned char>(c))) what += static_cast<char>(std::tolower(c));
  }
  vm_ = uniqueName(what.substr(0, 20));
  mac_ = randomMac();
}

std::string E2eCase::outDir() {
  const std::string dir = tmp_.path() + "/" + vm_ + "-out";
  // The flag makes repeated calls return the same path without registering the pool clean-up
  // again.
  if (!outMade_) {
    fs::create_directories(dir);
    cleanup_.poolDir(dir);
    outMade_ = true;
  }
  return dir;
}

VmDef E2eCase::baseDef() const {
  VmDef def;
  def.displayName = vm_;
  def.macs = {mac_};
  return def;
}

void E2eCase::makeFolder(const VmDef& def, const std::string& dir,
                         const std::vector<std::string>& extraFiles) {
  sourceDir_ = dir.empty() ? srcDir() : dir;
  folder_ = std::make_unique<VmFolder>(sourceDir_, def);
  extraFiles_ = extraFiles;
  // Hashed only once VmFolder has written its files. The fatal assertion below leaves this method
  // but not the calling test.
  hashesBefore_ = hashFiles(sourceDir_, extraFiles_);
  ASSERT_FALSE(hashesBefore_.empty());
}

void E2eCase::expectSourceUnchanged() {
  ASSERT_FALSE(sourceDir_.empty()) << "no source folder was made";
  EXPECT_EQ(hashFiles(sourceDir_, extraFiles_), hashesBefore_)
      << "the source folder changed: files added, removed or rewritten";
}

std::string E2eCase::record() {
  std::vector<std::string> records = appLogRecords(vm_);
  EXPECT_EQ(records.size(), 1u) << "application-log records of " << vm_;
  // With several records the count check has already failed, and the newest one is used for the
  // remaining checks.
  return records.empty() ? "" : records.back();
}

void E2eCase::expectRecord(const std::map<std::string, std::string>& fields) {
  const std::string r = record();
  // record() has already reported the missing record, so the field checks would only add noise.
  if (r.empty()) return;
  for (const auto& [key, value] : fields) {
    if (value.empty()) {
      EXPECT_FALSE(recordHasField(r, key)) << key << "= should be absent in: " << r;
    } else {
      EXPECT_EQ(recordField(r, key), value) << "in: " << r;
    }
  }
  const std::string duration = recordField(r, "duration");
  // Accepts digits followed by one final s: in 12s the first non-digit is at index 2, the last
  // position. A bare s is too short, and 1.5s stops at index 1.
  EXPECT_TRUE(duration.size() >= 2 && duration.back() == 's' &&
              duration.find_first_not_of("0123456789") == duration.size() - 1)
      << r;
  EXPECT_EQ(recordField(r, "version"), config::kVersion) << r;
  // 25 is the length of the pattern, so just the start of the record is compared.
  EXPECT_TRUE(matchesPattern(r.substr(0, 25), "[dddd-dd-dd dd:dd:dd] vm=")) << r;
}

void E2eCase::expectRunLog(const std::vector<std::string>& args, bool dryRun,
                           const std::vector<std::string>& lines) {
  const std::string path = runLogPath(vm_);
  ASSERT_FALSE(path.empty()) << "no run log for " << vm_ << " in " << kRunLogDir;
  const std::string text = readFile(path);
  std::vector<std::string> log = splitLines(text);
  // The four banner lines are indexed below, so a shorter log has to stop here.
  ASSERT_GE(log.size(), 4u) << text;
  std::string source = "<none>";
  std::string invocation = config::kToolName;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-p" && i + 1 < args.size()) source = args[i + 1];
    invocation += " " + args[i];
  }
  EXPECT_EQ(stripStamp(log[0]), std::string(config::kToolName) + " v" + config::kVersion + " starting");
  EXPECT_EQ(stripStamp(log[1]), "Source path: " + source);
  EXPECT_EQ(stripStamp(log[2]), "Invocation: " + invocation);
  EXPECT_EQ(stripStamp(log[3]), dryRun ? "Mode: DRY RUN (no changes will be made)" : "Mode: FULL RUN");
  expectLines(text, lines);
  // Progress displays never reach the log.
  EXPECT_EQ(text.find('\r'), std::string::npos) << "carriage return in the run log";
}

void E2eCase::expectLines(const std::string& text, const std::vector<std::string>& lines) {
  for (const auto& line : lines) EXPECT_TRUE(hasLine(text, line)) << "missing line: " << line;
}

}  // namespace test
}  // namespace tarvolin
