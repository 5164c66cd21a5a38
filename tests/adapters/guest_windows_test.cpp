// A Windows guest through guestfish: the pure parts (blkid's partition entries as volume
// IDs, the INF names worth reading, the hive edit with libhivex), and the real tool on a
// small phony Windows disk made here (an NTFS volume with SYSTEM and SOFTWARE hives and a
// PE cmd.exe): one read-only launch reads it, one writing launch mends the converted
// image, each counted by a guestfish wrapper; and a hypervisor that never runs the
// appliance, whose launch is killed at the time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter_fixtures.hpp"
#include "guest/windows_check.hpp"
#include "host/guest_access.hpp"
#include "host/guestfish_session.hpp"
#include "support/hive_fixture.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(GuestWindowsParts, VolumeIdFromBlkid) {
  const std::optional<VolumeId> mbr = volumeIdFromBlkid(
      "TYPE: ntfs\nPART_ENTRY_SCHEME: dos\nPART_ENTRY_UUID: 1a2b3c4d-02\n"
      "PART_ENTRY_OFFSET: 206848\n");
  ASSERT_TRUE(mbr);
  EXPECT_EQ(mbr->mbrSignature, 0x1a2b3c4du);
  EXPECT_EQ(mbr->mbrOffset, 206848ull * 512);
  EXPECT_TRUE(mbr->gptPartition.empty());
  const std::optional<VolumeId> gpt = volumeIdFromBlkid(
      "PART_ENTRY_SCHEME: gpt\nPART_ENTRY_UUID: 0FC63DAF-8483-4772-8E79-3D69D8477DE4\n");
  ASSERT_TRUE(gpt);
  EXPECT_EQ(gpt->gptPartition, "0fc63daf-8483-4772-8e79-3d69d8477de4");
  EXPECT_FALSE(gpt->mbrSignature);
  // A whole-disk file system, and answers that are not partition entries.
  for (const char* bad : {"TYPE: ntfs\n", "", "PART_ENTRY_SCHEME: dos\nPART_ENTRY_UUID: zz-01\n",
                          "PART_ENTRY_SCHEME: dos\nPART_ENTRY_UUID: 1a2b3c4d-02\n",
                          "PART_ENTRY_SCHEME: dos\nPART_ENTRY_UUID: 1a2b3c4d-02\n"
                          "PART_ENTRY_OFFSET: 99999999999999999999\n"}) {
    EXPECT_FALSE(volumeIdFromBlkid(bad)) << bad;
  }
}

TEST(GuestWindowsParts, InfFileNames) {
  EXPECT_EQ(infFileNames({"net1ix64.inf", "NETRTL.INF", "net1ix64.PNF", "setupapi.dev.log",
                          ".inf", "oem3.inf"},
                         10),
            (std::vector<std::string>{"net1ix64.inf", "NETRTL.INF", "oem3.inf"}));
  EXPECT_EQ(infFileNames({"a.inf", "b.inf", "c.inf"}, 2),
            (std::vector<std::string>{"a.inf", "b.inf"}));
}

