// The guestfish side of --keep-nic-names: the scripts that read and write, the runs it
// makes (against a recording stand-in) and the real tool on an image that holds no guest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixer_support.hpp"
#include "host/guest_access.hpp"
#include "guest/nic_names.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

using test::PathOverride;
using test::TempDir;

// A guestfish that records its arguments and standard input, copies every upload source
// (which is gone after the run) and, for a read, prints `answers` and puts an interfaces
// file where the first copy-out goes.
class RecordingGuestfish {
 public:
  RecordingGuestfish(const std::string& answers, int status) {
    test::writeFile(dir_.file("answers"), answers);
    const std::string script =
        "#!/bin/sh\nD='" + dir_.path() + "'\n"
        "printf '%s\\n' guestfish \"$@\" > \"$D/argv\"\n"
        "/bin/cat > \"$D/stdin\"\n"
        "while read -r cmd a b; do\n"
        "  case $cmd in\n"
        "    upload) /bin/cp \"$a\" \"$D/uploaded-${b##*/}\" ;;\n"
        "    -copy-out) [ \"$a\" = /etc/network ] && /bin/mkdir -p \"$b/network\" &&\n"
        "      printf 'allow-hotplug ens33\\niface ens33 inet dhcp\\n' > \"$b/network/interfaces\" ;;\n"
        "  esac\n"
        "done < \"$D/stdin\"\n"
        "/bin/cat \"$D/answers\"\n"
        "exit " + std::to_string(status) + "\n";
    test::writeFile(dir_.file("guestfish"), script);
    std::filesystem::permissions(dir_.file("guestfish"), std::filesystem::perms::owner_all);
  }
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return test::readFile(dir_.file(name)); }

 private:
  TempDir dir_;
};

TEST(NicNamesScripts, ReadAndWrite) {
  // The two is-file lines come first, so their answers are the first two lines of output. The "-"
  // before copy-out lets the run go on when a guest lacks that folder. copy-out puts the folder
  // itself into the destination, so /etc/netplan copied to /tmp/x/etc ends up as
  // /tmp/x/etc/netplan.
  EXPECT_EQ(networkReadScript("/tmp/x"),
            "is-file /usr/lib/systemd/systemd-udevd followsymlinks:true\n"
            "is-file /lib/systemd/systemd-udevd followsymlinks:true\n"
            "-copy-out /etc/network /tmp/x/etc\n"
            "-copy-out /etc/netplan /tmp/x/etc\n"
            "-copy-out /lib/netplan /tmp/x/lib\n"
            "-copy-out /etc/NetworkManager/system-connections /tmp/x/etc/NetworkManager\n"
            "-copy-out /etc/sysconfig/network-scripts /tmp/x/etc/sysconfig\n"
            "-copy-out /etc/systemd/network /tmp/x/etc/systemd\n");
  // The numbers 160 and 192 pair with ens160 and ens192. The local files are numbered by position
  // in the list (0.link, 1.link), while the guest's file carries the interface name.
  const std::vector<NicLink> links = planNicLinks(
      {{"00:50:56:00:00:01", "160"}, {"00:50:56:00:00:02", "192"}}, {"ens160", "ens192"});
  // The folder has to be made first, because an upload into a missing folder fails.
  EXPECT_EQ(linkWriteScript("/tmp/y", links),
            "mkdir-p /etc/systemd/network\n"
            "upload /tmp/y/0.link /etc/systemd/network/10-tarvolin-v2v-ens160.link\n"
            "chmod 0644 /etc/systemd/network/10-tarvolin-v2v-ens160.link\n"
            "upload /tmp/y/1.link /etc/systemd/network/10-tarvolin-v2v-ens192.link\n"
            "chmod 0644 /etc/systemd/network/10-tarvolin-v2v-ens192.link\n");
}

TEST(NicNamesScripts, ReadStatus) {
  // The exit status matters only when there are no answers. With empty output a failed run is
  // kNotInspected and a successful one kNotSystemdLinux, whereas a "true" among the first two
  // lines gives kRead either way.
  const struct {
    bool exitOk;
    const char* out;
    GuestNetworkStatus want;
  } rows[] = {
      {true, "true\ntrue\n", GuestNetworkStatus::kRead},
      {true, "false\ntrue\n", GuestNetworkStatus::kRead},
      {true, "false\nfalse\n", GuestNetworkStatus::kNotSystemdLinux},
      // A failed copy-out makes the status non-zero; the answers still count.
      {false, "true\nfalse\n", GuestNetworkStatus::kRead},
      {false, "", GuestNetworkStatus::kNotInspected},
      {true, "", GuestNetworkStatus::kNotSystemdLinux},
      // Only the two answers count, not later output.
      {true, "false\nfalse\ntrue\n", GuestNetworkStatus::kNotSystemdLinux},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(networkReadStatus(row.exitOk, row.out), row.want) << row.out << row.exitOk;
  }
}

