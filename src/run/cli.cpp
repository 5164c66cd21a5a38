// Command-line parsing, the usage text and the process entry of tarvolin-v2v.
#include "run/cli.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvolin/config.hpp"
#include "run/conversion.hpp"
#include "report/logging.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// The field a value-taking option writes, or nullptr.
std::string* valueField(Options& o, const std::string& arg) {
  // Only the exact spelling matches, with the value in the next argument; "--path=/x" falls
  // through and ends as an unknown option. The pointer leads into `o`, so parseArgs can write the
  // value directly.
  if (arg == "-p" || arg == "--path") return &o.path;
  if (arg == "-o" || arg == "--output-dir") return &o.outputDir;
  if (arg == "-n" || arg == "--vm-name") return &o.vmName;
  if (arg == "--network") return &o.network;
  if (arg == "--bridge") return &o.bridge;
  if (arg == "--report") return &o.reportPath;
  return nullptr;
}

// The flag an option sets, or nullptr.
bool* flagField(Options& o, const std::string& arg) {
  // Short flags cannot be bundled: "-yd" matches nothing here and is refused, while "-y -d" works.
  if (arg == "--virtio") return &o.virtio;
  if (arg == "-y" || arg == "--yes") return &o.assumeYes;
  if (arg == "-d" || arg == "--dry-run") return &o.dryRun;
  if (arg == "-v" || arg == "--verbose") return &o.verbose;
  if (arg == "--keep-nic-names") return &o.keepNicNames;
  if (arg == "--fix-guest") return &o.fixGuest;
  if (arg == "--no-guest-check") return &o.noGuestCheck;
  return nullptr;
}

// Whole seconds, 0 to a year; no value for anything else.
std::optional<int> parseSeconds(const std::string& text) {
  // Eight digits at most keep the number below 2^31, so stol cannot overflow even where long has
  // 32 bits. An empty text would make stol throw.
  if (text.empty() || text.size() > 8) return std::nullopt;
  for (char c : text) {
    // This refuses signs, spaces and units. stol alone would read "10s" as 10.
    if (c < '0' || c > '9') return std::nullopt;
  }
  const long value = std::stol(text);
  // The limit is 366 days, or 31622400 seconds: that value still passes and 31622401 does not.
  // What passes also fits an int.
  if (value > 366L * 24 * 3600) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

// Arguments are handled from left to right. A repeated value option overwrites the earlier value,
// while --map-network collects its values. Help and errors return at once, so the first one met
// decides: "--help --bogus" asks for help, "--bogus --help" is an error.
ParseResult parseArgs(int argc, char** argv) {
  ParseResult result;
  std::vector<std::string> args;
  // Index 0 is the program name. A null entry becomes an empty string, because a std::string must
  // not be built from a null pointer.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // No quoting: an argument holding a space cannot be told apart afterwards.
  result.options.invocation = joinSpace(args);

  // Options with a value advance `i` themselves, so the value is not looked at as an option: "-n
  // --yes" names the VM "--yes". `args` no longer grows here, so the reference `arg` stays valid
  // after that step.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--map-network") {
      // The order is kept because the first matching map wins. A missing value is stored as an
      // empty entry instead of being dropped.
      result.options.networkMaps.push_back(i + 1 < args.size() ? args[++i] : "");
    } else if (std::string* field = valueField(result.options, arg)) {
      if (i + 1 < args.size()) {
        *field = args[++i];
      } else {
        // A value option at the very end is no error here; it clears what an earlier use set. "-n
        // web01 -n" leaves vmName empty, as if -n had not been given.
        field->clear();
      }
    } else if (arg == "--lock-wait" || arg == "--guest-check-timeout") {
      // Unlike for the text options, a missing value is an error here: it becomes an empty string,
      // which parseSeconds refuses.
      const std::string value = i + 1 < args.size() ? args[++i] : std::string();
      const std::optional<int> seconds = parseSeconds(value);
      if (!seconds) {
        result.hadError = true;
        result.errorMessage =
            "Invalid value for " + arg + " (whole seconds expected): " + value;
        return result;
      }
      (arg == "--lock-wait" ? result.options.lockWaitSecs
                            : result.options.guestCheckTimeoutSecs) = *seconds;
    } else if (bool* flag = flagField(result.options, arg)) {
      *flag = true;
    } else if (arg == "-h" || arg == "--help") {
      // Returning here also skips the check for conflicting options after the loop.
      result.helpRequested = true;
      return result;
    } else {
      // There are no positional arguments, so a bare folder path without -p lands here too.
      result.hadError = true;
      result.errorMessage = "Unknown option: " + arg;
      return result;
    }
  }
  // Tested after the loop, so that the conflict is found whichever of the two options comes first.
  if (result.options.fixGuest && result.options.noGuestCheck) {
    result.hadError = true;
    result.errorMessage = "--fix-guest needs the guest check; it cannot go with --no-guest-check.";
    return result;
  }
  // The fix writes the .link files too, in the same run of guestfish.
  if (result.options.fixGuest) result.options.keepNicNames = true;
  return result;
}

