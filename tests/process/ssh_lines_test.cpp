// The lines of the SSH seam without a host: the quoting under real shells, the command
// lines as ssh itself reads them (ssh -G), the parsing of the remote scripts' answers and
// the operator's texts for each way a connection fails.
#include <gtest/gtest.h>

#include <map>

#include "host/process.hpp"
#include "host/ssh_source.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

using Kind = RemoteEntry::Kind;

// Each text must come back from a real shell byte for byte. Without quoting, "My VM" would reach
// printf as two arguments; the format is reused for the second one and the output is "MyVM", so a
// lost quote shows up as a changed string.
TEST(SshLinesTest, QuotedTextReachesEveryShellUnchanged) {
  // The texts cover what a shell acts on: word splitting, globbing, tilde and variable expansion,
  // command substitution, history, separators, quotes inside quotes and an unquoted line end. A
  // new special case for the quoting belongs in this list, as every shell below runs every text.
  const std::vector<std::string> texts = {
      "plain", "", "My VM", "it's", "''", "'$HOME'", "$(id)", "`id`", "line\nbreak",
      "-rf", "--", "back\\slash", "!event", "*.vmdk", "a\tb", "\"double\"", ";reboot", "~root"};
  // Each row is a command prefix up to -c, and the script is appended as the last argument.
  // busybox takes the applet name first. The shells are run for real, so the test machine needs
  // all three.
  const std::vector<std::vector<std::string>> shells = {
      {"dash", "-c"}, {"bash", "-c"}, {"busybox", "sh", "-c"}};
  for (const std::vector<std::string>& shell : shells) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(shell[0] + ": " + text);
      std::vector<std::string> argv = shell;
      // printf '%s' rather than echo: echo would add a line end and, in some shells, act on
      // backslashes, so the output could not be compared with the text itself. The text stands
      // behind the format, so "-rf" and "--" are data to printf and not options.
      argv.push_back("printf '%s' " + shellQuote(text));
      const CommandResult result = runCommand(argv);
      EXPECT_EQ(result.exitCode, 0) << result.stderrText;
      EXPECT_EQ(result.stdoutText, text);
    }
  }
}

// What `ssh -G` resolves from a command line: the options as ssh reads them.
std::map<std::string, std::string> resolved(std::vector<std::string> argv) {
  // -G must stand right behind the program name, since ssh takes the words after the host as the
  // remote command. With it ssh prints the settings it would use and ends without connecting, so
  // no host has to exist. The vector is a copy, so the caller's line stays as it was; it must hold
  // at least the program name.
  argv.insert(argv.begin() + 1, "-G");
  const CommandResult result = runCommand(argv);
  // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
  // run the map is empty or short and the caller's comparisons fail as well.
  EXPECT_EQ(result.exitCode, 0) << joinSpace(argv) << ": " << result.stderrText;
  std::map<std::string, std::string> options;
  for (const std::string& line : splitLinesNoTrailingEmpty(result.stdoutText)) {
    // Only the first space separates key and value, so a value with spaces stays whole. A key that
    // ssh prints more than once keeps its last value, and a line without a space is dropped.
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) options[line.substr(0, space)] = line.substr(space + 1);
  }
  return options;
}