TEST(NicNamesFakeTool, ReadRunArgumentsAndResult) {
  const struct {
    const char* answers;
    int status;
    GuestNetworkStatus want;
    std::set<std::string> names;
  } rows[] = {
      {"true\ntrue\n", 0, GuestNetworkStatus::kRead, {"ens33"}},
      {"false\nfalse\n", 0, GuestNetworkStatus::kNotSystemdLinux, {}},
      {"", 1, GuestNetworkStatus::kNotInspected, {}},
  };
  for (const auto& row : rows) {
    RecordingGuestfish tool(row.answers, row.status);
    test::RunClock clock;
    GuestNetworkConfig config;
    {
      PathOverride path(tool.dir());
      config = GuestfishGuestAccess().readGuestNetwork({"/vm/a.vmdk", "/vm/b c.vmdk"}, "vmdk", &clock);
    }
    EXPECT_EQ(config.status, row.want) << row.answers;
    EXPECT_EQ(config.names, row.names) << row.answers;
    EXPECT_EQ(clock.finishes.size(), 1u);
    EXPECT_EQ(tool.file("argv"),
              "guestfish\n--ro\n--format=vmdk\n-a\n/vm/a.vmdk\n-a\n/vm/b c.vmdk\n-i\n");
    // The scratch folder the configuration was copied into is gone.
    const std::string script = tool.file("stdin");
    const std::size_t at = script.find("-copy-out /etc/network ");
    ASSERT_NE(at, std::string::npos) << script;
    const std::string scratch = script.substr(at + 23, script.find("/etc\n", at) - at - 23);
    EXPECT_EQ(scratch.rfind("/tmp/tarvolin-v2v-guest-", 0), 0u) << scratch;
    EXPECT_EQ(script, networkReadScript(scratch));
    EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
  }
}

TEST(NicNamesFakeTool, WriteRunUploadsEachLink) {
  const std::vector<NicLink> links = planNicLinks(
      {{"00:50:56:00:00:01", "160"}, {"00:50:56:00:00:02", "192"}}, {"ens160", "ens192"});
  for (int status : {0, 1}) {
    RecordingGuestfish tool("", status);
    bool ok = false;
    {
      PathOverride path(tool.dir());
      try {
        GuestfishGuestAccess().writeNicLinks({"/images/x.qcow2"}, links, nullptr);
        ok = true;
      } catch (const V2vError& e) {
        EXPECT_EQ(e.stage(), "");  // the step names the stage
      }
    }
    EXPECT_EQ(ok, status == 0);
    EXPECT_EQ(tool.file("argv"), "guestfish\n--rw\n--format=qcow2\n-a\n/images/x.qcow2\n-i\n");
    for (const NicLink& link : links) {
      EXPECT_EQ(tool.file("uploaded-10-tarvolin-v2v-" + link.name + ".link"), link.text);
    }
  }
  // Nothing to write: no run at all.
  RecordingGuestfish tool("", 1);
  PathOverride path(tool.dir());
  EXPECT_NO_THROW(GuestfishGuestAccess().writeNicLinks({"/images/x.qcow2"}, {}, nullptr));
  EXPECT_FALSE(test::fileExists(tool.dir() + "/argv"));
}

// The write throws without a stage (the step names it) and launches nothing: a plan with
// no mount, or nothing to write at all.
TEST(GuestFixFakeTool, NoMountThrowsWithoutAStageAndNothingToWriteRunsNothing) {
  RecordingGuestfish tool("", 0);
  PathOverride path(tool.dir());
  GuestFixPlan plan;
  plan.moveLvmDevices = true;
  try {
    GuestfishGuestAccess().fixGuest({"/images/x.qcow2"}, plan, {}, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const V2vError& e) {
    EXPECT_EQ(e.stage(), "");
    EXPECT_EQ(std::string(e.what()), "the check found no file system to mount on the converted disk");
  }
  GuestFixWrite written;
  EXPECT_NO_THROW(written = GuestfishGuestAccess().fixGuest({"/images/x.qcow2"}, {}, {}, nullptr));
  EXPECT_FALSE(written.rebuilt);
  EXPECT_FALSE(test::fileExists(tool.dir() + "/argv"));
}

// libguestfs finds no operating system on a disk with an empty file system: a warning case.
TEST(BootFixerNetworkReal, DiskWithoutAGuestIsNotInspected) {
  TempDir tmp;
  const std::string qcow = tmp.file("tarvolin-test-noos.qcow2");
  test::makeImage(qcow, {{"ext4", 32, {}}});
  ASSERT_TRUE(test::fileExists(qcow));
  test::RunClock clock({"read the network configuration"}, 300);
  const GuestNetworkConfig config = GuestfishGuestAccess().readGuestNetwork({qcow}, "qcow2", &clock);
  EXPECT_EQ(clock.hang, "");
  EXPECT_EQ(config.status, GuestNetworkStatus::kNotInspected);
  EXPECT_TRUE(config.names.empty());
}

}  // namespace
}  // namespace tarvolin
