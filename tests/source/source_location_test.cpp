// The ssh:// location of a source folder: what is taken, what is refused, and the URI the
// logs show.
#include <gtest/gtest.h>

#include "vmware/source_location.hpp"

namespace tarvolin {
namespace {

TEST(SourceLocationTest, IsSshUriLooksAtTheSchemeOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ssh://esxi01/vmfs/volumes/ds/app01", true},
      {"SSH://esxi01/x", true},
      {"Ssh://", true},
      {"ssh:/esxi01/x", false},
      {"ssh", false},
      {"", false},
      {"sftp://esxi01/x", false},
      {"/mnt/ssh://x", false},
      {"./ssh://x", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(isSshUri(text), expected) << text;
  }
}

struct Parsed {
  std::string text;
  std::string user;
  std::string host;
  std::optional<int> port;
  std::string path;
};

TEST(SourceLocationTest, ParsesUsersHostsPortsAndPaths) {
  const std::vector<Parsed> cases = {
      {"ssh://esxi01/vmfs/volumes/datastore1/app01", "", "esxi01", std::nullopt,
       "/vmfs/volumes/datastore1/app01"},
      {"ssh://root@esxi01.lab.example:2222/vmfs/volumes/datastore1/app01/", "root",
       "esxi01.lab.example", 2222, "/vmfs/volumes/datastore1/app01"},
      {"SSH://root@esxi01/a//", "root", "esxi01", std::nullopt, "/a"},
      {"ssh://root@10.0.0.5:22/x", "root", "10.0.0.5", 22, "/x"},
      {"ssh://root@[fe80::1]:22/vmfs", "root", "fe80::1", 22, "/vmfs"},
      {"ssh://[::1]/x", "", "::1", std::nullopt, "/x"},
      {"ssh://esx_01:00022/x", "", "esx_01", 22, "/x"},
      {"ssh://h:65535/x", "", "h", 65535, "/x"},
      {"ssh://h:1/x", "", "h", 1, "/x"},
      // Spaces as an operator types them, or escaped.
      {"ssh://esxi01/vmfs/volumes/datastore1/My VM", "", "esxi01", std::nullopt,
       "/vmfs/volumes/datastore1/My VM"},
      {"ssh://esxi01/vmfs/volumes/datastore1/My%20VM%2F", "", "esxi01", std::nullopt,
       "/vmfs/volumes/datastore1/My VM"},
      {"ssh://esxi01/a%25b%3f%23c%27", "", "esxi01", std::nullopt, "/a%b?#c'"},
      {"ssh://adm%40corp@esxi01/x", "adm@corp", "esxi01", std::nullopt, "/x"},
      {"ssh://a@b@esxi01/x", "a@b", "esxi01", std::nullopt, "/x"},
      {"ssh://esxi01/x@y:z", "", "esxi01", std::nullopt, "/x@y:z"},
      {"ssh://esxi01/", "", "esxi01", std::nullopt, "/"},
      {"ssh://esxi01///", "", "esxi01", std::nullopt, "/"},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SshLocation> location = parseSshUri(c.text);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->user, c.user);
    EXPECT_EQ(location->host, c.host);
    EXPECT_EQ(location->port, c.port);
    EXPECT_EQ(location->path, c.path);
  }
}

TEST(SourceLocationTest, RefusesWhatIsNoPlainSshLocation) {
  const std::vector<std::string> cases = {
      // Passwords have no place on a command line or in a log.
      "ssh://root:secret@esxi01/x", "ssh://root:@esxi01/x", "ssh://@esxi01/x",
      // No host, no path.
      "ssh:///x", "ssh://root@/x", "ssh://esxi01", "ssh://", "ssh://root@esxi01",
      // Ports.
      "ssh://esxi01:0/x", "ssh://esxi01:65536/x", "ssh://esxi01:/x", "ssh://esxi01:22a/x",
      "ssh://esxi01:123456/x", "ssh://esxi01:-1/x", "ssh://[::1]:/x",
      // Queries and fragments.
      "ssh://esxi01/x?y=1", "ssh://esxi01/x#part", "ssh://esxi01?x/y",
      // Broken escapes.
      "ssh://esxi01/x%2", "ssh://esxi01/x%", "ssh://esxi01/x%zz", "ssh://esxi01/x%00",
      "ssh://ro%0ot@esxi01/x", "ssh://root%00@esxi01/x",
      // Hosts ssh would read as an option, or that no host has.
      "ssh://-oProxyCommand=touch%20x/y", "ssh://-esxi01/x", "ssh://esxi 01/x",
      "ssh://esxi01;reboot/x", "ssh://es$xi/x", "ssh://esxi%2101/x", "ssh://fe80::1/x",
      "ssh://[fe80::1/x", "ssh://[::1]x/x", "ssh://[fe80::1%25eth0]/x", "ssh://[]/x",
      "ssh://[-1]/x",
      // Not an ssh URI at all.
      "/local/folder", "ssh:/esxi01/x", "sftp://esxi01/x", ""};
  for (const std::string& text : cases) {
    EXPECT_FALSE(parseSshUri(text)) << text;
  }
}

TEST(SourceLocationTest, TheUriForLogsIsOneLineWithoutSecretsAndReadsBackTheSame) {
  struct Case {
    SshLocation location;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {{"", "esxi01", std::nullopt, "/vmfs/volumes/datastore1/My VM"},
       "ssh://esxi01/vmfs/volumes/datastore1/My VM"},
      {{"root", "esxi01", 2222, "/x"}, "ssh://root@esxi01:2222/x"},
      {{"root", "fe80::1", 22, "/x"}, "ssh://root@[fe80::1]:22/x"},
      {{"", "::1", std::nullopt, "/"}, "ssh://[::1]/"},
      {{"adm@corp", "h", std::nullopt, "/x"}, "ssh://adm%40corp@h/x"},
      {{"a:b", "h", std::nullopt, "/x"}, "ssh://a%3Ab@h/x"},
      {{"", "h", std::nullopt, "/50% off?#1"}, "ssh://h/50%25 off%3F%231"},
      {{"", "h", std::nullopt, "/line\nbreak\t\x7f"}, "ssh://h/line%0Abreak%09%7F"},
      {{"", "h", std::nullopt, "/it's $HOME"}, "ssh://h/it's $HOME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(sshUri(c.location), c.uri);
    const std::optional<SshLocation> back = parseSshUri(sshUri(c.location));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user, c.location.user);
    EXPECT_EQ(back->host, c.location.host);
    EXPECT_EQ(back->port, c.location.port);
    EXPECT_EQ(back->path, c.location.path);
  }
}

TEST(SourceLocationTest, RemoteJoinPutsOneSlashBetween) {
  EXPECT_EQ(remoteJoin("/vmfs/volumes/ds/My VM", "app01.vmx"), "/vmfs/volumes/ds/My VM/app01.vmx");
  EXPECT_EQ(remoteJoin("/", "app01.vmx"), "/app01.vmx");
  EXPECT_EQ(remoteJoin("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace tarvolin
