// Argument parsing and the usage text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/cli.hpp"
#include "tarvolin/config.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// Runs parseArgs() on a plain list of arguments the way main() would get them. The list is taken
// by value because this helper adds a program name and hands out mutable pointers to the strings.
// Those strings die on return, so a result may be read later only as far as it holds copies of
// them.
ParseResult parse(std::vector<std::string> args) {
  // The name goes in before any pointer is taken, since inserting later would move the strings and
  // leave the pointers stale. It is not part of any expected invocation: the list {"-p"} must give
  // "-p" alone.
  args.insert(args.begin(), "/usr/sbin/whatever-name");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // argv ends with a null pointer, as C and C++ promise to main(). The count passed on comes from
  // args, so it leaves this entry out: {"-p"} gives a count of 2 and three pointers.
  argv.push_back(nullptr);
  return parseArgs(static_cast<int>(args.size()), argv.data());
}

// One row of the main table: the arguments without the program name, and everything parseArgs()
// should return for them.
struct ParseCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> args;
  // The options as they stand when parsing ends, also where it ends early on help or on an error.
  Options want;
  bool help;
  // The exact message, or empty when no error is expected; the expected hadError is derived from
  // it.
  std::string error;
};

// Builds the expected Options in one expression. The four flags are positional, in the order
// virtio, yes, dry-run, verbose, and swapping two of them still compiles.
Options opts(std::string path, std::string out, std::string vm, bool virtio, bool yes, bool dry,
             bool verbose, std::string invocation) {
  // Fields not set below keep their defaults, and ParseArgsTest does not compare them. Options
  // such as keepNicNames, fixGuest or lockWaitSecs are therefore checked by the tests further
  // down.
  Options o;
  o.path = std::move(path);
  o.outputDir = std::move(out);
  o.vmName = std::move(vm);
  o.virtio = virtio;
  o.assumeYes = yes;
  o.dryRun = dry;
  o.verbose = verbose;
  o.invocation = std::move(invocation);
  return o;
}

class ParseArgsTest : public ::testing::TestWithParam<ParseCase> {};

// All fields are compared for failing rows too, which pins what was parsed before the stop. In
// NoShortVirtio, -v has already set verbose when --VIRTIO is refused; in Positional, the -y behind
// web01 no longer counts.
TEST_P(ParseArgsTest, Parses) {
  const ParseCase& c = GetParam();
  const ParseResult r = parse(c.args);
  EXPECT_EQ(r.options.path, c.want.path);
  EXPECT_EQ(r.options.outputDir, c.want.outputDir);
  EXPECT_EQ(r.options.vmName, c.want.vmName);
  EXPECT_EQ(r.options.virtio, c.want.virtio);
  EXPECT_EQ(r.options.assumeYes, c.want.assumeYes);
  EXPECT_EQ(r.options.dryRun, c.want.dryRun);
  EXPECT_EQ(r.options.verbose, c.want.verbose);
  // The invocation is every argument joined by one space, without quoting, even those after the
  // point where parsing stopped. The empty value in "-p", "", "-y" therefore shows as two spaces:
  // "-p  -y".
  EXPECT_EQ(r.options.invocation, c.want.invocation);
  // Help and errors both stop the parser, so whichever comes first decides: "-h --bogus" asks for
  // help without an error, while "--bogus -h" is an error without help.
  EXPECT_EQ(r.helpRequested, c.help);
  EXPECT_EQ(r.hadError, !c.error.empty());
  EXPECT_EQ(r.errorMessage, c.error);
}

