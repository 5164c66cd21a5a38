// Real runs of pre-Windows-8 guests: IDE disks in the order the VMX reader sorts them,
// e1000, local-time clock and the osinfo id virt-install knows.
#include "e2e_case.hpp"

namespace tarvolin {
namespace test {
namespace {

// The two vectors must have the same length, because the test reads expected at every position of
// disks. XpMixedControllers has {2, 1, 0}: hda is disks[2] on ide0:0, hdb is disks[1] on ide1:0,
// and hdc is disks[0] on scsi0:0, so the SCSI disk comes last.
struct LegacyCase {
  const char* name;
  const char* guestOs;
  std::vector<DiskDef> disks;   // in VMX file order
  std::vector<size_t> expected;  // indexes into disks, in guest order hda, hdb, ...
  const char* osinfo;            // what the tool shows
  const char* osId;              // what virt-install records
};

class E2eLegacyWindows : public E2eCase, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(E2eLegacyWindows, IdeDisksInControllerOrder) {
  const LegacyCase& c = GetParam();
  VmDef def = baseDef();
  def.guestOs = c.guestOs;
  def.disks = c.disks;
  makeFolder(def);
  const size_t n = c.disks.size();
  std::vector<std::string> images;
  for (size_t i = 0; i < n; ++i) {
    // 'a' + i is an integer wider than char; the cast makes it one letter again, so i = 2 gives
    // "hdc".
    const std::string dev = std::string("hd") + static_cast<char>('a' + i);
    // A lone disk gives NAME.qcow2, several give NAME-hda.qcow2 and so on. The paths are
    // registered before the run, so images left by a failed run are cleaned up too.
    images.push_back(outDir() + "/" + vm_ + (n == 1 ? "" : "-" + dev) + ".qcow2");
    cleanup_.file(images.back());
  }
  cleanup_.domain(vm_);

  RunResult r = runTool({"-p", srcDir(), "-o", outDir(), "-y"});
  ASSERT_EQ(r.exitCode, 0) << describe(r);

  expectLines(r.out, {
      "  Guest OS     : " + std::string(c.guestOs) + " (family: windows)",
      "  Storage/Net  : ide / e1000",
      "                 (IDE: pre-Windows-8 guest, most reliable boot)",
      "  os-variant   : " + std::string(c.osinfo),
      "  Clock        : localtime",
      "  - Storage set to IDE and network to e1000. This guest is from the",
      "  - Hardware clock set to 'localtime' (correct for windows guests).",
  });
  for (size_t i = 0; i < n; ++i) {
    const std::string dev = std::string("hd") + static_cast<char>('a' + i);
    expectLines(r.out, {"  " + dev + ": " + folder_->diskPath(c.expected[i])});
  }

  DomainFacts d = parseDomain(domainXml(vm_));
  EXPECT_EQ(d.clock, "localtime");
  EXPECT_EQ(d.osId, c.osId);
  EXPECT_EQ(d.firmware, "");
  // A wrong count must end the test here, because the loop indexes d.disks up to n.
  ASSERT_EQ(d.disks.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const std::string dev = std::string("hd") + static_cast<char>('a' + i);
    EXPECT_EQ(d.disks[i].source, images[i]);
    EXPECT_EQ(d.disks[i].dev, dev);
    EXPECT_EQ(d.disks[i].bus, "ide");
    // Image names follow the target letters and say nothing of the source, so comparing contents
    // is what ties each image to its VMDK.
    EXPECT_EQ(compareImages(folder_->diskPath(c.expected[i]), "vmdk", images[i], "qcow2"), "")
        << dev << " should hold " << c.disks[c.expected[i]].fileName;
  }
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics[0].model, "e1000");
  EXPECT_EQ(d.nics[0].mac, mac_);
  expectRecord({{"result", "success"}, {"firmware", "bios"}, {"hw", "ide+e1000"}});
  expectSourceUnchanged();
}

// googletest finds this overload through the parameter's namespace and shows the case name in its
// messages instead of a byte dump.
void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Guests, E2eLegacyWindows,
    ::testing::Values(
        // File order and file names both disagree with the controller order.
        LegacyCase{"XpMixedControllers", "winxppro",
                   {{"scsi0:0", "a-first.vmdk"}, {"ide1:0", "b-second.vmdk"},
                    {"ide0:0", "c-third.vmdk"}},
                   {2, 1, 0}, "winxp", "http://microsoft.com/win/xp"},
        LegacyCase{"Nt4", "winntguest", {{"ide0:0", "nt.vmdk"}}, {0}, "winnt4.0",
                   "http://microsoft.com/winnt/4.0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tarvolin
