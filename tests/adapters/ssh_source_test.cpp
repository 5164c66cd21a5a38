// The real OpenSSH seam against a real sshd on loopback: the connection, the listing and
// the reads over it, the refusals, and a link lost mid-run.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "host/process.hpp"
#include "host/ssh_source.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

using Kind = RemoteEntry::Kind;

// Short keep-alives, so that a lost link shows within seconds.
SshTimings quickTimings() {
  // Two unanswered keep-alives, one second apart, give up a silent link after about 2 s. The call
  // limit of 60 s lies far above that, so a frozen server is noticed as a lost link before a call
  // runs out of time.
  SshTimings timings;
  timings.connectTimeoutSeconds = 10;
  timings.aliveIntervalSeconds = 1;
  timings.aliveCountMax = 2;
  timings.callTimeoutSeconds = 60;
  return timings;
}

// A datastore as ESXi has it: "datastore1" is a link to a UUID folder, and the VM folder's
// name has a space.
struct Datastore {
  // The body writes through `root`, which is ready by then because members are initialised before
  // the constructor body runs.
  Datastore() {
    const std::string uuid = root.file("5f1e2d3c-aaaa");
    std::filesystem::create_directories(uuid + "/My VM/sub dir");
    std::filesystem::create_directory_symlink(uuid, root.file("datastore1"));
    // The path goes through the link, not the UUID folder, so the files written below and every
    // path the tests build from `folder` cross a symlink.
    folder = root.file("datastore1/My VM");
    test::writeFile(folder + "/app01.vmx", "displayName = \"app01\"\n");
    // An apostrophe, a variable and backticks: a remote shell would change this name if the path
    // reached it without proper quoting. The names below are as awkward: a newline breaks
    // line-by-line parsing, and a leading dash reads as an option.
    test::writeFile(folder + "/it's $HOME `id`.vmdk", "quoted");
    test::writeFile(folder + "/line\nbreak", "x");
    test::writeFile(folder + "/-rf", "dash");
    test::writeFile(folder + "/.lck-0a01", "");
    // A flat extent: sparse, its size without its bytes.
    test::writeFile(folder + "/app01-flat.vmdk", "");
    // 5 GiB is 5368709120 bytes, more than 32 bits can hold, so a size cut to 32 bits would show
    // in the listing. The `ull` keeps the shift itself from overflowing an int.
    std::filesystem::resize_file(folder + "/app01-flat.vmdk", 5ull << 30);
    // Both link targets are relative and resolve inside the folder: link.vmx reaches app01.vmx,
    // while the target of `dangling` does not exist.
    std::filesystem::create_symlink("app01.vmx", folder + "/link.vmx");
    std::filesystem::create_symlink("nowhere", folder + "/dangling");
    // Opening it waits for a writer that never comes: a call that hangs.
    ::mkfifo((folder + "/fifo").c_str(), 0600);
    std::string big;
    // The letters repeat every 26 bytes, and 65536 % 26 is 16, so a block of 64 KiB that is
    // dropped or read twice shifts the pattern and fails the comparison.
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
    test::writeFile(folder + "/big.bin", big);
  }
  test::TempDir root;
  std::string folder;
};

// Processes of this test process other than the fixture's sshd and what it forked.
std::vector<pid_t> ownChildrenBesides(const test::SshdFixture& sshd) {
  // The wider list is taken first: a process that sshd forks between the two snapshots is then
  // only in the server's list, where it does no harm.
  std::vector<pid_t> children = test::descendantsOf(::getpid());
  std::vector<pid_t> server = test::descendantsOf(sshd.pid());
  server.push_back(sshd.pid());
  children.erase(std::remove_if(children.begin(), children.end(),
                                [&](pid_t pid) {
                                  return std::find(server.begin(), server.end(), pid) !=
                                         server.end();
                                }),
                 children.end());
  return children;
}