// A value option takes the next argument whatever it looks like: "-n -y" names the VM "-y" and
// leaves assumeYes off. With nothing after it, "-p" gives an empty path and no error here. Values
// must be separate arguments and short flags cannot be joined, so "--path=/mnt/x" and "-yd" are
// each reported whole as one unknown option.
const ParseCase kCases[] = {
    {"NoArguments", {}, opts("", "", "", false, false, false, false, ""), false, ""},
    {"AllLongForms",
     {"--path", "/vm", "--output-dir", "/out", "--vm-name", "n", "--virtio", "--yes", "--dry-run",
      "--verbose"},
     opts("/vm", "/out", "n", true, true, true, true,
          "--path /vm --output-dir /out --vm-name n --virtio --yes --dry-run --verbose"),
     false, ""},
    {"AllShortForms",
     {"-p", "/vm", "-o", "/out", "-n", "n", "-y", "-d", "-v"},
     opts("/vm", "/out", "n", false, true, true, true, "-p /vm -o /out -n n -y -d -v"), false, ""},
    {"ValueOptionLastIsEmpty", {"-p"}, opts("", "", "", false, false, false, false, "-p"), false,
     ""},
    {"ValueMayLookLikeAnOption",
     {"-n", "-y"},
     opts("", "", "-y", false, false, false, false, "-n -y"),
     false,
     ""},
    {"EmptyValue", {"-p", "", "-y"}, opts("", "", "", false, true, false, false, "-p  -y"), false,
     ""},
    {"LastValueWins", {"-o", "/a", "-o", "/b"}, opts("", "/b", "", false, false, false, false, "-o /a -o /b"),
     false, ""},
    {"RepeatedFlag", {"-y", "--yes"}, opts("", "", "", false, true, false, false, "-y --yes"), false,
     ""},
    {"SpaceInArgumentIsNotQuoted",
     {"-p", "/mnt/my vm"},
     opts("/mnt/my vm", "", "", false, false, false, false, "-p /mnt/my vm"),
     false,
     ""},
    {"HelpStopsParsing", {"-y", "-h", "--bogus"}, opts("", "", "", false, true, false, false, "-y -h --bogus"),
     true, ""},
    {"LongHelp", {"--help"}, opts("", "", "", false, false, false, false, "--help"), true, ""},
    {"ErrorBeforeHelp", {"--bogus", "-h"}, opts("", "", "", false, false, false, false, "--bogus -h"),
     false, "Unknown option: --bogus"},
    {"EqualsForm", {"--path=/mnt/x"}, opts("", "", "", false, false, false, false, "--path=/mnt/x"),
     false, "Unknown option: --path=/mnt/x"},
    {"Bundled", {"-yd"}, opts("", "", "", false, false, false, false, "-yd"), false,
     "Unknown option: -yd"},
    {"UpperCase", {"-V"}, opts("", "", "", false, false, false, false, "-V"), false,
     "Unknown option: -V"},
    {"Positional", {"-p", "/vm", "web01", "-y"}, opts("/vm", "", "", false, false, false, false, "-p /vm web01 -y"),
     false, "Unknown option: web01"},
    {"EmptyArgument", {""}, opts("", "", "", false, false, false, false, ""), false,
     "Unknown option: "},
    {"NoShortVirtio", {"-v", "--VIRTIO"}, opts("", "", "", false, false, false, true, "-v --VIRTIO"),
     false, "Unknown option: --VIRTIO"},
};

// Opt-in only: no other spelling and no other option sets it.
TEST(ParseKeepNicNames, OnlyTheExactLongForm) {
  // The last row is the subtle one: -n consumes "--keep-nic-names" as the VM name, so the flag
  // stays off and there is no error.
  const struct {
    std::vector<std::string> args;
    bool keep;
    bool error;
  } rows[] = {
      {{"-p", "/vm", "--keep-nic-names"}, true, false},
      {{"-p", "/vm", "-y", "-d", "-v", "--virtio"}, false, false},
      {{"--keep-nic-name"}, false, true},
      {{"--keep-nic-names=yes"}, false, true},
      {{"-n", "--keep-nic-names"}, false, false},
  };
  for (const auto& row : rows) {
    const ParseResult r = parse(row.args);
    // The rows have no names, so the invocation is printed to tell which one failed.
    EXPECT_EQ(r.options.keepNicNames, row.keep) << r.options.invocation;
    EXPECT_EQ(r.hadError, row.error) << r.options.invocation;
  }
}

