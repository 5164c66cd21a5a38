// Step 5 under the host lock: what the lock covers, the re-check of name and MACs, and the
// rollback of a pool that virt-install defined for the output folder.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "pipeline_fixture.hpp"
#include "host/host_lock.hpp"
#include "support/operator_texts.hpp"

namespace tarvolin {
namespace test {
namespace {
namespace fs = std::filesystem;

// A mount namespace of this process's own: as root directly, otherwise inside a user
// namespace where this user is root, so that the test runs unprivileged too.
bool privateMountNamespace() {
  if (geteuid() == 0) return unshare(CLONE_NEWNS) == 0;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  const auto put = [](const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out.flush());
  };
  return put("/proc/self/setgroups", "deny") &&
         put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

const char kMac[] = "00:50:56:3a:00:01";

class DefineTest : public PipelineTest {
 protected:
  bool lockHeldHere() const { return lockHeldOn(hostLock_); }
  std::string image() const { return out_ + "/" + vmName_ + ".qcow2"; }
  std::string nameText() const { return "ERROR: A VM named '" + vmName_ + "' already exists in Tarvolin."; }
  // Another run defines `name` (with kMac) while this one converts its disks.
  void otherRunDefinesDuring(const std::string& at, const std::string& name) {
    world_.onCall = [this, at, name](const std::string& call) {
      if (call.rfind(at, 0) == 0 && world_.count(at) == 1) {
        world_.domains.push_back({name, "<interface><mac address='" + std::string(kMac) + "'/>"});
      }
    };
  }
  // Runs in a child process, so that the signal state stays there, while this process
  // holds `lock` and calls whileRunning(child pid); the lock is released after that. The
  // child writes the calls it made to calls.txt.
  // `childSetup`, when given, runs in the child first; false ends the child with 99.
  Outcome runInChild(std::optional<HostLock>& lock,
                     const std::function<void(pid_t)>& whileRunning,
                     const std::function<bool()>& childSetup = {}) {
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      lock.reset();  // the child's copy of the descriptor; the parent's keeps the lock
      if (childSetup && !childSetup()) _exit(99);
      const Outcome o = run();
      std::string calls;
      for (const std::string& c : world_.calls) calls += c + "\n";
      writeFile(root_.file("calls.txt"), calls);
      exitChildWith(o);
    }
    whileRunning(pid);
    lock.reset();
    return childOutcome(pid);
  }
};

TEST_F(DefineTest, LockCoversRecheckXmlAndDefinitionOnly) {
  setVmx("firmware", "efi");
  setVmx("ethernet0.generatedAddress", kMac);
  world_.domains = {{"tarvolin-test-other", "<mac address='00:50:56:3a:00:02'/>"}};
  std::vector<std::string> held, free;
  world_.onCall = [&](const std::string& call) { (lockHeldHere() ? held : free).push_back(call); };
  const Outcome o = run();
  ASSERT_EQ(o.code, 0) << o.rawErr;
  EXPECT_EQ(held, (std::vector<std::string>{"domainExists " + vmName_, "listDomains",
                                            "dumpDomainXml tarvolin-test-other", "listPools",
                                            "buildDomainXml", "defineDomain"}));
  for (const std::string& call : {std::string("convert ") + diskPath(0),
                                  std::string("ensureEfiFallback")}) {
    EXPECT_TRUE(contains(free, call)) << call << " ran under the lock";
  }
  EXPECT_FALSE(lockHeldHere()) << "the lock outlived the run";
}

TEST_F(DefineTest, RecheckFindsWhatAnotherRunDefinedMeanwhile) {
  setVmx("ethernet0.generatedAddress", "00:50:56:3A:00:01");
  const struct {
    const char* name;
    bool sameName;
  } cases[] = {{"Name", true}, {"Mac", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = FakeWorld();
    world_.poolPath = out_;
    const std::string other = c.sameName ? vmName_ : "tarvolin-test-winner";
    otherRunDefinesDuring("convert", other);
    const Outcome o = run();
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, (std::vector<std::string>{
                         c.sameName ? nameText() : "ERROR: " + macInUseLine("00:50:56:3A:00:01", other),
                         "WARN:  Rolling back: deleting " + image()}));
    EXPECT_EQ(world_.count("buildDomainXml"), 0);
    EXPECT_EQ(world_.count("defineDomain"), 0);
    EXPECT_TRUE(world_.undefined.empty()) << "the other run's domain must stay";
    EXPECT_FALSE(fileExists(image()));
    EXPECT_NE(record().find(" result=failure stage=vm_create "), std::string::npos) << record();
    EXPECT_FALSE(lockHeldHere());
  }
}

// Step 2 takes a listing virsh did not give for "no clash"; the re-check under the lock
// refuses instead, since libvirt would take the duplicate MAC. A domain that went away
// between the listing and its dump is no clash.
TEST_F(DefineTest, RecheckFailsClosedWhenVirshCannotBeAsked) {
  const struct {
    const char* name;
    bool withMac;
    bool listFails;
    bool dumpFails;
    bool goneBeforeItsDump;  // the other domain is undefined just before the re-check's dump
    int listings;            // of step 2 and the re-check
    const char* failed;      // what the error names; "" when the run goes through
  } cases[] = {
      {"ListFails", true, true, false, false, 2, "virsh list"},
      // The dump fails twice, with a listing in between that still shows the domain.
      {"DumpFails", true, false, true, false, 3, "virsh dumpxml tarvolin-test-other"},
      {"GoneBeforeItsDump", true, false, false, true, 3, ""},
      {"NoMacToCheck", false, true, true, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_ = FakeWorld();
    world_.poolPath = out_;
    world_.domains = {{"tarvolin-test-other", "<mac address='00:50:56:3a:00:02'/>"}};
    world_.domainListFails = c.listFails;
    world_.domainDumpFails = c.dumpFails;
    if (c.goneBeforeItsDump) {
      world_.onCall = [this](const std::string& call) {
        if (call == "dumpDomainXml tarvolin-test-other" && world_.count(call) == 2) {
          world_.domains.clear();
        }
      };
    }
    if (c.withMac) {
      setVmx("ethernet0.generatedAddress", kMac);
    } else {
      removeVmx("ethernet0.generatedAddress");
    }
    const Outcome o = run();
    EXPECT_EQ(world_.count("listDomains"), c.listings);
    if (*c.failed == '\0') {
      EXPECT_EQ(o.code, 0) << o.rawErr;
      EXPECT_EQ(world_.count("defineDomain"), 1);
      fs::remove(image());  // the next case plans it again
      continue;
    }
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, (std::vector<std::string>{
                         "ERROR: Could not check the source MACs against this host's VMs once "
                         "more: " + std::string(c.failed) + " failed.",
                         "ERROR: A duplicate MAC cannot be ruled out, so the VM is not defined. "
                         "Re-run once virsh answers.",
                         "WARN:  Rolling back: deleting " + image()}));
    EXPECT_EQ(world_.count("buildDomainXml"), 0);
    EXPECT_EQ(world_.count("defineDomain"), 0);
    EXPECT_FALSE(fileExists(image()));
    EXPECT_EQ(o.out.back(), "Partial conversion rolled back; no Tarvolin VM left behind.");
    EXPECT_NE(record().find(" result=failure stage=vm_create "), std::string::npos) << record();
    EXPECT_FALSE(lockHeldHere());
  }
}

// Step 2 cannot refuse a name virsh does not look up; the re-check under the lock does.
TEST_F(DefineTest, RecheckRefusesANameVirshCannotLookUp) {
  world_.domainQueryFails = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(world_.count("domainExists " + vmName_), 2);
  EXPECT_EQ(o.err, (std::vector<std::string>{
                       "ERROR: Could not check once more whether a VM named '" + vmName_ +
                           "' exists: virsh dominfo and virsh list failed.",
                       "ERROR: A name clash cannot be ruled out, so the VM is not defined. "
                       "Re-run once virsh answers.",
                       "WARN:  Rolling back: deleting " + image()}));
  EXPECT_EQ(world_.count("buildDomainXml"), 0);
  EXPECT_EQ(world_.count("defineDomain"), 0);
  EXPECT_NE(record().find(" result=failure stage=vm_create "), std::string::npos) << record();
  EXPECT_FALSE(lockHeldHere());
}

TEST_F(DefineTest, RecheckSeesAStaticMac) {
  setVmx("ethernet0.present", "TRUE");
  setVmx("ethernet0.addressType", "static");
  setVmx("ethernet0.address", kMac);
  setVmx("ethernet0.generatedAddress", "00:50:56:3a:00:09");
  otherRunDefinesDuring("convert", "tarvolin-test-winner");
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, (std::vector<std::string>{"ERROR: " + macInUseLine(kMac, "tarvolin-test-winner"),
                                             "WARN:  Rolling back: deleting " + image()}));
  EXPECT_EQ(world_.count("defineDomain"), 0);
  EXPECT_NE(record().find(" result=failure stage=vm_create "), std::string::npos) << record();
}

TEST_F(DefineTest, NameClashEndsTheSameWayWhoeverCatchesIt) {
  // The re-check sees the domain; or it appears just after the re-check and virsh refuses.
  otherRunDefinesDuring("convert", vmName_);
  const Outcome byRecheck = run();
  const std::string recheckRecord = record();

  world_ = FakeWorld();
  world_.poolPath = out_;
  world_.defineError = "error: operation failed: domain '" + vmName_ + "' already exists\n";
  otherRunDefinesDuring("defineDomain", vmName_);
  const Outcome byLibvirt = run();

  EXPECT_EQ(byRecheck.code, 1);
  EXPECT_EQ(byLibvirt.code, byRecheck.code);
  EXPECT_EQ(byLibvirt.err, byRecheck.err);
  EXPECT_EQ(byLibvirt.err.front(), nameText());
  EXPECT_EQ(byLibvirt.out.back(), byRecheck.out.back());
  EXPECT_TRUE(world_.undefined.empty());
  const std::string libvirtRecord = record();  // the newest record of this VM
  EXPECT_NE(libvirtRecord.find(" result=failure stage=vm_create "), std::string::npos);
  EXPECT_NE(recheckRecord.find(" result=failure stage=vm_create "), std::string::npos);
}

TEST_F(DefineTest, VerboseShowsVirshTextOfALostName) {
  opts_.verbose = true;
  world_.defineError = "error: domain exists\n";
  otherRunDefinesDuring("defineDomain", vmName_);
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  const int at = indexOf(o.err, "  virsh define failed:");
  ASSERT_GE(at, 0) << o.rawErr;
  EXPECT_EQ(o.err.at(at + 1), "  error: domain exists");
  EXPECT_EQ(o.err.at(at + 2), nameText());
}

struct PoolCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;  // pools that exist ("OUT": out_)
  const char* newPoolAt;  // where virt-install defines one: "OUT", "OUT/", "ELSEWHERE", ""
  bool defineFails;
  bool firstListingFails;
  std::vector<std::string> removed;
};

