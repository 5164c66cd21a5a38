/*
 * Tests how a converted guest's EFI system partition gets a fallback bootloader, in three layers.
 * The parse tests pass plain text to the parsers and script builders and start no process. The
 * fake-tool tests put a scripted guestfish on the PATH and check the sequence of runs: list the
 * file systems, probe vfat devices until one has /EFI, inspect that one, then write if a copy was
 * decided. The last layer runs the real tool on images built per case and reads the FAT files back
 * to compare their bytes.
 */
#include "host/boot_fixer.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "boot_fixer_support.hpp"

namespace tarvolin {
namespace {

using test::FakeGuestfish;
using test::PartSpec;
using test::PathOverride;
using test::RunClock;
using test::TempDir;

// The note texts are compared whole with what the code under test returns, so a change of wording
// there has to be repeated here.
const char kPresentNote[] = "fallback bootloader already present (left as-is)";
const char kWindowsNote[] = "added \\EFI\\BOOT\\BOOTX64.EFI from the Windows boot manager";
// Expected both when the listing run exits with an error and when guestfish cannot be found at
// all.
const char kReadFailedNote[] = "libguestfs could not read the converted disk(s).";
const char kWriteFailedNote[] = "libguestfs failed to write the fallback bootloader.";
// Path inside the ESP with forward slashes, as guestfish takes it; the notes spell the fallback
// path with backslashes.
const char kWindowsSource[] = "/EFI/Microsoft/Boot/bootmgfw.efi";

// Takes the bare file name in the case the listing gave it, not the full path.
std::string addedFrom(const std::string& file) {
  return "added \\EFI\\BOOT\\BOOTX64.EFI from " + file;
}

// ---------------------------------------------------------------------------------------------
// Parsing of tool output

TEST(BootFixerParse, VfatDevicesFromListFilesystems) {
  // The devices are expected in the order of the input lines, because the vector comparison is
  // order-sensitive.
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> devices;
  };
  // A line is split at its first colon, both halves are trimmed, and the type must equal vfat in
  // any letter case. So "/dev/sda1: vfat: x" has the type "vfat: x" and is dropped, and
  // "btrfsvol:/dev/sda2/@: btrfs" has the device "btrfsvol" and a type that is not vfat. A line
  // with a blank device or no colon is skipped without ending the parse.
  const std::vector<Case> cases = {
      {"mixed", "/dev/sda1: vfat\n/dev/sda2: ext4\n/dev/sdb1: vfat\n", {"/dev/sda1", "/dev/sdb1"}},
      {"crlf", "/dev/sda1: vfat\r\n/dev/sda2: swap\r\n", {"/dev/sda1"}},
      {"upper case type", "/dev/sda1: VFAT\n/dev/sda2: Vfat\n", {"/dev/sda1", "/dev/sda2"}},
      {"no trailing newline", "/dev/sda1: ext4\n/dev/sda2: vfat", {"/dev/sda2"}},
      {"lines without colon", "garbage\n\n/dev/sda1 vfat\n/dev/sda2: vfat\n", {"/dev/sda2"}},
      {"empty device", ": vfat\n \t: vfat\n/dev/sda3: vfat\n", {"/dev/sda3"}},
      {"padding", "  /dev/sda1 :\tvfat  \n", {"/dev/sda1"}},
      {"no space", "/dev/sda1:vfat\n", {"/dev/sda1"}},
      {"type must be exactly vfat", "/dev/sda1: vfat2\n/dev/sda2: msdos\n/dev/sda3: vfa\n", {}},
      {"first colon splits", "btrfsvol:/dev/sda2/@: btrfs\n/dev/sda1: vfat: x\n", {}},
      {"other types only", "/dev/sda1: ext4\n/dev/sda2: swap\n/dev/sda3: unknown\n", {}},
      {"empty", "", {}},
      {"newlines only", "\n\n\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseVfatDevices(c.output), c.devices);
  }
}

TEST(BootFixerParse, InspectionDecision) {
  // One inspection output and the decision expected from it. The source is the file to become
  // BOOTX64.EFI; the companion is the GRUB that has to sit beside a copied shim, and stays empty
  // for Windows or a lone GRUB.
  struct Case {
    const char* name;
    std::string output;
    FallbackAction action;
    std::string source;
    std::string companion;
  };
  const FallbackAction kCopy = FallbackAction::kCopy;
  const FallbackAction kAmbiguous = FallbackAction::kAmbiguous;
  const std::string none;
  const std::string shim = "/EFI/ubuntu/shimx64.efi";
  const std::string grub = "/EFI/ubuntu/grubx64.efi";
  // The first two lines of output answer the two exists commands, fallback first and Windows
  // second; the rest is the listing below /EFI. A true first answer wins, then a true second, then
  // a shim with GRUB in the same directory, then a single vendor GRUB. Anything else is ambiguous.
  // Listed paths gain the /EFI prefix: "/debian/grubx64.efi" becomes "/EFI/debian/grubx64.efi".
  // The Windows choice rests on the answer alone, as the case "Windows beats shim" lists no
  // Microsoft file and still gets the Windows source.
  const std::vector<Case> cases = {
      {"fallback present", "true\nfalse\n/BOOT\n/BOOT/BOOTX64.EFI\n",
       FallbackAction::kAlreadyPresent, none, none},
      {"fallback present beats Windows", "  TRUE\r\ntrue\n/Microsoft/Boot/bootmgfw.efi\n",
       FallbackAction::kAlreadyPresent, none, none},
      {"Windows beats GRUB", "false\ntrue\n/Microsoft\n/Microsoft/Boot\n"
       "/Microsoft/Boot/bootmgfw.efi\n/ubuntu\n/ubuntu/grubx64.efi\n", kCopy, kWindowsSource, none},
      {"Windows beats shim", "false\nTrue\n/ubuntu/shimx64.efi\n/ubuntu/grubx64.efi\n", kCopy,
       kWindowsSource, none},
      {"shim and grub, tool form", "false\nfalse\n/BOOT\n/BOOT/fbx64.efi\n/ubuntu\n"
       "/ubuntu/grubx64.efi\n/ubuntu/shimx64.efi\n", kCopy, shim, grub},
      {"shim and grub, relative form", "false\nfalse\nBOOT\nBOOT/fbx64.efi\nubuntu\n"
       "ubuntu/shimx64.efi\nubuntu/grubx64.efi\n", kCopy, shim, grub},
      {"grub beside shim in another case", "false\nfalse\n/ubuntu/shimx64.efi\n"
       "/ubuntu/GRUBX64.EFI\n", kCopy, shim, "/EFI/ubuntu/GRUBX64.EFI"},
      {"grub beside shim wins over other vendor grub", "false\nfalse\n/debian/grubx64.efi\n"
       "/ubuntu/shimx64.efi\n/ubuntu/grubx64.efi\n", kCopy, shim, grub},
      {"shim alone", "false\nfalse\n/ubuntu\n/ubuntu/shimx64.efi\n/ubuntu/mmx64.efi\n",
       kAmbiguous, none, none},
      {"grub only in another directory", "false\nfalse\n/ubuntu/shimx64.efi\n"
       "/debian/grubx64.efi\n", kAmbiguous, none, none},
      {"grub only below the shim's directory", "false\nfalse\n/ubuntu/shimx64.efi\n"
       "/ubuntu/x/grubx64.efi\n", kAmbiguous, none, none},
      {"grub beside shim only in BOOT", "false\nfalse\n/ubuntu/shimx64.efi\n"
       "/BOOT/grubx64.efi\n", kAmbiguous, none, none},
      {"two vendors with shims", "false\nfalse\n/ubuntu/shimx64.efi\n/ubuntu/grubx64.efi\n"
       "/fedora/shimx64.efi\n/fedora/grubx64.efi\n", kAmbiguous, none, none},
      {"two vendors with grub only", "false\nfalse\n/ubuntu/grubx64.efi\n/debian/grubx64.efi\n",
       kAmbiguous, none, none},
      {"grub only", "false\nfalse\n/debian\n/debian/grubx64.efi\n", kCopy,
       "/EFI/debian/grubx64.efi", none},
      {"grub at depth", "false\nfalse\n/fedora/x86_64/grubx64.efi\n", kCopy,
       "/EFI/fedora/x86_64/grubx64.efi", none},
      {"upper case listing", "false\nfalse\n/UBUNTU\n/UBUNTU/SHIMX64.EFI\n/UBUNTU/GRUBX64.EFI\n",
       kCopy, "/EFI/UBUNTU/SHIMX64.EFI", "/EFI/UBUNTU/GRUBX64.EFI"},
      {"grub inside BOOT", "false\nfalse\n/BOOT\n/BOOT/grubx64.efi\n", kAmbiguous, none, none},
      {"grub inside lower-case boot, relative", "false\nfalse\nboot/grubx64.efi\n", kAmbiguous,
       none, none},
      {"BOOT files are never candidates", "false\nfalse\n/Boot/shimx64.efi\n/BOOT/grubx64.efi\n"
       "/debian/grubx64.efi\n", kCopy, "/EFI/debian/grubx64.efi", none},
      {"grub directly in /EFI", "false\nfalse\n/grubx64.efi\n", kAmbiguous, none, none},
      {"files directly in /EFI are never candidates", "false\nfalse\n/shimx64.efi\n"
       "grubx64.efi\n/grubx64.efi\n/debian/grubx64.efi\n", kCopy, "/EFI/debian/grubx64.efi", none},
      {"space in path", "false\nfalse\n/my vendor/grubx64.efi\n", kAmbiguous, none, none},
      {"quotes in path", "false\nfalse\n/ub\"untu/grubx64.efi\n/deb'ian/grubx64.efi\n", kAmbiguous,
       none, none},
      {"unsafe shim ignored", "false\nfalse\n/my vendor/shimx64.efi\n/debian/grubx64.efi\n", kCopy,
       "/EFI/debian/grubx64.efi", none},
      {"crlf", "false\r\nfalse\r\n/ubuntu\r\n/ubuntu/shimx64.efi\r\n/ubuntu/grubx64.efi\r\n",
       kCopy, shim, grub},
      {"no trailing newline", "false\nfalse\n/debian/grubx64.efi", kCopy,
       "/EFI/debian/grubx64.efi", none},
      {"padded lines", "false\nfalse\n  /debian/grubx64.efi \t\n", kCopy,
       "/EFI/debian/grubx64.efi", none},
      {"empty output", "", kAmbiguous, none, none},
      {"truncated first answer", "fal", kAmbiguous, none, none},
      {"answers only", "false\nfalse\n", kAmbiguous, none, none},
      {"truncated path", "false\nfalse\n/debian/grubx64.ef", kAmbiguous, none, none},
      {"listing without answers", "/debian/grubx64.efi\n", kAmbiguous, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FallbackDecision d = decideFallback(c.output);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.companion, c.companion);
    // Stays empty for an ambiguous decision, which must carry no note.
    std::string note;
    if (c.action == FallbackAction::kAlreadyPresent) note = kPresentNote;
    if (c.action == kCopy) {
      // Windows has its own wording; otherwise the note names what follows the last slash, so
      // "/EFI/ubuntu/shimx64.efi" gives "shimx64.efi".
      note = c.source == kWindowsSource ? kWindowsNote
                                        : addedFrom(c.source.substr(c.source.rfind('/') + 1));
    }
    EXPECT_EQ(d.note, note);
  }
}

// Found by fuzzing: a line with an empty, "." or ".." component resolved into /EFI/BOOT or
// out of /EFI. Such lines come from file names holding a line break on a crafted ESP.
TEST(BootFixerParse, ListingLinesWithoutPlainNamesAreNoCandidates) {
  // Each line ends in a GRUB name, so a check of the last component alone would accept it. Joined
  // to /EFI, "/ubuntu/../BOOT/grubx64.efi" would resolve to /EFI/BOOT/grubx64.efi and
  // "/../grubx64.efi" to /grubx64.efi. "/ubuntu//grubx64.efi" would reach an ordinary vendor file,
  // yet it is refused as well, since the rule is about the form of the line and not about where it
  // leads.
  const std::vector<std::string> unsafe = {
      "//BOOT/grubx64.efi", "./BOOT/grubx64.efi", "/./BOOT/grubx64.efi", "../BOOT/grubx64.efi",
      "/ubuntu/../BOOT/grubx64.efi", "/ubuntu//grubx64.efi", "/ubuntu/./grubx64.efi",
      "/ubuntu/x/../grubx64.efi", "/../grubx64.efi"};
  for (const std::string& line : unsafe) {
    SCOPED_TRACE(line);
    // The odd line is the sole possible candidate here, so refusing it leaves nothing to copy.
    const FallbackDecision alone = decideFallback("false\nfalse\n" + line + "\n");
    EXPECT_EQ(alone.action, FallbackAction::kAmbiguous);
    EXPECT_EQ(alone.source, "");
    // Next to a real GRUB it neither wins nor makes the choice ambiguous.
    const FallbackDecision beside =
        decideFallback("false\nfalse\n" + line + "\n/debian/grubx64.efi\n");
    EXPECT_EQ(beside.action, FallbackAction::kCopy);
    EXPECT_EQ(beside.source, "/EFI/debian/grubx64.efi");
  }
  // A name that merely contains dots is still a name.
  EXPECT_EQ(decideFallback("false\nfalse\n/ubuntu..x/.hidden/grubx64.efi\n").source,
            "/EFI/ubuntu..x/.hidden/grubx64.efi");
}

// Matching ignores case, but the note repeats the name as listed. The GRUB is lower case here and
// the shim upper case, which shows that the two need not agree in case to be paired.
TEST(BootFixerParse, NoteKeepsTheListedCase) {
  EXPECT_EQ(decideFallback("false\nfalse\n/UBUNTU/SHIMX64.EFI\n/UBUNTU/grubx64.efi\n").note,
            addedFrom("SHIMX64.EFI"));
}

// Output cut anywhere must give the full answer or a lesser one, never a crash or a stray path.
TEST(BootFixerParse, TruncatedInspectionAtEveryByte) {
  // GRUB is listed before the shim on purpose for the loop below: as the prefix grows, the
  // decision goes from ambiguous to GRUB alone and then to shim with GRUB.
  const std::string full = "false\nfalse\n/BOOT\n/BOOT/fbx64.efi\n/ubuntu\n/ubuntu/grubx64.efi\n"
                           "/ubuntu/shimx64.efi\n";
  // The bounds include both the empty prefix and the whole text.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE("prefix length " + std::to_string(n));
    const FallbackDecision d = decideFallback(full.substr(0, n));
    if (d.action == FallbackAction::kAmbiguous) {
      EXPECT_TRUE(d.source.empty());
      continue;
    }
    // Both answers in the text are false, so a copy is the one decision left besides ambiguous. A
    // failure here ends the whole test, not just this prefix.
    ASSERT_EQ(d.action, FallbackAction::kCopy);
    // Holds from the point where the GRUB line is complete, even without its newline, until the
    // shim name is complete.
    if (d.source == "/EFI/ubuntu/grubx64.efi") {
      EXPECT_TRUE(d.companion.empty());  // the shim line was cut off
    } else {
      EXPECT_EQ(d.source, "/EFI/ubuntu/shimx64.efi");
      EXPECT_EQ(d.companion, "/EFI/ubuntu/grubx64.efi");
      // The last character is a newline, which the parser does not need, so a prefix one byte
      // short already names both files.
      EXPECT_GE(n, full.size() - 1);  // only the whole listing names both
    }
  }
}

// The scripts are fed to guestfish line by line, so their order matters: run starts the appliance
// before anything can be mounted, and the mount comes before any path is used. The two exists
// lines must stay in this order, because decideFallback tells the answers apart by position.
// Inspection mounts read-only; the write script does not.
TEST(BootFixerParse, Scripts) {
  EXPECT_EQ(inspectionScript("/dev/sdb2"),
            "run\nmount-ro /dev/sdb2 /\nexists /EFI/BOOT/BOOTX64.EFI\n"
            "exists /EFI/Microsoft/Boot/bootmgfw.efi\nfind /EFI\n");

  FallbackDecision windows{FallbackAction::kCopy, kWindowsSource, "", kWindowsNote};
  // The mkdir-p command accepts a directory that is already there, so an ESP with an existing
  // /EFI/BOOT needs no special case. Paths go into the script unquoted, where a space would split
  // the cp argument; decideFallback returns no path with a space or quote in it.
  EXPECT_EQ(writeScript("/dev/sda1", windows),
            "run\nmount /dev/sda1 /\nmkdir-p /EFI/BOOT\n"
            "cp /EFI/Microsoft/Boot/bootmgfw.efi /EFI/BOOT/BOOTX64.EFI\n");

  // The companion is written as lower-case grubx64.efi whatever its source name, since shim looks
  // for its second stage under that name in the directory it was started from.
  FallbackDecision shim{FallbackAction::kCopy, "/EFI/UBUNTU/SHIMX64.EFI",
                        "/EFI/UBUNTU/GRUBX64.EFI", addedFrom("SHIMX64.EFI")};
  EXPECT_EQ(writeScript("/dev/sda1", shim),
            "run\nmount /dev/sda1 /\nmkdir-p /EFI/BOOT\n"
            "cp /EFI/UBUNTU/SHIMX64.EFI /EFI/BOOT/BOOTX64.EFI\n"
            "cp /EFI/UBUNTU/GRUBX64.EFI /EFI/BOOT/grubx64.efi\n");

  // Nothing to write for anything but a copy.
  EXPECT_EQ(writeScript("/dev/sda1", FallbackDecision{}), "");
  FallbackDecision present{FallbackAction::kAlreadyPresent, "", "", kPresentNote};
  EXPECT_EQ(writeScript("/dev/sda1", present), "");
}

// ---------------------------------------------------------------------------------------------
// Runs against a scripted guestfish

const char kShimListing[] =
    "false\nfalse\n/BOOT\n/ubuntu\n/ubuntu/grubx64.efi\n/ubuntu/shimx64.efi\n";

// Feeds the scripted tool one set of answers per case and checks outcome, note and the number of
// guestfish runs. The run count shows where the sequence stopped, which the outcome alone would
// not tell.
TEST(BootFixerFakeTool, OutcomeAndRunsPerToolAnswer) {
  struct Case {
    const char* name;
    // In order: listing output and its exit status, the device that has /EFI, probe exit status,
    // inspection output, write exit status.
    FakeGuestfish::Answers answers;
    BootFixOutcome outcome;
    std::string note;
    // One listing, plus one for each probed vfat device, plus one inspection, plus one write when
    // something is copied.
    int runs;
  };
  const std::string one = "/dev/sda1: vfat\n";
  // With vfat on sda1, sda3 and sda4 and the ESP on sda3, the runs are the listing, two probes,
  // the inspection and the write, so 5; sda2 is ext4 and costs no probe. When no vfat device has
  // /EFI, the count is the listing and two probes, so 3. A failed listing ends at 1 even if it
  // printed usable lines. An existing fallback counts as applied but stops at 3, before any write.
  const std::vector<Case> cases = {
      {"list fails", {one, 1, "/dev/sda1", 0, kShimListing, 0}, BootFixOutcome::kError,
       kReadFailedNote, 1},
      {"list fails with output", {one, 255, "/dev/sda1", 0, kShimListing, 0},
       BootFixOutcome::kError, kReadFailedNote, 1},
      {"no vfat", {"/dev/sda1: ext4\n/dev/sda2: swap\n", 0, "/dev/sda1", 0, kShimListing, 0},
       BootFixOutcome::kNoEsp, "", 1},
      {"empty list", {"", 0, "/dev/sda1", 0, kShimListing, 0}, BootFixOutcome::kNoEsp, "", 1},
      {"no vfat with /EFI",
       {"/dev/sda1: vfat\n/dev/sdb1: vfat\n", 0, "/dev/sdc1", 0, kShimListing, 0},
       BootFixOutcome::kNoEsp, "", 3},
      {"second vfat is the ESP, third never probed",
       {"/dev/sda1: vfat\n/dev/sda2: ext4\n/dev/sda3: vfat\n/dev/sda4: vfat\n", 0, "/dev/sda3", 0,
        kShimListing, 0},
       BootFixOutcome::kApplied, addedFrom("shimx64.efi"), 5},
      {"crlf, upper case, no trailing newline",
       {"/dev/sda1: VFAT\r\n/dev/sda2: Vfat", 0, "/dev/sda2", 0, kShimListing, 0},
       BootFixOutcome::kApplied, addedFrom("shimx64.efi"), 5},
      {"probe status is not consulted", {one, 0, "/dev/sda1", 1, kShimListing, 0},
       BootFixOutcome::kApplied, addedFrom("shimx64.efi"), 4},
      {"inspection prints nothing", {one, 0, "/dev/sda1", 0, "", 0}, BootFixOutcome::kAmbiguous, "",
       3},
      {"fallback present", {one, 0, "/dev/sda1", 0, "true\nfalse\n/BOOT\n/BOOT/BOOTX64.EFI\n", 0},
       BootFixOutcome::kApplied, kPresentNote, 3},
      {"Windows boot manager", {one, 0, "/dev/sda1", 0, "false\ntrue\n/Microsoft\n", 0},
       BootFixOutcome::kApplied, kWindowsNote, 4},
      {"shim without grub", {one, 0, "/dev/sda1", 0, "false\nfalse\n/ubuntu/shimx64.efi\n", 0},
       BootFixOutcome::kAmbiguous, "", 3},
      {"write fails", {one, 0, "/dev/sda1", 0, kShimListing, 1}, BootFixOutcome::kError,
       kWriteFailedNote, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGuestfish tool(c.answers);
    RunClock clock;
    BootFixResult result;
    {
      // The inner block limits the changed PATH to the call under test; the result is declared
      // outside so that it outlives the block.
      PathOverride path(tool.dir());
      result = GuestfishBootFixer().ensureEfiFallback({"/images/tarvolin-test-a.qcow2"}, &clock);
    }
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.note, c.note);
    EXPECT_EQ(tool.calls(), c.runs);
    EXPECT_EQ(clock.finishes.size(), static_cast<std::size_t>(c.runs));  // observer on every run
  }
}

// Pins the complete command line and standard input of each run. The vfat partition sdb3 is in the
// listing but must not show up in any run, because probing ends at sdb2.
TEST(BootFixerFakeTool, ExactArgumentsAndScripts) {
  FakeGuestfish tool({"/dev/sda1: ext4\n/dev/sdb1: vfat\n/dev/sdb2: vfat\n/dev/sdb3: vfat\n", 0,
                      "/dev/sdb2", 0, kShimListing, 0});
  // The space in the first name shows that a path is passed as one argument.
  const std::string a = "/images/tarvolin-test-disk one.qcow2";
  const std::string b = "/images/tarvolin-test-disk-two.qcow2";
  BootFixResult result;
  {
    PathOverride path(tool.dir());
    // Both images are given to every run in the same order, since guestfish names the disks sda,
    // sdb and so on by the order of the -a options; another order would make the device found by
    // the probe mean a different disk.
    result = GuestfishBootFixer().ensureEfiFallback({a, b}, nullptr);
  }
  EXPECT_EQ(result.outcome, BootFixOutcome::kApplied);
  EXPECT_EQ(result.note, addedFrom("shimx64.efi"));
  // Stops here on a mismatch, because the checks below index runs 0 to 4.
  ASSERT_EQ(tool.calls(), 5);

  using Args = std::vector<std::string>;
  // Shared start of the listing, probe and inspection runs. The write is the one run that opens
  // the images with --rw.
  const Args ro = {"guestfish", "--ro", "-a", a, "-a", b};
  // Takes the first list by value, so the shared prefix is not changed by appending to it.
  auto with = [](Args args, const Args& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // A lone colon separates commands given on the guestfish command line.
  EXPECT_EQ(tool.argv(0), with(ro, {"run", ":", "list-filesystems"}));
  auto probe = [&](const std::string& device) {
    return with(ro, {"run", ":", "mount-ro", device, "/", ":", "is-dir", "/EFI"});
  };
  EXPECT_EQ(tool.argv(1), probe("/dev/sdb1"));
  EXPECT_EQ(tool.argv(2), probe("/dev/sdb2"));
  // No command follows the options here or in the write run, so guestfish reads its commands from
  // standard input.
  EXPECT_EQ(tool.argv(3), ro);
  EXPECT_EQ(tool.argv(4), (Args{"guestfish", "--rw", "-a", a, "-a", b}));
  // The listing and the two probes carry their commands as arguments and must get no script.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(tool.stdinText(call), "") << "call " << call;
  EXPECT_EQ(tool.stdinText(3),
            "run\nmount-ro /dev/sdb2 /\nexists /EFI/BOOT/BOOTX64.EFI\n"
            "exists /EFI/Microsoft/Boot/bootmgfw.efi\nfind /EFI\n");
  EXPECT_EQ(tool.stdinText(4),
            "run\nmount /dev/sdb2 /\nmkdir-p /EFI/BOOT\n"
            "cp /EFI/ubuntu/shimx64.efi /EFI/BOOT/BOOTX64.EFI\n"
            "cp /EFI/ubuntu/grubx64.efi /EFI/BOOT/grubx64.efi\n");
}

// With an empty directory as PATH the first run already fails, so the error is reported as a
// failed read and not as a disk without an ESP.
TEST(BootFixerFakeTool, MissingGuestfishIsAnError) {
  TempDir empty;
  BootFixResult result;
  {
    PathOverride path(empty.path());
    result = GuestfishBootFixer().ensureEfiFallback({"/images/tarvolin-test-a.qcow2"}, nullptr);
  }
  EXPECT_EQ(result.outcome, BootFixOutcome::kError);
  EXPECT_EQ(result.note, kReadFailedNote);
}

// ---------------------------------------------------------------------------------------------
// Real guestfish on images built for each case

struct RealCase {
  std::string name;
  // One entry per disk, each a list of its partitions; a partition gives its type, its size and
  // the files to put on it.
  std::vector<std::vector<PartSpec>> disks;
  BootFixOutcome outcome;
  std::string note;
  int probes;  // ESP probe runs
  bool inspected;
  // When false, every image must be byte for byte the same after the run, also for the applied
  // outcome with a fallback already present.
  bool written;
  // After a write: where the ESP is, and which fixture file each fallback path must equal.
  int espDisk;
  // Counted from 1, while espDisk is an index from 0.
  int espPartition;
  // Path on the ESP first, then the fixture path whose bytes it must have, without the partition
  // number.
  std::vector<std::pair<std::string, std::string>> copies;
  std::vector<std::string> absent;  // paths on the ESP that must not exist afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RealCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<RealCase>& realCases() {
  const BootFixOutcome kApplied = BootFixOutcome::kApplied;
  const BootFixOutcome kAmbiguous = BootFixOutcome::kAmbiguous;
  // In second_vfat_is_the_esp the first partition has no EFI directory, so the second probe hits
  // and the third partition is never reached: 2 probes, partition 2. In esp_on_second_disk the
  // ext4 disk is not probed, which leaves 1 probe, disk 1, partition 1. The absent lists check
  // that a copy without a companion puts no GRUB in EFI/BOOT.
  static const std::vector<RealCase> cases = {
      {"windows_beside_grub",
       {{{"esp", 64, {"EFI/Microsoft/Boot/bootmgfw.efi", "EFI/ubuntu/grubx64.efi"}}}},
       kApplied, kWindowsNote, 1, true, true, 0, 1,
       {{"EFI/BOOT/BOOTX64.EFI", "EFI/Microsoft/Boot/bootmgfw.efi"}},
       {"EFI/BOOT/grubx64.efi"}},
      {"shim_and_grub",
       {{{"esp", 64,
          {"EFI/ubuntu/shimx64.efi", "EFI/ubuntu/grubx64.efi", "EFI/ubuntu/mmx64.efi"}}}},
       kApplied, addedFrom("shimx64.efi"), 1, true, true, 0, 1,
       {{"EFI/BOOT/BOOTX64.EFI", "EFI/ubuntu/shimx64.efi"},
        {"EFI/BOOT/grubx64.efi", "EFI/ubuntu/grubx64.efi"}},
       {}},
      {"upper_case_shim_and_grub",
       {{{"esp", 64, {"EFI/UBUNTU/SHIMX64.EFI", "EFI/UBUNTU/GRUBX64.EFI"}}}},
       kApplied, addedFrom("SHIMX64.EFI"), 1, true, true, 0, 1,
       {{"EFI/BOOT/BOOTX64.EFI", "EFI/UBUNTU/SHIMX64.EFI"},
        {"EFI/BOOT/grubx64.efi", "EFI/UBUNTU/GRUBX64.EFI"}},
       {}},
      {"shim_without_grub_beside",
       {{{"esp", 64, {"EFI/ubuntu/shimx64.efi", "EFI/debian/grubx64.efi"}}}},
       kAmbiguous, "", 1, true, false, 0, 1, {}, {}},
      {"two_vendors",
       {{{"esp", 64,
          {"EFI/ubuntu/shimx64.efi", "EFI/ubuntu/grubx64.efi", "EFI/fedora/shimx64.efi",
           "EFI/fedora/grubx64.efi"}}}},
       kAmbiguous, "", 1, true, false, 0, 1, {}, {}},
      {"grub_only_inside_boot", {{{"esp", 64, {"EFI/BOOT/grubx64.efi"}}}}, kAmbiguous, "", 1, true,
       false, 0, 1, {}, {}},
      {"grub_only_directly_in_efi", {{{"esp", 64, {"EFI/grubx64.efi"}}}}, kAmbiguous, "", 1, true,
       false, 0, 1, {}, {}},
      {"fallback_present",
       {{{"esp", 64, {"EFI/BOOT/BOOTX64.EFI", "EFI/ubuntu/grubx64.efi"}}}},
       kApplied, kPresentNote, 1, true, false, 0, 1, {}, {}},
      {"ext4_only", {{{"ext4", 32, {}}}}, BootFixOutcome::kNoEsp, "", 0, false, false, 0, 1, {},
       {}},
      {"second_vfat_is_the_esp",
       {{{"vfat", 16, {"data/readme.txt"}},
         {"vfat", 32, {"EFI/debian/grubx64.efi"}},
         {"vfat", 16, {"EFI/other/grubx64.efi"}}}},
       kApplied, addedFrom("grubx64.efi"), 2, true, true, 0, 2,
       {{"EFI/BOOT/BOOTX64.EFI", "EFI/debian/grubx64.efi"}},
       {"EFI/BOOT/grubx64.efi"}},
      {"esp_on_second_disk",
       {{{"ext4", 32, {}}},
        {{"esp", 64, {"EFI/ubuntu/shimx64.efi", "EFI/ubuntu/grubx64.efi"}}}},
       kApplied, addedFrom("shimx64.efi"), 1, true, true, 1, 1,
       {{"EFI/BOOT/BOOTX64.EFI", "EFI/ubuntu/shimx64.efi"},
        {"EFI/BOOT/grubx64.efi", "EFI/ubuntu/grubx64.efi"}},
       {}},
  };
  return cases;
}

// One appliance launch takes 15-25 s under TCG on two cores; a hang shows long before.
constexpr int kGuestfishRunLimitSec = 180;

class BootFixerGuestfish : public ::testing::TestWithParam<RealCase> {};

// Builds the images, keeps their bytes, runs the whole sequence and then takes one of two ways:
// without an expected write the images must be unchanged, with one the files on the ESP are read
// back and compared.
TEST_P(BootFixerGuestfish, OnRealImage) {
  const RealCase& c = GetParam();
  TempDir tmp;
  std::vector<std::string> qcows;
  std::vector<std::map<std::string, std::string>> contents;  // per disk: "N/path" -> bytes
  for (std::size_t i = 0; i < c.disks.size(); ++i) {
    const std::string qcow =
        tmp.file("tarvolin-test-" + c.name + "-" + std::to_string(i) + ".qcow2");
    const auto files = test::makeImage(qcow, c.disks[i]);
    // Checked per disk, so a failed build is not mistaken for a failure of the code under test.
    ASSERT_TRUE(test::fileExists(qcow)) << "make-disk.sh failed for " << qcow;
    contents.emplace_back(files.begin(), files.end());
    qcows.push_back(qcow);
  }
  // Has to be read before the run, as it is the reference for the unchanged check.
  std::vector<std::string> before;
  for (const std::string& qcow : qcows) before.push_back(test::readFile(qcow));

  // Labels in the order the runs must happen; the size is also the expected run count. For
  // second_vfat_is_the_esp that is 1 listing, 2 probes, 1 inspection and 1 write, so 5.
  std::vector<std::string> kinds{"list-filesystems"};
  for (int i = 0; i < c.probes; ++i) kinds.push_back("ESP probe");
  if (c.inspected) kinds.push_back("inspection");
  if (c.written) kinds.push_back("write");
  RunClock clock(kinds, kGuestfishRunLimitSec);
  const BootFixResult result = GuestfishBootFixer().ensureEfiFallback(qcows, &clock);
  // Comes first, because after a run that hung the outcome and the image contents say nothing
  // useful.
  ASSERT_EQ(clock.hang, "");

  const std::vector<double> seconds = clock.durations();
  std::cout << "[ timing ] " << c.name << ":";
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    // There may be more runs than labels when the code misbehaves, so the index is checked before
    // it is used.
    std::cout << " " << (i < kinds.size() ? kinds[i] : "extra run") << " " << seconds[i] << " s;";
  }
  std::cout << std::endl;

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.note, c.note);
  EXPECT_EQ(clock.finishes.size(), kinds.size()) << "number of guestfish runs";