// --fix-guest brings --keep-nic-names along and needs the check it mends from.
TEST(ParseFixGuest, FlagsAndTheirClash) {
  // In the first row --fix-guest alone is given, yet keep is expected to be true; --no-guest-check
  // in the second row has no such side effect.
  const struct {
    std::vector<std::string> args;
    bool fix;
    bool noCheck;
    bool keep;
    bool error;
  } rows[] = {
      {{"-p", "/vm", "--fix-guest"}, true, false, true, false},
      {{"-p", "/vm", "--no-guest-check"}, false, true, false, false},
      {{"-p", "/vm", "--fix-guest", "--no-guest-check"}, true, true, true, true},
      {{"--fix-guests"}, false, false, false, true},
  };
  for (const auto& row : rows) {
    const ParseResult r = parse(row.args);
    EXPECT_EQ(r.hadError, row.error) << r.options.invocation;
    // For a refused command line only the error counts, so the flag columns of those rows are not
    // compared.
    if (row.error) continue;
    EXPECT_EQ(r.options.fixGuest, row.fix) << r.options.invocation;
    EXPECT_EQ(r.options.noGuestCheck, row.noCheck) << r.options.invocation;
    EXPECT_EQ(r.options.keepNicNames, row.keep) << r.options.invocation;
  }
  // The clash is reported although no --path is given, so the parser does not put a missing path
  // first.
  EXPECT_EQ(parse({"--fix-guest", "--no-guest-check"}).errorMessage,
            "--fix-guest needs the guest check; it cannot go with --no-guest-check.");
}

// The generated names read like Cases/ParseArgsTest.Parses/EmptyValue, which lets a single row be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, ParseArgsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseArgsNetworks, ValuesAndRepeatedMaps) {
  // --network and --bridge are given together on purpose: the usage text rules the pair out, but
  // the parser itself accepts it and fills both fields. --network overwrites its earlier value,
  // while each --map-network adds an entry in the order given.
  ParseResult r = parse({"--network", "lan", "--bridge", "br0", "--map-network", "DMZ=bridge:br1",
                         "--network", "wan", "--map-network", "nat=network:n", "--map-network"});
  EXPECT_FALSE(r.hadError);
  EXPECT_EQ(r.options.network, "wan");  // the last one wins
  EXPECT_EQ(r.options.bridge, "br0");
  // A last --map-network without a value is kept empty, for validation to refuse.
  EXPECT_EQ(r.options.networkMaps, (std::vector<std::string>{"DMZ=bridge:br1", "nat=network:n", ""}));
  // The equals form is refused here too, even though the value has an equals sign of its own; the
  // message repeats the whole argument.
  r = parse({"--map-network=DMZ=bridge:br1"});
  EXPECT_EQ(r.errorMessage, "Unknown option: --map-network=DMZ=bridge:br1");
}

// A row for --report and --lock-wait. These have a table of their own because ParseArgsTest does
// not look at their fields.
struct RunOptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string report;
  // Seconds expected after parsing: 900, the default, when the option is absent or its value is
  // refused.
  int lockWait;
  std::string error;
};

// A separate fixture is needed because GoogleTest ties each parameterized fixture to one parameter
// type.
class RunOptionTest : public ::testing::TestWithParam<RunOptionCase> {};

TEST_P(RunOptionTest, Parses) {
  const RunOptionCase& c = GetParam();
  const ParseResult r = parse(c.args);
  EXPECT_EQ(r.options.reportPath, c.report);
  // Checked for failing rows as well: "10s" must leave 900 in place, not a partly read 10.
  EXPECT_EQ(r.options.lockWaitSecs, c.lockWait);
  EXPECT_EQ(r.errorMessage, c.error);
  EXPECT_EQ(r.hadError, !c.error.empty());
}