// The time-out kills the server's whole tree: a child and the grandchild it started (named
// with a blank and a parenthesis, as /proc/<pid>/stat shows comm) are found below this process.
TEST(GuestWindowsParts, DescendantPidsFindsGrandchildren) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::prctl(PR_SET_NAME, "a (b) c", 0, 0, 0);
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  // Both go with the test, whatever it finds.
  struct Reaper {
    pid_t group;
    ~Reaper() {
      ::kill(-group, SIGKILL);
      ::kill(group, SIGKILL);
      ::waitpid(group, nullptr, 0);
    }
  } reaper{child};
  std::vector<int> below;
  for (int i = 0; i < 100 && below.size() < 2; ++i) {
    below = descendantPids(::getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(below.size(), 2u);
  EXPECT_EQ(below[0], child);
}

// The plan made from the hive, applied with libhivex, reads back as done; a plan whose key
// is not in the hive leaves the file as it was.
TEST(GuestWindowsParts, ApplyWindowsFixEditsTheHive) {
  TempDir tmp;
  const std::string hive = test::fixtureHive(tmp.path(), "server2019-system");
  const WindowsFacts facts = readWindowsFactsFromFiles(hive, "");
  const WindowsFixPlan plan = windowsFixPlan(facts, {"storahci"}, false);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(applyWindowsFix(hive, plan), std::nullopt);
  HiveOpenResult opened = RegistryHive::open(hive);
  ASSERT_EQ(opened.status, HiveStatus::kRead);
  EXPECT_TRUE(verifyWindowsFix(*opened.hive, plan).empty());
  EXPECT_EQ(test::hivexget(hive, "\\ControlSet001\\Services\\storahci", "Start"), "0\n");
  EXPECT_EQ(test::hivexget(hive, "\\ControlSet001\\Services\\storahci\\StartOverride", "0")
                .rfind("error: ", 0),
            0u);

  const std::string before = test::readFile(hive);
  WindowsFixPlan missing;
  RegistryEdit edit;
  edit.key = "ControlSet009\\Services\\storahci";
  edit.name = "Start";
  edit.what = "ControlSet009\\Services\\storahci: Start 3 -> 0";
  missing.edits.push_back(edit);
  EXPECT_EQ(applyWindowsFix(hive, missing),
            "could not make the change ControlSet009\\Services\\storahci: Start 3 -> 0");
  EXPECT_EQ(test::readFile(hive), before);
  EXPECT_EQ(applyWindowsFix(tmp.file("none.hiv"), plan),
            "libhivex cannot open " + tmp.file("none.hiv") + " for writing");
}

// A PE32+ header that file(1) calls "PE32+ executable (console) x86-64": what libguestfs'
// inspection wants of System32\cmd.exe.
std::string peHeader() {
  std::string b(1024, '\0');
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3c] = static_cast<char>(0x80);
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84, 0x8664);  // machine: x86-64
  put16(0x94, 0xF0);    // optional header size
  put16(0x96, 0x22);    // executable, large-address aware
  put16(0x98, 0x20b);   // PE32+
  put16(0x98 + 68, 3);  // console subsystem
  return b;
}

// Lines appended by the guestfish wrapper: one per run that attaches a disk (-a), that is
// one per appliance launch (the --remote calls attach none).
int launches(const std::string& log) {
  const std::string text = fs::exists(log) ? test::readFile(log) : "";
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class BootFixerGuestCheckRealWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = tmp_.file("bin");
    fs::create_directories(bin);
    test::writeFile(bin + "/guestfish",
                    "#!/bin/sh\ncase \" $* \" in *\" -a \"*) echo \"$*\" >> " + log_ +
                        " ;; esac\nexec /usr/bin/guestfish \"$@\"\n");
    fs::permissions(bin + "/guestfish", fs::perms::owner_all);
    path_ = bin + ":" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "");
  }
  // The phony Windows Server 2019 disk (MBR, one NTFS partition), made in one launch;
  // `extra`: more guestfish commands after the files are in.
  std::string makeDisk(const std::string& extra = "") {
    const std::string disk = tmp_.file("win.raw");
    test::run({"truncate", "-s", "64M", disk});
    const std::string dir = tmp_.path();
    test::fixtureHive(dir, "server2019-system");
    test::fixtureHive(dir, "server2019-software");
    test::writeFile(dir + "/cmd.exe", peHeader());
    test::writeFile(dir + "/net.inf", "[Manufacturer]\n%Intel%=Intel,NTamd64\n[Intel.NTamd64]\n"
                                      "%E100E%=E100E.ndi, PCI\\VEN_8086&DEV_100E\n");
    test::writeFile(dir + "/driver.sys", "MZ");
    CommandOptions options;
    options.stdinData = "run\npart-disk /dev/sda mbr\nmkfs ntfs /dev/sda1\nmount /dev/sda1 /\n"
                        "mkdir-p /Windows/System32/config\nmkdir-p /Windows/System32/drivers\n"
                        "mkdir-p /Windows/INF\n"
                        "upload " + dir + "/server2019-system.hiv /Windows/System32/config/SYSTEM\n"
                        "upload " + dir + "/server2019-software.hiv /Windows/System32/config/SOFTWARE\n"
                        "upload " + dir + "/cmd.exe /Windows/System32/cmd.exe\n"
                        "upload " + dir + "/net.inf /Windows/INF/net1ix64.inf\n"
                        "upload " + dir + "/driver.sys /Windows/System32/drivers/storahci.sys\n" +
                        extra;
    const CommandResult r = runCommand({"/usr/bin/guestfish", "-a", disk}, options);
    EXPECT_TRUE(r.ok()) << r.stderrText;
    return disk;
  }
  TempDir tmp_;
  std::string log_ = tmp_.file("launches.log");
  std::string path_;
};