  if (!c.written) {
    for (std::size_t i = 0; i < qcows.size(); ++i) {
      // Compared as a plain condition, so a mismatch prints the file name and not two whole disk
      // images.
      EXPECT_TRUE(test::readFile(qcows[i]) == before[i]) << qcows[i] << " changed";
    }
    // The ESP position and the copies have a meaning only after a write.
    return;
  }
  const std::string& esp = qcows[c.espDisk];
  const std::map<std::string, std::string>& files = contents[c.espDisk];
  // Fixture keys start with the partition number, so partition 2 gives "2/" and a lookup such as
  // "2/EFI/debian/grubx64.efi".
  const std::string prefix = std::to_string(c.espPartition) + "/";
  for (const auto& copy : c.copies) {
    SCOPED_TRACE(copy.first);
    const std::optional<std::string> got = test::readFatFile(esp, c.espPartition, copy.first);
    ASSERT_TRUE(got.has_value()) << "missing after the write";
    // The at() call throws when the table names a fixture file that was not put on that partition.
    EXPECT_TRUE(*got == files.at(prefix + copy.second)) << "not a copy of " << copy.second;
  }
  for (const std::string& path : c.absent) {
    EXPECT_FALSE(test::readFatFile(esp, c.espPartition, path).has_value()) << path;
  }
  // The sources themselves are untouched.
  for (const auto& file : files) {
    // Skips files of other partitions: with the prefix "2/", the key "1/data/readme.txt" is passed
    // over.
    if (file.first.compare(0, prefix.size(), prefix) != 0) continue;
    const std::optional<std::string> got =
        test::readFatFile(esp, c.espPartition, file.first.substr(prefix.size()));
    EXPECT_TRUE(got.has_value() && *got == file.second) << file.first;
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(BootFixerReal, BootFixerGuestfish, ::testing::ValuesIn(realCases()),
                         [](const ::testing::TestParamInfo<RealCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tarvolin