// Compares the meaning ssh gives to the options rather than their spelling or order in the argv,
// so the lines may be rearranged as long as ssh resolves them the same way.
TEST(SshLinesTest, SshReadsTheCommandLinesAsMeant) {
  // Three different numbers, so that two timings swapped on the command line cannot pass.
  SshTimings timings;
  timings.connectTimeoutSeconds = 7;
  timings.aliveIntervalSeconds = 3;
  timings.aliveCountMax = 4;
  struct Case {
    SshLocation location;
    std::string user;  // as ssh resolves it; empty: the local default
    std::string port;
  };
  // The second case leaves out user and port: ssh then falls back to port 22 and to the local
  // user, whose name depends on who runs the test and is not compared. The third has a host full
  // of colons, which must come back whole and not be split into host and port, and a user with a
  // dash and a dot.
  const std::vector<Case> cases = {
      {{"root", "esxi01", 2222, "/vmfs"}, "root", "2222"},
      {{"", "esxi01", std::nullopt, "/vmfs"}, "", "22"},
      {{"vm-admin.1", "fe80::1", 22, "/"}, "vm-admin.1", "22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location.user + "@" + c.location.host);
    const std::string socket = "/tmp/tarvolin-v2v-ssh-test/master";
    // The master's line must stay first: the index tells the two kinds apart below.
    const std::vector<std::vector<std::string>> lines = {
        sshMasterArgv(c.location, socket, timings),
        sshCallArgv(c.location, socket, timings, "cd '/x' || exit 3")};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Not const, because operator[] is used for the lookups. An option that ssh did not print
      // reads as an empty string and fails the comparison with its name and value shown.
      std::map<std::string, std::string> options = resolved(lines[i]);
      EXPECT_EQ(options["hostname"], c.location.host);
      if (!c.user.empty()) {
        EXPECT_EQ(options["user"], c.user);
      }
      EXPECT_EQ(options["port"], c.port);
      // Batch mode keeps ssh from asking for a password or a confirmation, which would leave a run
      // without a terminal hanging.
      EXPECT_EQ(options["batchmode"], "yes");
      // With strict checking ssh refuses an unknown or changed host key instead of adding it. The
      // value is the word ssh -G prints for this option, "true", while batchmode is printed as
      // "yes".
      EXPECT_EQ(options["stricthostkeychecking"], "true");
      EXPECT_EQ(options["connecttimeout"], "7");
      EXPECT_EQ(options["serveraliveinterval"], "3");
      EXPECT_EQ(options["serveralivecountmax"], "4");
      // Master and call must name the same socket, or the call would not find the connection the
      // master holds.
      EXPECT_EQ(options["controlpath"], socket);
      if (i == 0) {
        EXPECT_EQ(options["controlmaster"], "true");
        // Without persistence the master does not stay behind in the background once its own
        // session is over.
        EXPECT_EQ(options["controlpersist"], "no");
        // Counted instead of looked up, because the option must be absent: the master is the one
        // that really connects, so nothing may stand in for its connection.
        EXPECT_EQ(options.count("proxycommand"), 0u);
      } else {
        // A call may use the master's socket but must not become a master itself.
        EXPECT_EQ(options["controlmaster"], "false");
        // Without the master, the call's own connection ends at once.
        EXPECT_EQ(options["proxycommand"], "false");
      }
    }
  }
}

// ssh joins the words after the host with spaces and gives the result to the remote shell. Passing
// the script as one argument keeps its own quoting, here around a folder name with a space,
// exactly as it was built.
TEST(SshLinesTest, TheScriptIsOneArgumentAfterTheHost) {
  const SshLocation location{"root", "esxi01", std::nullopt, "/vmfs"};
  const std::string script = listScript("/vmfs/volumes/ds/My VM");
  const std::vector<std::string> argv = sshCallArgv(location, "/s", SshTimings{}, script);
  // Has to stop the test: the lines below count back from the end, and with fewer than three
  // arguments the unsigned subtraction would wrap round.
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[argv.size() - 1], script);
  EXPECT_EQ(argv[argv.size() - 2], "esxi01");
  // The "--" ends ssh's options, so a host name that begins with a dash is still read as a host.
  EXPECT_EQ(argv[argv.size() - 3], "--");
  // The control line is compared as a whole: the user goes in with -l, and no port appears because
  // the location has none. Nothing is run here.
  const std::vector<std::string> check = sshControlArgv(location, "/s", "check");
  EXPECT_EQ(joinSpace(check), "ssh -S /s -O check -l root -- esxi01");
}

