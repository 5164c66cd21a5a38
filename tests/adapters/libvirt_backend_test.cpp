#include "host/libvirt_backend.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_fixtures.hpp"
#include "support/test_support.hpp"
#include "host/domain_xml_builder.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- canned output --------------------------------------------------------

struct PoolPathCase {
  const char* label;
  const char* xml;
  // No value means that no usable path was found; an empty or blank element counts as that too,
  // not as an empty path.
  std::optional<std::string> expected;
};

// Several rows are fragments, not well-formed XML, and still give a path, so the parser must not
// insist on a whole document. Trimming touches the ends only: the blank inside "/srv/my images"
// stays. A closing tag counts only after the opening one, which is why "</path><path>/x" gives
// nothing.
TEST(VirshOutputParsing, PoolPathIsTheFirstTrimmedPathElement) {
  const PoolPathCase cases[] = {
      {"dir pool", "<pool type='dir'>\n  <target>\n    <path>/var/lib/libvirt/images</path>\n",
       "/var/lib/libvirt/images"},
      {"CRLF", "<pool>\r\n<target>\r\n<path>/srv/vm</path>\r\n</target>\r\n</pool>\r\n", "/srv/vm"},
      {"blanks and line feeds around", "<path> \t\r\n /srv/my images \n\t</path>", "/srv/my images"},
      {"first element wins", "<source><path>/dev/sdb</path></source><path>/srv</path>", "/dev/sdb"},
      {"no trailing newline", "<path>/srv/vm</path>", "/srv/vm"},
      {"empty element", "<pool><path></path></pool>", std::nullopt},
      {"blanks only", "<path> \r\n\t </path>", std::nullopt},
      {"truncated", "<pool><target><path>/x", std::nullopt},
      {"closing tag only before", "</path><path>/x", std::nullopt},
      {"upper case tags", "<PATH>/srv/vm</PATH>", std::nullopt},
      {"no path element", "<pool type='logical'><name>vg</name></pool>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // EXPECT lets the remaining rows run after a failure, and the label tells which row it was.
  for (const PoolPathCase& c : cases) {
    EXPECT_EQ(parsePoolPath(c.xml), c.expected) << c.label;
  }
}

struct ListedCase {
  const char* label;
  const char* output;
  bool listed;
};

// Blanks and a carriage return are dropped at the end of a line but kept at its start, where they
// count as part of the name: "default \t" matches and " default" does not. The comparison minds
// case and takes no prefix in either direction, so a pool "default2" cannot pass for "default".
TEST(VirshOutputParsing, ListedNameMatchesWholeLinesOnly) {
  const ListedCase cases[] = {
      {"virsh listing", "default\n\n", true},
      {"carriage return", "default\r\n", true},
      {"trailing blanks", "other\ndefault \t\n", true},
      {"no trailing newline", "other\ndefault", true},
      {"leading blank", " default\n", false},
      {"longer name", "default2\n", false},
      {"prefix of the name", "defaul\n", false},
      {"upper case", "DEFAULT\n", false},
      {"empty output", "", false},
      {"only blank lines", "\n \r\n\t\n", false},
  };
  for (const ListedCase& c : cases) {
    EXPECT_EQ(lineListed(c.output, "default"), c.listed) << c.label;
  }
}

TEST(VirshOutputParsing, ListedLinesDropBlankLinesAndTrailingBlanks) {
  EXPECT_EQ(listedLines("web01\n\ndb01 \n"), (std::vector<std::string>{"web01", "db01"}));
  // The line holding only a carriage return is empty once trimmed and is dropped; " b" keeps its
  // leading blank, and the last line counts without a line feed.
  EXPECT_EQ(listedLines("a\r\n b\t\r\n\r\nc"), (std::vector<std::string>{"a", " b", "c"}));
  EXPECT_TRUE(listedLines("").empty());
  EXPECT_TRUE(listedLines("\n\n \n").empty());
}

// ---- a recording stand-in for virsh ----------------------------------------

// A virsh on PATH that logs its arguments, one call per line, each argument in
// brackets, and fails the "--nvram" form or everything as configured.
class StubVirsh {
 public:
  // The script's folder goes in front of the old PATH, which stays so that the script finds
  // dirname and cat. The canned output is kept in a file of its own and needs no shell quoting. A
  // call is logged before the exit code is chosen, so failing calls show up in the log as well.
  // The blanks put around $* make --nvram match as a whole argument, even as the last one.
  StubVirsh(int exitCode, int nvramExitCode, const std::string& output)
      : path_(dir_.path() + ":" + getenv("PATH")) {
    writeFile(dir_.file("out"), output);
    writeFile(dir_.file("virsh"),
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "line=virsh\n"
              "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
              "echo \"$line\" >> \"$d/calls\"\n"
              "cat \"$d/out\"\n"
              "case \" $* \" in *' --nvram '*) exit " +
                  std::to_string(nvramExitCode) + ";; esac\nexit " + std::to_string(exitCode) +
                  "\n");
    chmod(dir_.file("virsh").c_str(), 0755);
  }
  std::string calls() const { return readFile(dir_.file("calls")); }

 private:
  // The order of these two matters: path_ is built from dir_, and on destruction the PATH override
  // goes before the folder it points to.
  TempDir dir_;
  PathOverride path_;
};

// The names hold a blank, a semicolon, quotes and a dollar sign, which a shell would split or
// expand; the brackets in the log show that each arrives as one unchanged argument. The log is
// compared as a whole, so an additional call or another order fails too. Removing a pool accounts
// for two lines, destroy and then undefine.
TEST(VirshBackendStub, EachOperationRunsItsArgumentVector) {
  StubVirsh stub(0, 0, "");
  VirshLibvirtBackend virsh;
  virsh.isReachable();
  virsh.networkDefined("net one");
  virsh.networkActive("default");
  virsh.defaultPoolPath();
  virsh.domainExists("vm;one");
  virsh.listDomains();
  virsh.dumpDomainXml("vm 'two'");
  virsh.refreshPool("pool $x", nullptr);
  virsh.listPools();
  virsh.poolTargetPath("pool $x");
  removesPool(virsh, "pool $x");
  EXPECT_EQ(stub.calls(),
            "virsh [version]\n"
            "virsh [net-info] [net one]\n"
            "virsh [net-list] [--name]\n"
            "virsh [pool-dumpxml] [default]\n"
            "virsh [dominfo] [vm;one]\n"
            "virsh [list] [--all] [--name]\n"
            "virsh [dumpxml] [vm 'two']\n"
            "virsh [pool-refresh] [pool $x]\n"
            "virsh [pool-list] [--all] [--name]\n"
            "virsh [pool-dumpxml] [pool $x]\n"
            "virsh [pool-destroy] [pool $x]\n"
            "virsh [pool-undefine] [pool $x]\n");
}

struct UndefineCase {
  int nvramExitCode;
  const char* expectedCalls;
  // What undefines() must report, not whether a retry took place.
  bool undefined;
};

TEST(VirshBackendStub, UndefineRetriesWithoutNvramOnlyWhenThatFails) {
  const UndefineCase cases[] = {
      {0, "virsh [undefine] [vm1] [--nvram]\n", true},
      {1, "virsh [undefine] [vm1] [--nvram]\nvirsh [undefine] [vm1]\n", false},
  };
  for (const UndefineCase& c : cases) {
    // The plain form fails in both rows. Success in the first can thus come only from the --nvram
    // call, and the second shows that the retry's own failure is reported.
    StubVirsh stub(1, c.nvramExitCode, "");
    VirshLibvirtBackend virsh;
    EXPECT_EQ(undefines(virsh, "vm1"), c.undefined);
    EXPECT_EQ(stub.calls(), c.expectedCalls) << "--nvram exit code " << c.nvramExitCode;
  }
}

TEST(VirshBackendStub, FailedQueriesAnswerNoWhateverTheyPrinted) {
  // The output would satisfy the parsers: it lists "default" and holds a path. Only the exit code
  // 1 tells the backend to disregard it.
  StubVirsh stub(1, 1, "default\n<path>/srv/vm</path>\n");
  VirshLibvirtBackend virsh;
  EXPECT_FALSE(virsh.networkActive("default"));
  // A failed domain listing or dump is not an empty one: the MAC check under the lock
  // must not take it for "no clash".
  EXPECT_FALSE(virsh.listDomains().has_value());
  EXPECT_FALSE(virsh.defaultPoolPath().has_value());
  EXPECT_FALSE(virsh.dumpDomainXml("x").has_value());
  // A failed pool listing is not an empty one: the rollback must not take every pool as new.
  EXPECT_FALSE(virsh.listPools().has_value());
  EXPECT_FALSE(virsh.poolTargetPath("x").has_value());
  EXPECT_FALSE(removesPool(virsh, "x"));
  // dominfo fails alike for a missing domain and an unreachable libvirt: the listing decides.
  EXPECT_EQ(virsh.domainExists("x"), std::nullopt);
}

// ---- no virsh on PATH -------------------------------------------------------

TEST(VirshBackendNoTool, EveryQueryAnswersNoAndDefineThrowsAnEmptyMessage) {
  TempDir emptyDir;
  // Taken before the backend runs, so that temp files already there are not blamed on this test.
  std::vector<std::string> before = domainTempFiles();
  {
    // PATH is replaced here, not extended, so a virsh installed on the host cannot be found.
    PathOverride path(emptyDir.path());
    VirshLibvirtBackend virsh;
    EXPECT_FALSE(virsh.isReachable());
    EXPECT_FALSE(virsh.networkDefined("default"));
    EXPECT_FALSE(virsh.networkActive("default"));
    EXPECT_FALSE(virsh.defaultPoolPath().has_value());
    EXPECT_EQ(virsh.domainExists("default"), std::nullopt);
    EXPECT_FALSE(virsh.listDomains().has_value());
    EXPECT_FALSE(virsh.dumpDomainXml("default").has_value());
    RecordingObserver observer;
    EXPECT_FALSE(virsh.refreshPool("default", &observer));
    // The observer is told of the end exactly once, even though no program could be started.
    EXPECT_EQ(observer.finishes, 1);
    EXPECT_FALSE(undefines(virsh, uniqueName("notool")));
    try {
      virsh.defineDomain("<domain/>", nullptr);
      ADD_FAILURE() << "defineDomain did not throw";
    } catch (const V2vError& e) {
      // No virsh ran, so there is no standard error to carry and the message stays empty.
      EXPECT_STREQ(e.what(), "");
      EXPECT_EQ(e.stage(), "");
      EXPECT_FALSE(e.alreadyReported());
    }
  }
  EXPECT_TRUE(leakedTempFiles(before).empty());
}

// Runs in the death-test child: a read-only /tmp in a private mount namespace,
// so that mkstemp fails without touching the host's /tmp.
[[noreturn]] void defineWithReadOnlyTmp() {
  // The order matters: first a mount namespace of its own, then private propagation from the root
  // down, and only then the tmpfs. On a host with shared mounts, the new /tmp would otherwise
  // spread back to it. These calls need root rights; without them the child exits with 2 and the
  // test fails, it is not skipped.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) {
    std::fputs("no private read-only /tmp", stderr);
    _exit(2);
  }
  try {
    VirshLibvirtBackend().defineDomain("<domain/>", nullptr);
  } catch (const V2vError& e) {
    // The parent matches this text on standard error. The exit codes tell the outcomes apart: 0
    // for the expected exception, 3 for one with a stage or already reported, 4 for no exception.
    std::fputs(e.what(), stderr);
    _exit(e.stage().empty() && !e.alreadyReported() ? 0 : 3);
  }
  _exit(4);
}

TEST(VirshDefineDeathTest, ReportsWhenNoTempFileCanBeMade) {
  // The statement runs in a child process, so the changed mounts end with it. The anchors in the
  // pattern allow nothing before or after the message, not even a line feed.
  EXPECT_EXIT(defineWithReadOnlyTmp(), ::testing::ExitedWithCode(0),
              "^Could not create a temp file for the VM XML\\.$");
}

// ---- the real daemon --------------------------------------------------------

TEST(VirshBackendLive, ReachesTheDaemonAndFindsTheDefaultPool) {
  VirshLibvirtBackend virsh;
  EXPECT_TRUE(virsh.isReachable());
  EXPECT_EQ(virsh.defaultPoolPath(), std::optional<std::string>("/var/lib/libvirt/images"));
}

TEST(VirshBackendLive, TellsDefinedFromActiveNetworks) {
  VirshLibvirtBackend virsh;
  EXPECT_TRUE(virsh.networkDefined("default"));
  EXPECT_TRUE(virsh.networkActive("default"));
  const std::string missing = uniqueName("no-net");
  EXPECT_FALSE(virsh.networkDefined(missing));
  EXPECT_FALSE(virsh.networkActive(missing));

  // Defined but never started: net-info knows it, net-list does not.
  TempDir dir;
  const std::string idle = uniqueName("idle-net");
  writeFile(dir.file("net.xml"), "<network><name>" + idle + "</name></network>");
  ASSERT_TRUE(run({"virsh", "net-define", dir.file("net.xml")}).ok());
  EXPECT_TRUE(virsh.networkDefined(idle));
  EXPECT_FALSE(virsh.networkActive(idle));
  // The two checks before this are EXPECT, not ASSERT, so that a failure there still gets here and
  // the network does not stay defined on the host.
  EXPECT_TRUE(run({"virsh", "net-undefine", idle}).ok());
}

TEST(VirshBackendLive, MissingDomainIsAbsentAndDumpsNothing) {
  VirshLibvirtBackend virsh;
  const std::string missing = uniqueName("no-domain");
  // A definite false, unlike the empty answer when virsh itself fails: the daemon can be asked,
  // and its listing lacks the name.
  EXPECT_EQ(virsh.domainExists(missing), std::optional<bool>(false));
  const std::optional<std::vector<std::string>> names = virsh.listDomains();
  ASSERT_TRUE(names.has_value());
  EXPECT_FALSE(contains(*names, missing));
  // virsh answers a failed dumpxml with a bare line feed on stdout: no XML at all.
  const std::optional<std::string> xml = virsh.dumpDomainXml(missing);
  // The dereference is evaluated only when the check fails, that is, when there is a value to
  // print.
  EXPECT_FALSE(xml.has_value()) << *xml;
  EXPECT_FALSE(undefines(virsh, missing));  // nothing to remove: refused, as V2vError
}

TEST(VirshBackendLive, RefreshesOnlyAPoolThatExists) {
  VirshLibvirtBackend virsh;
  RecordingObserver observer;
  EXPECT_TRUE(virsh.refreshPool("default", &observer));
  EXPECT_EQ(observer.finishes, 1);
  EXPECT_NE(observer.output.find("refreshed"), std::string::npos) << observer.output;
  EXPECT_FALSE(virsh.refreshPool(uniqueName("no-pool"), nullptr));
}

// The path of the temp file as virsh names it in "... from <path>".
std::string definedFrom(const std::string& text) {
  // For example, "defined from /tmp/tarvolin-v2v-domain-Ab12" and a line feed give the path
  // without the line feed. The path ends at the first blank or line feed, or with the text;
  // without the prefix the result is empty, which callers must check before they use it.
  std::size_t at = text.find("/tmp/tarvolin-v2v-domain-");
  if (at == std::string::npos) return "";
  std::size_t end = text.find_first_of(" \n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(VirshBackendLive, DefinesListsDumpsAndUndefinesABiosDomain) {
  const std::string name = uniqueName("bios");
  const std::string mac = uniqueMac(0x11);
  PoolImage image(name + ".qcow2");
  // Declared after the image and so destroyed before it: the domain goes first, then its disk.
  DomainGuard guard(name);
  VirshLibvirtBackend virsh;
  const std::string xml = virtInstallXml(name, image.path(), mac, false);

  RecordingObserver observer;
  virsh.defineDomain(xml, &observer);
  EXPECT_EQ(observer.finishes, 1);
  const std::string tempFile = definedFrom(observer.output);
  // An empty name would make the next check pass without testing anything, so the test stops here.
  ASSERT_FALSE(tempFile.empty()) << observer.output;
  EXPECT_FALSE(fileExists(tempFile));

  EXPECT_EQ(virsh.domainExists(name), std::optional<bool>(true));
  const std::optional<std::vector<std::string>> names = virsh.listDomains();
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(contains(*names, name));
  std::vector<std::string> macs;
  // Gathers the MAC addresses over the whole listing. A domain that has vanished adds none through
  // value_or(""); only this test's own domain must have a dump.
  for (const std::string& listed : *names) {
    // Another test's domain may go between the listing and the dump.
    const std::optional<std::string> xml = virsh.dumpDomainXml(listed);
    if (listed == name) {
      EXPECT_TRUE(xml.has_value());
    }
    for (const std::string& m : xmlAttrs(xml.value_or(""), "mac", "address")) macs.push_back(m);
  }
  EXPECT_TRUE(contains(macs, mac));

  EXPECT_TRUE(undefines(virsh, name));
  EXPECT_EQ(virsh.domainExists(name), std::optional<bool>(false));
  EXPECT_FALSE(contains(virsh.listDomains().value(), name));
}

TEST(VirshBackendLive, UndefinesAUefiDomainTogetherWithItsNvram) {
  const std::string name = uniqueName("uefi");
  PoolImage image(name + ".qcow2");
  DomainGuard guard(name);
  VirshLibvirtBackend virsh;
  virsh.defineDomain(virtInstallXml(name, image.path(), uniqueMac(0x12), true), nullptr);
  ASSERT_EQ(virsh.domainExists(name), std::optional<bool>(true));
  EXPECT_NE(virsh.dumpDomainXml(name).value_or("").find("firmware='efi'"), std::string::npos);

  // libvirt creates the variable store on the first start; put it in place
  // the same way, so that a plain undefine is refused.
  const std::string nvram = "/var/lib/libvirt/qemu/nvram/" + name + "_VARS.fd";
  std::error_code ec;
  std::filesystem::copy_file("/usr/share/OVMF/OVMF_VARS_4M.fd", nvram, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The counter-check: with the variable store in place a plain undefine must be refused. The
  // success of undefines() further down is then owed to the --nvram form.
  CommandResult plain = run({"virsh", "undefine", name});
  ASSERT_FALSE(plain.ok()) << "plain undefine removed the domain despite its nvram";
  EXPECT_NE(plain.stderrText.find("nvram"), std::string::npos) << plain.stderrText;

  EXPECT_TRUE(undefines(virsh, name));
  EXPECT_EQ(virsh.domainExists(name), std::optional<bool>(false));
  EXPECT_FALSE(fileExists(nvram));
  // Clears the store if the undefine left it. With the error code passed in, a file already gone
  // is no error and nothing is thrown.
  std::filesystem::remove(nvram, ec);
}

TEST(VirshBackendLive, RejectedDefinitionCarriesVirshStderrAndLeavesNoTempFile) {
  const std::string name = uniqueName("rejected");
  // Matters only if the broken XML should be accepted after all, so that no domain stays behind.
  DomainGuard guard(name);
  const std::string xml = "<domain type='qemu'><name>" + name + "</name>";
  std::vector<std::string> before = domainTempFiles();

  std::string message;
  try {
    VirshLibvirtBackend().defineDomain(xml, nullptr);
    ADD_FAILURE() << "an unclosed domain element was accepted";
  } catch (const V2vError& e) {
    message = e.what();
    EXPECT_EQ(e.stage(), "");
    EXPECT_FALSE(e.alreadyReported());
  }
  const std::string tempFile = definedFrom(message);
  ASSERT_FALSE(tempFile.empty()) << message;
  EXPECT_FALSE(fileExists(tempFile));
  EXPECT_TRUE(leakedTempFiles(before).empty());

  // The message is virsh's complete standard error for the same XML.
  TempDir dir;
  // The same XML goes to virsh directly, under another file name. Since virsh names the file in
  // its error, that path is swapped for the backend's temp file before the two texts are compared.
  writeFile(dir.file("d.xml"), xml);
  std::string expected = run({"virsh", "define", dir.file("d.xml")}).stderrText;
  // Without this stop, a path that is not found would make replace() throw on npos.
  ASSERT_NE(expected.find(dir.file("d.xml")), std::string::npos);
  expected.replace(expected.find(dir.file("d.xml")), dir.file("d.xml").size(), tempFile);
  EXPECT_EQ(message, expected);
  // More than one line feed shows that the error has several lines, so the comparison above would
  // notice a message cut to its first line.
  EXPECT_GT(std::count(message.begin(), message.end(), '\n'), 1);
}

}  // namespace
}  // namespace test
}  // namespace tarvolin