TEST_F(BootFixerGuestCheckRealWindows, OneLaunchToReadAndOneToFix) {
  const std::string raw = makeDisk();
  GuestfishGuestAccess access;
  GuestInspection in;
  {
    test::PathOverride path(path_);
    in = access.inspectGuest({raw}, "raw", false, nullptr);
  }
  EXPECT_EQ(launches(log_), 1);
  ASSERT_TRUE(in.inspected);
  ASSERT_TRUE(in.windows);
  EXPECT_FALSE(in.timedOut);
  const WindowsInspection& w = *in.windows;
  EXPECT_EQ(w.systemHive, "/Windows/System32/config/SYSTEM");
  EXPECT_EQ(w.facts.productName, "Windows Server 2019 Datacenter");
  EXPECT_EQ(w.facts.buildNumber, "17763");
  ASSERT_TRUE(w.infPciIds);
  EXPECT_EQ(w.infPciIds->count("VEN_8086&DEV_100E"), 1u);
  ASSERT_TRUE(w.driverFiles);
  EXPECT_EQ(w.driverFiles->count("storahci.sys"), 1u);
  EXPECT_TRUE(w.hibernatedVolumes.empty());
  EXPECT_TRUE(w.bitLockerVolumes.empty());
  EXPECT_EQ(in.facts.mounts, (std::vector<std::pair<std::string, std::string>>{{"/", "/dev/sda1"}}));

  WindowsCheckInput input;
  input.diskBus = "sata";
  input.nicModel = "e1000";
  input.fixGuest = true;
  input.infPciIds = w.infPciIds;
  input.driverFiles = w.driverFiles;
  const WindowsCheck check = checkWindows(w.facts, input);
  ASSERT_FALSE(check.fix.empty());
  EXPECT_EQ(check.nicModel, "e1000");

  // The fix goes to the converted image only.
  const std::string qcow = tmp_.file("win.qcow2");
  ASSERT_TRUE(test::run({"qemu-img", "convert", "-O", "qcow2", raw, qcow}).ok());
  const std::string sourceBefore = test::readFile(raw);
  GuestFixPlan plan;
  plan.mounts = in.facts.mounts;
  plan.windows = check.fix;
  plan.systemHive = w.systemHive;
  {
    test::PathOverride path(path_);
    access.fixGuest({qcow}, plan, {}, nullptr);
  }
  EXPECT_EQ(launches(log_), 2);
  EXPECT_EQ(test::readFile(raw), sourceBefore);

  const std::string dir = tmp_.path();
  CommandOptions options;
  options.stdinData = "run\nmount-ro /dev/sda1 /\n"
                      "download /Windows/System32/config/SYSTEM " + dir + "/after.hiv\n"
                      "download /Windows/System32/config/SYSTEM.tarvolin-v2v-orig " + dir +
                      "/orig.hiv\n";
  const CommandResult r = runCommand({"/usr/bin/guestfish", "--ro", "-a", qcow}, options);
  ASSERT_TRUE(r.ok()) << r.stderrText;
  for (const char* set : {"\\ControlSet001", "\\ControlSet002"}) {
    SCOPED_TRACE(set);
    EXPECT_EQ(test::hivexget(dir + "/after.hiv", std::string(set) + "\\Services\\storahci", "Start"),
              "0\n");
    EXPECT_EQ(test::hivexget(dir + "/orig.hiv", std::string(set) + "\\Services\\storahci", "Start"),
              "3\n");
  }
}