class PoolRollbackTest : public DefineTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PoolRollbackTest, OnlyANewPoolOfTheOutputFolderGoes) {
  const PoolCase& c = GetParam();
  auto where = [this](const std::string& at) {
    if (at == "OUT") return out_;
    if (at == "OUT/") return out_ + "/";
    if (at == "ELSEWHERE") return root_.path() + "/elsewhere";
    return at;
  };
  for (const auto& p : c.before) world_.pools.emplace_back(p.first, where(p.second));
  const std::string newAt = where(c.newPoolAt);
  if (!newAt.empty()) world_.poolMadeByXml = std::make_pair(std::string("vm-out"), newAt);
  if (c.defineFails) world_.defineError = "error: refused\n";
  if (c.firstListingFails) {
    world_.poolListFails = true;
    world_.onCall = [this](const std::string& call) {
      if (call == "buildDomainXml") world_.poolListFails = false;
    };
  }
  const Outcome o = run();
  EXPECT_EQ(o.code, c.defineFails ? 1 : 0) << o.rawErr;
  EXPECT_EQ(world_.removedPools, c.removed);
  for (const std::string& name : c.removed) {
    EXPECT_TRUE(contains(o.err, "WARN:  Rolling back: removing storage pool '" + name + "' (" +
                                    newAt + ").")) << o.rawErr;
  }
  EXPECT_EQ(fileExists(image()), !c.defineFails);
  EXPECT_FALSE(lockHeldHere());
}