bool emptyFolder(const std::string& path) {
  // is_empty throws when the path does not exist, so the callers also rely on the folder itself
  // still being there after the host has cleaned up inside it.
  return std::filesystem::is_empty(std::filesystem::path(path));
}

// ESXi's shell (busybox ash and its applets) and a usual Linux one (bash, GNU tools).
class SshSourceListTest : public ::testing::TestWithParam<bool> {};

// Lists the prepared folder once and compares it entry by entry, then tries paths that must give
// no value, and last lists again to show that the refusals did not cost the connection.
TEST_P(SshSourceListTest, ListsAFolderReachedThroughALinkWithKindsAndSizes) {
  test::SshdOptions options;
  options.busyboxShell = GetParam();
  test::SshdFixture sshd(options);
  Datastore store;
  test::TempDir sockets;
  OpenSshSourceHost host(quickTimings(), sockets.path());
  host.connect(sshd.location(store.folder));

  const std::optional<std::vector<RemoteEntry>> entries = host.list(store.folder);
  // An assertion that ends the test, since the optional is dereferenced below; the server's log is
  // printed to explain a failure.
  ASSERT_TRUE(entries) << sshd.log();
  struct Expected {
    std::string name;
    Kind kind;
    std::uint64_t size;
  };
  // The order matters, as entries are compared by index: names ascend by byte value, so '-' (0x2d)
  // puts app01-flat.vmdk before app01.vmx with its '.' (0x2e). Links are followed: link.vmx has
  // the 22 bytes of its target, and the dangling one is kOther. Anything that is not a file has
  // size 0.
  const std::vector<Expected> expected = {
      {"-rf", Kind::kFile, 4},
      {".lck-0a01", Kind::kFile, 0},
      {"app01-flat.vmdk", Kind::kFile, 5ull << 30},
      {"app01.vmx", Kind::kFile, 22},
      {"big.bin", Kind::kFile, 200000},
      {"dangling", Kind::kOther, 0},
      {"fifo", Kind::kOther, 0},
      {"it's $HOME `id`.vmdk", Kind::kFile, 6},
      {"line\nbreak", Kind::kFile, 1},
      {"link.vmx", Kind::kFile, 22},
      {"sub dir", Kind::kDirectory, 0},
  };
  // Must stop the test on a mismatch, or the loop would index past the end of a shorter listing.
  ASSERT_EQ(entries->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ((*entries)[i].name, expected[i].name);
    EXPECT_EQ((*entries)[i].kind, expected[i].kind);
    EXPECT_EQ((*entries)[i].size, expected[i].size);
  }

  // Not a folder, or not there: no value, and the connection goes on.
  EXPECT_FALSE(host.list(store.folder + "/app01.vmx"));
  EXPECT_FALSE(host.list(store.root.file("missing")));
  EXPECT_FALSE(host.list("relative/path"));
  // A quote in a path closes nothing.
  EXPECT_FALSE(host.list(store.folder + "'; touch " + store.root.file("pwned") + "; '"));
  // The server runs on this machine and shares its file system, so a `touch` that escaped the
  // quoting would leave this file where the test can see it.
  EXPECT_FALSE(test::fileExists(store.root.file("pwned")));
  // The folder is empty, so this also tells an empty listing, which is a value, from a failed one,
  // which is none.
  EXPECT_TRUE(host.list(store.folder + "/sub dir"));
}