// The refused text follows this prefix directly. When --lock-wait comes last there is no such
// text, and the message is the bare prefix with its trailing space.
const char kBadWait[] = "Invalid value for --lock-wait (whole seconds expected): ";
// A missing value is treated differently by the two options: --report ends up empty without an
// error, --lock-wait fails. Zero is a valid wait. The value 99999999 is about 1157 days and is
// refused although it is a whole number; the table does not pin the exact limit.
const RunOptionCase kRunOptionCases[] = {
    {"Defaults", {"-p", "/vm"}, "", 900, ""},
    {"Both", {"--report", "/r.json", "--lock-wait", "30"}, "/r.json", 30, ""},
    {"ZeroWaitsNot", {"--lock-wait", "0"}, "", 0, ""},
    {"ReportLastIsEmpty", {"--report"}, "", 900, ""},
    {"WaitLastIsAnError", {"--lock-wait"}, "", 900, kBadWait},
    {"NegativeWait", {"--lock-wait", "-5"}, "", 900, std::string(kBadWait) + "-5"},
    {"WaitWithUnit", {"--lock-wait", "10s"}, "", 900, std::string(kBadWait) + "10s"},
    {"WaitBeyondAYear", {"--lock-wait", "99999999"}, "", 900, std::string(kBadWait) + "99999999"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunOptionTest, ::testing::ValuesIn(kRunOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The launch time-out takes whole seconds as --lock-wait does, and leaves --lock-wait alone.
TEST(GuestCheckTimeoutOptionTest, Parses) {
  const char kBad[] = "Invalid value for --guest-check-timeout (whole seconds expected): ";
  struct Case {
    std::vector<std::string> args;
    int timeout;
    std::string error;
  };
  // The default is 300 and a refused value leaves it in place: "5m" gives the error and 300, not
  // 5. Zero is accepted, which the usage text describes as no limit.
  const std::vector<Case> cases{
      {{"-p", "/vm"}, 300, ""},
      {{"--guest-check-timeout", "20"}, 20, ""},
      {{"--guest-check-timeout", "0"}, 0, ""},
      {{"--guest-check-timeout"}, 300, kBad},
      {{"--guest-check-timeout", "5m"}, 300, std::string(kBad) + "5m"},
      {{"--guest-check-timeout", "-1"}, 300, std::string(kBad) + "-1"},
  };
  for (const Case& c : cases) {
    // Labels any failure in this pass with the row's arguments, since the rows have no names.
    SCOPED_TRACE(joinSpace(c.args));
    const ParseResult r = parse(c.args);
    EXPECT_EQ(r.options.guestCheckTimeoutSecs, c.timeout);
    // 900 is the --lock-wait default; a value such as 20 stored in the wrong field would show up
    // here.
    EXPECT_EQ(r.options.lockWaitSecs, 900);
    EXPECT_EQ(r.errorMessage, c.error);
  }
}

// Compares the complete text, so any change to wording, spacing or line breaks in usageText() has
// to be made here as well. The defaults it quotes, 900 and 300 seconds, are the ones the tests
// above expect from the parser.
TEST(UsageTextTest, IsExactlyTheDocumentedText) {
  // The version comes from config::kVersion, so raising it does not break this test. Wrapping it
  // in std::string is what makes the + signs work, as two character arrays cannot be added.
  const std::string expected =
      "tarvolin-v2v v" + std::string(config::kVersion) + "\n"
      "\n"
      "Migrates a VMware VM into a running Tarvolin (libvirt/KVM) VM.\n"
      "\n"
      "Usage:\n"
      "  tarvolin-v2v -p <path-to-vm-folder|ssh://host/path|file.ova> [options]\n"
      "\n"
      "Required:\n"
      "  -p, --path PATH          The source VM: a VMware VM folder (the .vmx and\n"
      "                           .vmdk files); the same on an SSH host (an ESXi\n"
      "                           datastore), read in place:\n"
      "                           ssh://[user@]host[:port]/vmfs/volumes/DS/VM;\n"
      "                           an .ova file, read in place; or a folder\n"
      "                           holding one .ovf and its disks.\n"
      "\n"
      "Optional:\n"
      "  -o, --output-dir DIR     Directory for the converted qcow2 image(s).\n"
      "                           Default: the libvirt 'default' storage pool path.\n"
      "  -n, --vm-name NAME       Name for the new VM. Default: the VMX displayName.\n"
      "                           Must be a valid libvirt domain name.\n"
      "  --virtio                 Use virtio for storage and network instead of the\n"
      "                           default hardware (SATA + e1000, or IDE for pre-Win8\n"
      "                           Windows guests). virtio requires the guest to already\n"
      "                           have virtio drivers (virtio-win for Windows, virtio\n"
      "                           modules in the initramfs for Linux) or it won't boot.\n"
      "  --network NAME           Connect every NIC to the libvirt network NAME.\n"
      "                           Default: the libvirt 'default' network.\n"
      "  --bridge NAME            Connect every NIC to the host bridge NAME instead\n"
      "                           (not together with --network).\n"
      "  --map-network SOURCE=network:NAME|bridge:NAME\n"
      "                           Connect the NICs on the VMware network SOURCE (port\n"
      "                           group, or bridged/nat/hostonly, or VMnetN) to NAME.\n"
      "                           Repeatable; the first match wins.\n"
      "  --keep-nic-names         Linux guests with systemd: keep the NIC names their\n"
      "                           network configuration uses (ens33, ens160, ...) by\n"
      "                           writing a systemd .link file per NIC into the guest.\n"
      "                           Needs guestfish.\n"
      "  --fix-guest              Mend the converted disk (never the source) for the\n"
      "                           new hardware. Linux guests: add the disk drivers\n"
      "                           to the initramfs (dracut or update-initramfs),\n"
      "                           change VMware device names in fstab, crypttab and\n"
      "                           the kernel command line to UUID=, move LVM's devices\n"
      "                           file aside. Windows guests: make the disk driver\n"
      "                           boot-start in the SYSTEM hive (the original kept\n"
      "                           beside it). Includes --keep-nic-names. Needs guestfish.\n"
      "  --no-guest-check         Skip the read-only check of the source guest (will\n"
      "                           it find its root disk and drive its NIC?).\n"
      "  --guest-check-timeout SECONDS\n"
      "                           Longest wait for the check's appliance to start\n"
      "                           (default 300; 0: no limit). Then the guest is not\n"
      "                           checked (with --fix-guest the run fails).\n"
      "  -y, --yes                Skip the confirmation prompt (for automation).\n"
      "  -d, --dry-run            Validate and report what would happen. No changes.\n"
      "  -v, --verbose            Detailed console output for diagnostics.\n"
      "  --report FILE            Write a JSON report of the run to FILE at its end.\n"
      "  --lock-wait SECONDS      Longest wait for another run's host lock\n"
      "                           (default 900); then the run fails and rolls back.\n"
      "  -h, --help               Show this message and exit.\n"
      "\n"
      "Examples:\n"
      "  tarvolin-v2v -p /mnt/vmware/web01\n"
      "  tarvolin-v2v -p /mnt/vmware/web01 -n web01-migrated -o /var/lib/libvirt/images\n"
      "  tarvolin-v2v -p /mnt/vmware/db01 --virtio --yes\n"
      "  tarvolin-v2v -p /mnt/vmware/web01 --dry-run\n"
      "  tarvolin-v2v -p /mnt/vmware/app01 --bridge br0 --map-network \"DMZ=network:dmz\"\n"
      "\n"
      "Exit codes:\n"
      "  0  success (or dry-run), or nothing to do: \"VM '<name>' is already\n"
      "     migrated\" (a domain of that name that this tool defined from the\n"
      "     same source, unchanged since)\n"
      "  1  validation or conversion failure (partial output rolled back)\n"
      "  2  could not guarantee boot (refused, or rolled back to avoid a dud)\n";
  // Both sides are multi-line strings, for which GoogleTest prints a line-by-line diff on failure.
  EXPECT_EQ(usageText(), expected);
}

}  // namespace
}  // namespace tarvolin