const PoolCase kPoolCases[] = {
    {"NewPoolOfTheFolderGoes", {{"default", "/var/lib/libvirt/images"}}, "OUT", true, false,
     {"vm-out"}},
    {"TrailingSlashIsTheSameFolder", {}, "OUT/", true, false, {"vm-out"}},
    {"SuccessKeepsIt", {}, "OUT", false, false, {}},
    {"PoolThatExistedStays", {{"mine", "OUT"}}, "", true, false, {}},
    {"NewPoolElsewhereStays", {}, "ELSEWHERE", true, false, {}},
    {"UnknownBeforeMeansKeep", {}, "OUT", true, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PoolRollbackTest, ::testing::ValuesIn(kPoolCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DefineTest, FailureAfterTheDefinitionTakesTheLockAgainForThePool) {
  opts_.outputDir.clear();  // the default pool's folder, so that step 6 runs
  world_.poolMadeByXml = std::make_pair(std::string("vm-out"), out_);
  world_.refreshThrows = "pool went away";
  bool heldAtRemoval = false;
  world_.onCall = [&](const std::string& call) {
    if (call == "removePool vm-out") heldAtRemoval = lockHeldHere();
  };
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(world_.undefined, std::vector<std::string>{vmName_});
  EXPECT_EQ(world_.removedPools, std::vector<std::string>{"vm-out"});
  EXPECT_TRUE(heldAtRemoval);
  EXPECT_FALSE(lockHeldHere());
}

// A pool the rollback cannot remove is named, so that the operator can remove it.
TEST_F(DefineTest, PoolThatStaysIsReported) {
  world_.poolMadeByXml = std::make_pair(std::string("vm-out"), out_);
  world_.defineError = "error: refused\n";
  world_.poolRemovalFails = true;
  const Outcome o = run();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(world_.removedPools, std::vector<std::string>{"vm-out"});
  const int at = indexOf(o.err, "WARN:  Rolling back: removing storage pool 'vm-out' (" + out_ + ").");
  ASSERT_GE(at, 0) << o.rawErr;
  EXPECT_EQ(o.err.at(at + 1),
            "WARN:  Could not remove storage pool 'vm-out'; it is still defined (virsh "
            "pool-undefine vm-out).");
  EXPECT_FALSE(fileExists(image()));
  EXPECT_FALSE(lockHeldHere());
}

// A run waits for the lock another process holds, and goes on once it is free.
TEST_F(DefineTest, WaitsForTheLockAndProceeds) {
  opts_.verbose = true;
  std::optional<HostLock> other = HostLock::acquire(hostLock_);
  ASSERT_TRUE(other && other->held());
  const Outcome o = runInChild(other, [](pid_t) { usleep(400 * 1000); });
  EXPECT_EQ(o.code, 0) << o.rawErr;
  const int waiting = indexOf(o.err, "  Waiting for the host lock " + hostLock_ +
                                         " (another run holds it)...");
  ASSERT_GE(waiting, 0) << o.rawErr;
  EXPECT_EQ(o.err.at(waiting + 1).rfind("  Host lock taken after ", 0), 0u) << o.rawErr;
  EXPECT_GE(countPrefix(o.err, "  Host lock released after "), 1) << o.rawErr;
  EXPECT_NE(readFile(root_.file("calls.txt")).find("defineDomain\n"), std::string::npos);
}

// Ctrl-C while waiting ends the run at once, without rollback, like any signal.
TEST_F(DefineTest, SignalEndsTheWait) {
  opts_.verbose = true;
  std::optional<HostLock> mine = HostLock::acquire(hostLock_);
  ASSERT_TRUE(mine && mine->held());
  const Outcome o = runInChild(mine, [this](pid_t child) {
    // The image exists once step 3 is over; the wait follows at once.
    for (int i = 0; i < 500 && !fileExists(image()); ++i) usleep(10 * 1000);
    usleep(200 * 1000);
    ::kill(child, SIGINT);
  });
  EXPECT_EQ(o.code, 130) << o.rawErr;
  const std::string calls = readFile(root_.file("calls.txt"));
  EXPECT_EQ(calls.find("buildDomainXml"), std::string::npos) << calls;
  EXPECT_TRUE(contains(o.err, "  Waiting for the host lock " + hostLock_ +
                                  " (another run holds it)..."))
      << o.rawErr;
  EXPECT_EQ(countPrefix(o.err, "WARN:  Rolling back"), 0);
  EXPECT_TRUE(fileExists(image())) << "an interrupted run keeps what it made";
  EXPECT_NE(record().find(" result=interrupted "), std::string::npos) << record();
}

// The lock file cannot be created (its folder is read-only in the child's own mount
// namespace): the run fails at the definition stage, nothing is generated, and the
// images go.
TEST_F(DefineTest, LockThatCannotBeTakenFailsTheDefinition) {
  const std::string dir = fs::path(hostLock_).parent_path().string();
  std::optional<HostLock> none;
  const Outcome o = runInChild(none, [](pid_t) {}, [&dir] {
    return privateMountNamespace() &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
  });
  ASSERT_NE(o.code, 99) << "no private read-only " << dir;
  EXPECT_EQ(o.code, 1) << o.rawErr;
  EXPECT_EQ(o.err, (std::vector<std::string>{
                       "ERROR: Could not take the host lock that keeps concurrent runs from defining",
                       "ERROR: clashing VMs: open " + hostLock_ + ": Read-only file system",
                       "WARN:  Rolling back: deleting " + image()}));
  EXPECT_EQ(readFile(root_.file("calls.txt")).find("buildDomainXml"), std::string::npos);
  EXPECT_NE(record().find(" result=failure stage=vm_create "), std::string::npos) << record();
}

// A lock held longer than --lock-wait: the run gives up after that wait, names the holder
// and rolls back.
TEST_F(DefineTest, HeldLockFailsTheRunAfterTheConfiguredWait) {
  opts_.verbose = true;
  opts_.lockWaitSecs = 1;
  std::optional<HostLock> other = HostLock::acquire(hostLock_);
  ASSERT_TRUE(other && other->held());
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = runInChild(other, [](pid_t child) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.code, 1) << o.rawErr;
  EXPECT_GE(waited, std::chrono::seconds(1));
  const std::string lock = hostLock_;
  const std::string holder = "process " + std::to_string(getpid()) + " has held it for ";
  const int gaveUp =
      indexOf(o.err, "ERROR: Gave up waiting for the host lock " + lock + " after 1 s (--lock-wait):");
  ASSERT_GE(gaveUp, 0) << o.rawErr;
  const std::string named = o.err.at(gaveUp + 1);
  EXPECT_EQ(named.rfind("ERROR: " + holder, 0), 0u) << named;
  EXPECT_EQ(named.substr(named.size() - 3), " s.") << named;
  EXPECT_EQ(countPrefix(o.err, "  Host lock " + lock + ": " + holder), 1) << o.rawErr;
  EXPECT_TRUE(contains(o.err, "  Host lock " + lock + ": " + holder + "0 s; waiting at most 1 s.") ||
              contains(o.err, "  Host lock " + lock + ": " + holder + "1 s; waiting at most 1 s."))
      << o.rawErr;
  EXPECT_TRUE(contains(o.err, "WARN:  Rolling back: deleting " + image())) << o.rawErr;
  EXPECT_FALSE(fileExists(image()));
  EXPECT_EQ(readFile(root_.file("calls.txt")).find("buildDomainXml"), std::string::npos);
  EXPECT_NE(record().find(" result=failure stage=vm_create "), std::string::npos) << record();
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