// After the marker, the output is a row of records "kind size name/". A file name cannot contain
// '/', which makes it the one terminator that is always unambiguous. One bad or unfinished record
// refuses the whole listing, so a broken connection cannot pass for a folder with fewer files.
TEST(SshLinesTest, ListingsAreReadWholeOrNotAtAll) {
  struct Case {
    std::string name;
    std::string output;
    // No value means the output must be refused. An empty vector is a valid answer, a folder
    // without entries, and the two must not be mixed up.
    std::optional<std::vector<std::tuple<std::string, Kind, std::uint64_t>>> entries;
  };
  const std::string m = kListMarker;
  // In "f 3  lead/" the first space ends the size and the second belongs to the name, which gives
  // " lead"; it sorts first because a space precedes the letters. 5368709120 does not fit 32 bits,
  // and the twenty nines do not fit 64. In "f 7 a.vmx/f 9 b.vm" the first record is whole, yet the
  // missing last '/' refuses both.
  const std::vector<Case> cases = {
      {"empty folder", m, std::vector<std::tuple<std::string, Kind, std::uint64_t>>{}},
      {"sorted by name",
       m + "f 5368709120 app01-flat.vmdk/d 0 sub dir/o 0 dangling/f 0 .lck-01/",
       {{{".lck-01", Kind::kFile, 0},
         {"app01-flat.vmdk", Kind::kFile, 5368709120ull},
         {"dangling", Kind::kOther, 0},
         {"sub dir", Kind::kDirectory, 0}}}},
      {"names hold anything but '/'", m + "f 1 it's $HOME `x`/f 2 line\nbreak/f 3  lead/",
       {{{" lead", Kind::kFile, 3}, {"it's $HOME `x`", Kind::kFile, 1},
         {"line\nbreak", Kind::kFile, 2}}}},
      {"a login script's noise first", "Welcome to ESXi\n" + m + "f 7 a.vmx/",
       {{{"a.vmx", Kind::kFile, 7}}}},
      {"a folder's size is no size", m + "d 4096 sub/", {{{"sub", Kind::kDirectory, 0}}}},
      {"no marker", "f 7 a.vmx/", std::nullopt},
      {"nothing", "", std::nullopt},
      {"cut short in a name", m + "f 7 a.vmx/f 9 b.vm", std::nullopt},
      {"cut short in a size", m + "f 7 a.vmx/f 9", std::nullopt},
      {"unknown kind", m + "x 7 a.vmx/", std::nullopt},
      {"size not a number", m + "f 7k a.vmx/", std::nullopt},
      {"no size", m + "f a.vmx/", std::nullopt},
      {"empty name", m + "f 7 /", std::nullopt},
      {"size too large", m + "f 99999999999999999999 a/", std::nullopt},
      {"long kind", m + "ff 7 a/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::vector<RemoteEntry>> entries = parseListing(c.output);
    // Stops the test on a mismatch, because the code below dereferences both optionals. If both
    // are empty, the refusal was expected and there is nothing left to compare.
    ASSERT_EQ(entries.has_value(), c.entries.has_value());
    if (!entries) continue;
    ASSERT_EQ(entries->size(), c.entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      EXPECT_EQ((*entries)[i].name, std::get<0>((*c.entries)[i]));
      EXPECT_EQ((*entries)[i].kind, std::get<1>((*c.entries)[i]));
      EXPECT_EQ((*entries)[i].size, std::get<2>((*c.entries)[i]));
    }
  }
}

// The result is what follows the first marker, cut to the given number of bytes. Too much data is
// not a failure: "abcdef" with a bound of 2 gives "ab".
TEST(SshLinesTest, ReadOutputIsWhatFollowsTheMarkerUpToTheBound) {
  const std::string m = kReadMarker;
  // The length is given because the data begins with a NUL byte; built from the bare literal, the
  // string would be empty. The seven bytes are NUL, 1, the four letters and the last NUL.
  const std::string binary("\0\x01KDMV\0", 7);
  EXPECT_EQ(parseReadOutput(m + "abc", 10), "abc");
  EXPECT_EQ(parseReadOutput(m + "abcdef", 2), "ab");
  EXPECT_EQ(parseReadOutput("motd\n" + m + binary, 100), binary);
  // The marker with nothing after it is an empty file that was read. Without the marker, as in the
  // last two checks, there is no value at all, even if other text arrived.
  EXPECT_EQ(parseReadOutput(m, 100), "");
  EXPECT_EQ(parseReadOutput(m + m, 100), m);  // data that holds the marker stays data
  EXPECT_FALSE(parseReadOutput("abc", 100));
  EXPECT_FALSE(parseReadOutput("", 100));
}

// ssh's own words (OpenSSH 9.2) for each way a connection fails.
const char kChangedKey[] =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\r\n"
    "Someone could be eavesdropping on you right now (man-in-the-middle attack)!\r\n"
    "It is also possible that a host key has just been changed.\r\n"
    "The fingerprint for the ED25519 key sent by the remote host is\r\n"
    "SHA256:Jp2x0uK3bHkq0Rdd1oA8dPq5d0Yx3RnbXcXkRwc8bWQ.\r\n"
    "Please contact your system administrator.\r\n"
    "Add correct host key in /root/.ssh/known_hosts to get rid of this message.\r\n"
    "Offending ED25519 key in /root/.ssh/known_hosts:3\r\n"
    "  remove with:\r\n"
    "  ssh-keygen -f \"/root/.ssh/known_hosts\" -R \"[esxi01]:2222\"\r\n"
    "Host key for [esxi01]:2222 has changed and you have requested strict checking.\r\n"
    "Host key verification failed.\r\n";
// Ends with the same line as the changed-key text, so that last line alone cannot tell the two
// apart.
const char kUnknownKey[] =
    "No ED25519 host key is known for [esxi01]:2222 and you have requested strict checking.\r\n"
    "Host key verification failed.\r\n";

// Several texts share words, so the order of the tests in the classifier matters. "Host key
// verification failed." alone means an unknown key, but the changed-key text ends with it too and
// must still be told as changed. A banner timeout counts as unreachable, while a connection closed
// during the key exchange stays kOther, as does empty output.
TEST(SshLinesTest, FailuresAreToldApartBySshsWords) {
  const std::vector<std::pair<std::string, SshFailure>> cases = {
      {"ssh: Could not resolve hostname nope.invalid: Name or service not known\r\n",
       SshFailure::kUnreachable},
      {"ssh: Could not resolve hostname esxi01: Temporary failure in name resolution\r\n",
       SshFailure::kUnreachable},
      {"ssh: connect to host 127.0.0.1 port 9: Connection refused\r\n",
       SshFailure::kUnreachable},
      {"ssh: connect to host 10.1.1.1 port 22: Connection timed out\r\n",
       SshFailure::kUnreachable},
      {"ssh: connect to host 10.1.1.1 port 22: No route to host\r\n", SshFailure::kUnreachable},
      {"ssh: connect to host 10.1.1.1 port 22: Network is unreachable\r\n",
       SshFailure::kUnreachable},
      {"Connection timed out during banner exchange\r\nConnection to 10.1.1.1 port 22 timed out\r\n",
       SshFailure::kUnreachable},
      {"root@esxi01: Permission denied (publickey,keyboard-interactive).\r\n",
       SshFailure::kLoginRefused},
      {"Received disconnect from 10.0.0.1 port 22:2: Too many authentication failures\r\n",
       SshFailure::kLoginRefused},
      {kUnknownKey, SshFailure::kUnknownHostKey},
      {"Host key verification failed.\r\n", SshFailure::kUnknownHostKey},
      {kChangedKey, SshFailure::kChangedHostKey},
      {"kex_exchange_identification: Connection closed by remote host\r\n", SshFailure::kOther},
      {"", SshFailure::kOther},
  };
  for (const auto& [text, failure] : cases) {
    EXPECT_EQ(classifySshFailure(text), failure) << text;
  }
}

// The messages are compared whole, so any change of wording in them has to be made here too.
TEST(SshLinesTest, EachFailureTellsTheOperatorWhatToDo) {
  // The three locations vary what the texts are built from. A port adds -p and turns the
  // known_hosts name into '[esxi01]:2222', quoted because brackets are a pattern to the shell. A
  // missing user leaves "<user>" in the ESXi path, although ssh's own words name one.
  const SshLocation plain{"root", "esxi01", std::nullopt, "/vmfs/volumes/ds/app01"};
  const SshLocation ported{"root", "esxi01", 2222, "/vmfs/volumes/ds/app01"};
  const SshLocation noUser{"", "esxi01", std::nullopt, "/vmfs"};
  struct Case {
    // A reference, so the locations must outlive the table; they are locals declared before it.
    const SshLocation& location;
    SshFailure failure;
    std::string stderrText;
    std::string message;
  };
  // ssh's line ends do not reach the message. Of the long changed-key text only the fingerprint,
  // joined from two lines, and the offending known_hosts line are carried over. Empty output gets
  // a sentence of its own, so the message never ends after a bare colon.
  const std::vector<Case> cases = {
      {plain, SshFailure::kUnreachable,
       "ssh: connect to host esxi01 port 22: Connection refused\r\n",
       "cannot reach the SSH host root@esxi01: ssh: connect to host esxi01 port 22: "
       "Connection refused"},
      {ported, SshFailure::kLoginRefused, "root@esxi01: Permission denied (publickey).\r\n",
       "the SSH host root@esxi01 port 2222 refused the login (root@esxi01: Permission denied "
       "(publickey).): the tool logs in with your own SSH keys (ssh-agent, ~/.ssh, "
       "~/.ssh/config) and never with a password; add your public key to the host's "
       "authorized keys (on ESXi /etc/ssh/keys-root/authorized_keys)"},
      {noUser, SshFailure::kLoginRefused, "me@esxi01: Permission denied (publickey).\r\n",
       "the SSH host esxi01 refused the login (me@esxi01: Permission denied (publickey).): "
       "the tool logs in with your own SSH keys (ssh-agent, ~/.ssh, ~/.ssh/config) and never "
       "with a password; add your public key to the host's authorized keys (on ESXi "
       "/etc/ssh/keys-<user>/authorized_keys)"},
      {ported, SshFailure::kUnknownHostKey, kUnknownKey,
       "the SSH host key of esxi01 port 2222 is not in your known_hosts and the tool accepts "
       "no host key by itself: check the key's fingerprint on the host's console, then add it "
       "with `ssh-keyscan -p 2222 esxi01 >> ~/.ssh/known_hosts` and compare it with "
       "`ssh-keygen -lF '[esxi01]:2222'`, or connect once with `ssh -p 2222 root@esxi01` and "
       "compare the fingerprint it shows before you accept it"},
      {plain, SshFailure::kUnknownHostKey, "Host key verification failed.\r\n",
       "the SSH host key of esxi01 is not in your known_hosts and the tool accepts no host "
       "key by itself: check the key's fingerprint on the host's console, then add it with "
       "`ssh-keyscan esxi01 >> ~/.ssh/known_hosts` and compare it with `ssh-keygen -lF "
       "esxi01`, or connect once with `ssh root@esxi01` and compare the fingerprint it shows "
       "before you accept it"},
      {ported, SshFailure::kChangedHostKey, kChangedKey,
       "the SSH host key of esxi01 port 2222 has changed (REMOTE HOST IDENTIFICATION HAS "
       "CHANGED) and the tool accepts no host key by itself: the host was reinstalled or "
       "someone is between you and it; check the new key's fingerprint on the host's "
       "console, then remove the stale line with `ssh-keygen -R '[esxi01]:2222'` and add the "
       "new key with `ssh-keyscan -p 2222 esxi01 >> ~/.ssh/known_hosts` (ssh: The "
       "fingerprint for the ED25519 key sent by the remote host is "
       "SHA256:Jp2x0uK3bHkq0Rdd1oA8dPq5d0Yx3RnbXcXkRwc8bWQ.) (ssh: Offending ED25519 key in "
       "/root/.ssh/known_hosts:3)"},
      {plain, SshFailure::kOther, "kex_exchange_identification: Connection closed by remote host\r\n",
       "cannot open an SSH connection to root@esxi01: kex_exchange_identification: "
       "Connection closed by remote host"},
      {plain, SshFailure::kOther, "",
       "cannot open an SSH connection to root@esxi01: ssh ended without saying why"},
  };
  for (const Case& c : cases) {
    // The failure kind comes from the table and not from classifySshFailure, so a fault in the
    // classifier does not show up here as a wrong text.
    EXPECT_EQ(sshFailureMessage(c.location, c.failure, c.stderrText), c.message);
  }
}

}  // namespace
}  // namespace tarvolin