// runMain prints this text to standard output for --help and to standard error after an argument
// error. Descriptions start after 27 characters; an option too long for that puts its description
// on the next line.
std::string usageText() {
  const std::string tool = config::kToolName;
  std::string t;
  t += tool + " v" + config::kVersion + "\n";
  t += "\n";
  t += "Migrates a VMware VM into a running Tarvolin (libvirt/KVM) VM.\n";
  t += "\n";
  t += "Usage:\n";
  t += "  " + tool + " -p <path-to-vm-folder|ssh://host/path|file.ova> [options]\n";
  t += "\n";
  t += "Required:\n";
  t += "  -p, --path PATH          The source VM: a VMware VM folder (the .vmx and\n";
  t += "                           .vmdk files); the same on an SSH host (an ESXi\n";
  t += "                           datastore), read in place:\n";
  t += "                           ssh://[user@]host[:port]/vmfs/volumes/DS/VM;\n";
  t += "                           an .ova file, read in place; or a folder\n";
  t += "                           holding one .ovf and its disks.\n";
  t += "\n";
  t += "Optional:\n";
  t += "  -o, --output-dir DIR     Directory for the converted qcow2 image(s).\n";
  t += "                           Default: the libvirt 'default' storage pool path.\n";
  t += "  -n, --vm-name NAME       Name for the new VM. Default: the VMX displayName.\n";
  t += "                           Must be a valid libvirt domain name.\n";
  t += "  --virtio                 Use virtio for storage and network instead of the\n";
  // "default hardware" is what a run without --virtio uses; the flag itself is only stored by
  // parseArgs.
  t += "                           default hardware (SATA + e1000, or IDE for pre-Win8\n";
  t += "                           Windows guests). virtio requires the guest to already\n";
  t += "                           have virtio drivers (virtio-win for Windows, virtio\n";
  t += "                           modules in the initramfs for Linux) or it won't boot.\n";
  t += "  --network NAME           Connect every NIC to the libvirt network NAME.\n";
  t += "                           Default: the libvirt 'default' network.\n";
  t += "  --bridge NAME            Connect every NIC to the host bridge NAME instead\n";
  t += "                           (not together with --network).\n";
  t += "  --map-network SOURCE=network:NAME|bridge:NAME\n";
  t += "                           Connect the NICs on the VMware network SOURCE (port\n";
  t += "                           group, or bridged/nat/hostonly, or VMnetN) to NAME.\n";
  t += "                           Repeatable; the first match wins.\n";
  t += "  --keep-nic-names         Linux guests with systemd: keep the NIC names their\n";
  t += "                           network configuration uses (ens33, ens160, ...) by\n";
  t += "                           writing a systemd .link file per NIC into the guest.\n";
  t += "                           Needs guestfish.\n";
  t += "  --fix-guest              Mend the converted disk (never the source) for the\n";
  t += "                           new hardware. Linux guests: add the disk drivers\n";
  t += "                           to the initramfs (dracut or update-initramfs),\n";
  t += "                           change VMware device names in fstab, crypttab and\n";
  t += "                           the kernel command line to UUID=, move LVM's devices\n";
  t += "                           file aside. Windows guests: make the disk driver\n";
  t += "                           boot-start in the SYSTEM hive (the original kept\n";
  // parseArgs brings this about by setting keepNicNames whenever fixGuest is set.
  t += "                           beside it). Includes --keep-nic-names. Needs guestfish.\n";
  t += "  --no-guest-check         Skip the read-only check of the source guest (will\n";
  t += "                           it find its root disk and drive its NIC?).\n";
  t += "  --guest-check-timeout SECONDS\n";
  t += "                           Longest wait for the check's appliance to start\n";
  // The 300 repeats the initial value of guestCheckTimeoutSecs in Options; change both together.
  t += "                           (default 300; 0: no limit). Then the guest is not\n";
  t += "                           checked (with --fix-guest the run fails).\n";
  t += "  -y, --yes                Skip the confirmation prompt (for automation).\n";
  t += "  -d, --dry-run            Validate and report what would happen. No changes.\n";
  t += "  -v, --verbose            Detailed console output for diagnostics.\n";
  t += "  --report FILE            Write a JSON report of the run to FILE at its end.\n";
  t += "  --lock-wait SECONDS      Longest wait for another run's host lock\n";
  // The 900 likewise repeats the initial value of lockWaitSecs.
  t += "                           (default 900); then the run fails and rolls back.\n";
  t += "  -h, --help               Show this message and exit.\n";
  t += "\n";
  t += "Examples:\n";
  t += "  " + tool + " -p /mnt/vmware/web01\n";
  t += "  " + tool + " -p /mnt/vmware/web01 -n web01-migrated -o /var/lib/libvirt/images\n";
  t += "  " + tool + " -p /mnt/vmware/db01 --virtio --yes\n";
  t += "  " + tool + " -p /mnt/vmware/web01 --dry-run\n";
  t += "  " + tool + " -p /mnt/vmware/app01 --bridge br0 --map-network \"DMZ=network:dmz\"\n";
  t += "\n";
  // Scripts may depend on these numbers. They are the results of Conversion::run, and runMain also
  // returns 1 for arguments it cannot parse.
  t += "Exit codes:\n";
  t += "  0  success (or dry-run), or nothing to do: \"VM '<name>' is already\n";
  t += "     migrated\" (a domain of that name that this tool defined from the\n";
  t += "     same source, unchanged since)\n";
  t += "  1  validation or conversion failure (partial output rolled back)\n";
  t += "  2  could not guarantee boot (refused, or rolled back to avoid a dud)\n";
  return t;
}

int runMain(int argc, char** argv) {
  // At most one of helpRequested and hadError is set, since parseArgs returns right after setting
  // either.
  ParseResult result = parseArgs(argc, argv);
  if (result.helpRequested) {
    std::cout << usageText() << std::flush;
    return 0;
  }
  if (result.hadError) {
    // No Conversion exists yet, so the message goes through a logger of its own, and such a run
    // leaves no application-log record.
    Logger log;
    log.error(result.errorMessage);
    std::cerr << "\n" << usageText() << std::flush;
    return 1;
  }
  // The options are moved out, so result.options must not be read after this line.
  Conversion conversion(std::move(result.options));
  try {
    return conversion.run();
  } catch (...) {
    // Not a standard exception: run() has written its record while the
    // exception left it; end as a failure instead of terminating.
    return kExitFailure;
  }
}

}  // namespace tarvolin