// Runs readHead with limits below, at and above the file's length, then on paths it cannot read.
// Expected bytes come from the same files read locally.
TEST_P(SshSourceListTest, ReadsAtMostTheBytesAskedFor) {
  test::SshdOptions options;
  options.busyboxShell = GetParam();
  test::SshdFixture sshd(options);
  Datastore store;
  test::TempDir sockets;
  OpenSshSourceHost host(quickTimings(), sockets.path());
  host.connect(sshd.location(store.folder));
  const std::string big = test::readFile(store.folder + "/big.bin");

  struct Case {
    std::string file;
    std::size_t maxBytes;
    std::string data;
  };
  // A limit of 0 is a successful read of nothing. 65536 * 2 + 7 is 131079 bytes, which ends 7
  // bytes into a third 64 KiB block, so a read that stops only at whole blocks would return too
  // much or too little.
  const std::vector<Case> cases = {
      {"big.bin", 0, ""},
      {"big.bin", 1, big.substr(0, 1)},
      {"big.bin", 65536, big.substr(0, 65536)},
      {"big.bin", 65536 * 2 + 7, big.substr(0, 65536 * 2 + 7)},
      {"big.bin", 1 << 20, big},  // shorter than asked: all of it
      {"app01.vmx", 4096, "displayName = \"app01\"\n"},
      {"link.vmx", 7, "display"},
      {"it's $HOME `id`.vmdk", 100, "quoted"},
      {"-rf", 100, "dash"},
      {"line\nbreak", 100, "x"},
      {"app01-flat.vmdk", 3, std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.maxBytes));
    const RemoteRead read = host.readHead(remoteJoin(store.folder, c.file), c.maxBytes);
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.data, c.data);
  }

  // The remote side's own words for what it could not read (busybox's in lower case).
  struct Refused {
    std::string path;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {store.folder + "/missing.vmdk", "no such file"},
      {store.folder + "/sub dir", "is a directory"},
      {store.folder + "/dangling", "no such file"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path);
    const RemoteRead read = host.readHead(r.path, 100);
    EXPECT_FALSE(read.ok);
    // A refused read carries only its error; no partial data may come with it.
    EXPECT_TRUE(read.data.empty());
    EXPECT_NE(toLower(read.error).find(r.error), std::string::npos) << read.error;
  }
}

// The parameter is `busyboxShell`, so each test of the suite runs once per shell. The returned
// names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Shells, SshSourceListTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Busybox" : "Bash"; });

TEST(SshSourceTest, OneMasterConnectionServesEveryCallAndCloseLeavesNothing) {
  test::SshdFixture sshd;
  Datastore store;
  test::TempDir sockets;
  {
    OpenSshSourceHost host(quickTimings(), sockets.path());
    host.connect(sshd.location(store.folder));
    const std::string control = host.controlPath();
    ASSERT_FALSE(control.empty());
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(control).parent_path().c_str(), &st), 0);
    // The folder holding the control socket must be open to its owner alone, because whoever can
    // use that socket can run sessions over the logged-in connection.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Four rounds of two calls make eight calls, after which the server must still count a single
    // connection.
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(host.list(store.folder));
      EXPECT_TRUE(host.readHead(store.folder + "/app01.vmx", 100).ok);
    }
    EXPECT_EQ(sshd.connectionCount(), 1);
    // A count of exactly one also means that no process started for a call outlives that call.
    EXPECT_EQ(ownChildrenBesides(sshd).size(), 1u);  // the master

    host.close();
    host.close();  // idempotent
    EXPECT_TRUE(host.controlPath().empty());
    EXPECT_TRUE(ownChildrenBesides(sshd).empty());
    EXPECT_TRUE(emptyFolder(sockets.path()));
    // Closed calls answer without a connection.
    EXPECT_FALSE(host.list(store.folder));
    // After close() a read reports failure in its result and does not throw, just as list() gives
    // no value.
    EXPECT_FALSE(host.readHead(store.folder + "/app01.vmx", 100).ok);
  }
  // The server sees the connection end.
  for (int i = 0; i < 100 && sshd.connectionCount() > 0; ++i) {
    // The server notices the closed connection in its own time, so this polls for up to 100 * 50
    // ms = 5 s and leaves the verdict to the check after the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sshd.connectionCount(), 0);
}

TEST(SshSourceTest, TheDestructorClosesTheConnection) {
  test::SshdFixture sshd;
  test::TempDir sockets;
  {
    OpenSshSourceHost host(quickTimings(), sockets.path());
    host.connect(sshd.location("/"));
    // Proves that a master was running, without which the checks after the scope would pass for
    // nothing.
    EXPECT_EQ(ownChildrenBesides(sshd).size(), 1u);
  }
  EXPECT_TRUE(ownChildrenBesides(sshd).empty());
  EXPECT_TRUE(emptyFolder(sockets.path()));
}

TEST(SshSourceTest, ACallThatHangsIsEndedAndTheConnectionGoesOn) {
  test::SshdFixture sshd;
  Datastore store;
  test::TempDir sockets;
  SshTimings timings = quickTimings();
  // The server stays alive and keeps answering keep-alives during the hang, so only this limit can
  // end the call. Its value appears in the error text expected below, "within 2 s"; change both
  // together.
  timings.callTimeoutSeconds = 2;
  OpenSshSourceHost host(timings, sockets.path());
  host.connect(sshd.location(store.folder));
  const RemoteRead hung = host.readHead(store.folder + "/fifo", 100);
  EXPECT_FALSE(hung.ok);
  EXPECT_NE(hung.error.find("within 2 s while reading"), std::string::npos) << hung.error;
  EXPECT_TRUE(host.readHead(store.folder + "/app01.vmx", 100).ok);
  // Still one connection: the hung call was ended alone, and the read after it did not need a new
  // login.
  EXPECT_EQ(sshd.connectionCount(), 1);
}

// Tests run side by side: a private home must be what ssh reads, and must not make or
// remove anything under the real home, where another test's rmdir would undo it.
TEST(PrivateSshHomeTest, SshReadsTheFolderAndTheRealHomeIsLeftAlone) {
  // The home is taken from the password database and not from $HOME, because that is where OpenSSH
  // itself looks for the user's .ssh folder.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string realSsh = std::string(pw->pw_dir) + "/.ssh";
  // The machine may or may not have this folder, so the test compares with the state it found and
  // does not demand either.
  const bool hadRealSsh = std::filesystem::exists(realSsh);
  test::TempDir folder;
  test::writeFile(folder.path() + "/config", "Host tarvolin-probe\n  HostName 127.0.0.9\n");
  {
    test::PrivateSshHome home(folder.path());
    // `ssh -G` prints the configuration it would use for a host and exits without connecting, so
    // the made-up alias and address need no server.
    const CommandResult probe = runCommand({"ssh", "-G", "tarvolin-probe"});
    ASSERT_TRUE(probe.ok()) << probe.stderrText;
    EXPECT_NE(probe.stdoutText.find("hostname 127.0.0.9\n"), std::string::npos);
    EXPECT_NE(probe.stdoutText.find("userknownhostsfile " + home.sshDir() + "/known_hosts"),
              std::string::npos)
        << probe.stdoutText;
    EXPECT_EQ(std::filesystem::exists(realSsh), hadRealSsh);
  }
  EXPECT_EQ(std::filesystem::exists(realSsh), hadRealSsh);
  // With the private home gone the alias must be unknown again, which shows that the override ends
  // with the object's scope.
  EXPECT_EQ(runCommand({"ssh", "-G", "tarvolin-probe"}).stdoutText.find("hostname 127.0.0.9\n"),
            std::string::npos);
}

TEST(SshSourceTest, ASocketFolderSshCannotNameIsRefused) {
  test::TempDir base;
  const std::string blank = base.file("a b");
  // The blank in "a b" is what must make connect() throw. No server fixture is started, and the
  // folder must stay empty after the refusal.
  std::filesystem::create_directory(blank);
  OpenSshSourceHost host(quickTimings(), blank);
  EXPECT_THROW(host.connect(SshLocation{"root", "127.0.0.1", 22, "/"}), V2vError);
  EXPECT_TRUE(emptyFolder(blank));
}

bool alive(pid_t pid) {
  // In /proc/<pid>/stat the process name stands in parentheses and may itself contain ')', hence
  // the search from the right. In "123 (ssh) S 1" the state is two characters after the last ')'.
  // A zombie counts as ended, which kill(pid, 0) would not tell; so does a text without ')'.
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(SshSourceTest, TheMasterEndsWhenTheToolIsKilled) {
  test::SshdFixture sshd;
  test::TempDir sockets;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    // The tool: connects, tells the master's pid, waits to be killed.
    ::close(ready[0]);
    // Created in the child, so the connection belongs to the process that gets killed. SIGKILL
    // runs no destructor, so the master has to end without any close().
    OpenSshSourceHost host(quickTimings(), sockets.path());
    try {
      // No exception may leave this block: the child is a copy of the test runner and would carry
      // on with the tests. For the same reason it leaves through _exit, which skips the parent's
      // exit handlers.
      host.connect(sshd.location("/"));
    } catch (...) {
      ::_exit(1);
    }
    const std::vector<pid_t> children = test::descendantsOf(::getpid());
    // Anything but exactly one child is reported as 0, which the parent rejects before it polls a
    // wrong pid.
    const pid_t master = children.size() == 1 ? children[0] : 0;
    if (::write(ready[1], &master, sizeof master) != sizeof master) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t master = 0;
  // The parent has closed its own write end first; while it held that open, this read could never
  // see end of file if the tool failed before writing.
  const ssize_t got = ::read(ready[0], &master, sizeof master);
  ::close(ready[0]);
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  // Checked only after the tool is killed and reaped, so a failed assertion does not leave it
  // waiting in pause().
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof master));
  ASSERT_GT(master, 0);
  for (int i = 0; i < 200 && alive(master); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(alive(master));
  for (int i = 0; i < 200 && sshd.connectionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(sshd.connectionCount(), 0);
}

// How a connection is refused, and the operator's text for it.
struct Refusal {
  const char* name;
  // How the server is set up before it starts; `server` below is what happens to it afterwards.
  test::SshdOptions options;
  // kGone: the port is closed; kSilent: the port takes the connection and nothing answers.
  enum class Server { kUp, kGone, kSilent } server;
  // Each part must occur somewhere in the message, in any order. PORT stands for the port, known
  // only once the fixture runs.
  std::vector<std::string> says;
};

// Its name in the case list, instead of the bytes of the record.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class SshSourceRefusalTest : public ::testing::TestWithParam<Refusal> {};

// Starts a server for the case, stops or freezes it if asked, and expects connect() to throw a
// V2vError with all the parts. Then it checks that known_hosts is unchanged and that no process,
// socket or control path remains.
TEST_P(SshSourceRefusalTest, ConnectThrowsTheOperatorsTextAndLeavesNothing) {
  const Refusal& refusal = GetParam();
  test::SshdFixture sshd(refusal.options);
  const std::string port = std::to_string(sshd.port());
  if (refusal.server == Refusal::Server::kGone) sshd.stop();
  if (refusal.server == Refusal::Server::kSilent) sshd.freeze();
  const std::string before = test::readFile(sshd.knownHostsPath());
  test::TempDir sockets;
  SshTimings timings = quickTimings();
  // Bounds the silent case, where the port accepts and nothing more comes: it waits 2 s instead of
  // the 10 s of quickTimings().
  timings.connectTimeoutSeconds = 2;
  OpenSshSourceHost host(timings, sockets.path());
  try {
    host.connect(sshd.location("/vmfs/volumes/datastore1/app01"));
    ADD_FAILURE() << "connected";
  } catch (const V2vError& e) {
    EXPECT_TRUE(e.stage().empty());
    EXPECT_FALSE(e.alreadyReported());
    const std::string message = e.what();
    // Copied, not referenced, because the placeholder is replaced in it. The search is
    // case-sensitive and replaces one occurrence: with port 40022, "port PORT has changed" becomes
    // "port 40022 has changed".
    for (std::string part : refusal.says) {
      const std::size_t at = part.find("PORT");
      if (at != std::string::npos) part.replace(at, 4, port);
      EXPECT_NE(message.find(part), std::string::npos) << "no \"" << part << "\" in " << message;
    }
  }
  // Nothing accepted, nothing left running or on disk.
  EXPECT_EQ(test::readFile(sshd.knownHostsPath()), before);
  EXPECT_TRUE(host.controlPath().empty());
  EXPECT_TRUE(emptyFolder(sockets.path()));
  EXPECT_TRUE(ownChildrenBesides(sshd).empty());
}

test::SshdOptions withKey(test::SshdOptions::HostKey key) {
  test::SshdOptions options;
  options.hostKey = key;
  return options;
}

test::SshdOptions unauthorized() {
  test::SshdOptions options;
  options.authorizeClient = false;
  return options;
}

// The last two cases share their opening words and differ in the cause: a closed port is refused
// at once, a silent one runs into the time limit. Both use default options, so key and login play
// no part.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SshSourceRefusalTest,
    ::testing::Values(
        Refusal{"UnknownHostKey", withKey(test::SshdOptions::HostKey::kUnknown),
                Refusal::Server::kUp,
                {"the SSH host key of 127.0.0.1 port PORT is not in your known_hosts",
                 "ssh-keyscan -p PORT 127.0.0.1 >> ~/.ssh/known_hosts",
                 "ssh-keygen -lF '[127.0.0.1]:PORT'"}},
        Refusal{"ChangedHostKey", withKey(test::SshdOptions::HostKey::kChanged),
                Refusal::Server::kUp,
                {"the SSH host key of 127.0.0.1 port PORT has changed",
                 "ssh-keygen -R '[127.0.0.1]:PORT'", "Offending ED25519 key in"}},
        Refusal{"LoginRefused", unauthorized(), Refusal::Server::kUp,
                {"the SSH host root@127.0.0.1 port PORT refused the login",
                 "Permission denied (publickey)", "/etc/ssh/keys-root/authorized_keys"}},
        Refusal{"Unreachable", {}, Refusal::Server::kGone,
                {"cannot reach the SSH host root@127.0.0.1 port PORT:", "Connection refused"}},
        Refusal{"Silent", {}, Refusal::Server::kSilent,
                {"cannot reach the SSH host root@127.0.0.1 port PORT:", "timed out"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server killed (the link closes) or frozen (the link stays up and nothing answers).
class SshSourceLostLinkTest : public ::testing::TestWithParam<bool> {};

// The parameter chooses between freezing and stopping the server after a successful listing; what
// follows must hold for both.
TEST_P(SshSourceLostLinkTest, LaterCallsGiveErrorResultsAndCloseReturns) {
  test::SshdFixture sshd;
  Datastore store;
  test::TempDir sockets;
  OpenSshSourceHost host(quickTimings(), sockets.path());
  host.connect(sshd.location(store.folder));
  // Shows the link working first, so that the failures below can only come from its loss.
  ASSERT_TRUE(host.list(store.folder));
  if (GetParam()) {
    sshd.freeze();
  } else {
    sshd.stop();
  }
  const RemoteRead read = host.readHead(store.folder + "/app01.vmx", 100);
  EXPECT_FALSE(read.ok);
  // The text must name the loss and not a call that took too long. For the frozen server this
  // depends on the keep-alives giving up, after about 2 s, well before the 60 s call limit.
  EXPECT_NE(read.error.find("was lost"), std::string::npos) << read.error;
  EXPECT_FALSE(host.list(store.folder));
  // Has to return although the server can no longer answer, and still remove the master and its
  // socket.
  host.close();
  EXPECT_TRUE(emptyFolder(sockets.path()));
  EXPECT_TRUE(ownChildrenBesides(sshd).empty());
}

INSTANTIATE_TEST_SUITE_P(Links, SshSourceLostLinkTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Frozen" : "Killed"; });

}  // namespace
}  // namespace tarvolin