// A hiberfil.sys whose header says Windows is hibernated: ntfs-3g will not mount the
// volume read-write, and the check says so (--fix-guest then refuses it).
TEST_F(BootFixerGuestCheckRealWindows, AHibernatedVolumeIsSeen) {
  test::writeFile(tmp_.file("hiberfil.sys"), "HIBR" + std::string(4092, '\0'));
  const std::string raw = makeDisk("upload " + tmp_.file("hiberfil.sys") + " /hiberfil.sys\n");
  GuestfishGuestAccess access;
  const GuestInspection in = access.inspectGuest({raw}, "raw", false, nullptr);
  ASSERT_TRUE(in.windows);
  EXPECT_TRUE(in.windows->hiberfil);
  EXPECT_EQ(in.windows->hibernatedVolumes, std::vector<std::string>{"/dev/sda1"});
}

// Sets a variable for a scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = getenv(name)) old_ = was;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A hypervisor that answers libguestfs' queries of qemu but never runs the appliance, as a
// nested KVM that accepts it: the launch is killed at the time-out, with the process that
// stood for qemu, and nothing is read.
TEST(BootFixerGuestCheckRealLaunchTimeout, AnApplianceThatNeverRunsIsStopped) {
  TempDir tmp;
  const std::string pids = tmp.file("hv.pids");
  const std::string hv = tmp.file("hv");
  test::writeFile(hv, "#!/bin/sh\ncase \" $* \" in *\" -kernel \"*) echo $$ >> " + pids +
                          "; exec sleep 3600 ;; esac\nexec qemu-system-x86_64 \"$@\"\n");
  fs::permissions(hv, fs::perms::owner_all);
  const std::string disk = tmp.file("disk.raw");
  test::run({"truncate", "-s", "16M", disk});
  // libguestfs' own folder (an overlay of the disk) where the test sees it; the appliance
  // cache stays where it was, so that nothing is rebuilt.
  const std::string gfTmp = tmp.file("gf-tmp");
  fs::create_directory(gfTmp);
  const ScopedEnv hvEnv("LIBGUESTFS_HV", hv);
  const ScopedEnv tmpEnv("TMPDIR", gfTmp);
  const char* cache = getenv("LIBGUESTFS_CACHEDIR");
  const ScopedEnv cacheEnv("LIBGUESTFS_CACHEDIR", cache != nullptr ? cache : "/var/tmp");
  // Long enough for libguestfs' queries of qemu (and a supermin build) on a host busy with
  // other appliances, so that the stand-in is reached before the time-out: 5 s was not.
  GuestfishGuestAccess access(60);
  const GuestInspection in = access.inspectGuest({disk}, "raw", true, nullptr);
  EXPECT_TRUE(in.timedOut);
  EXPECT_FALSE(in.inspected);
  ASSERT_TRUE(in.network);  // asked for, not read
  EXPECT_EQ(in.network->status, GuestNetworkStatus::kNotInspected);
  // The stand-in for qemu was started, and is gone (or only waits to be reaped).
  ASSERT_TRUE(fs::exists(pids));
  const int pid = std::stoi(test::readFile(pids));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    const std::string stat = fs::exists("/proc/" + std::to_string(pid) + "/stat")
                                 ? test::readFile("/proc/" + std::to_string(pid) + "/stat")
                                 : "";
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "pid " << pid << " still runs";
  if (!gone) ::kill(pid, SIGKILL);
  // The server ended by itself and closed its handle: libguestfs removed its folders.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(gfTmp)) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvolin
