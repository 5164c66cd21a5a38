// Command-line options of tarvolin-v2v, the usage text and the process entry.
#pragma once

#include <string>
#include <vector>

namespace tarvolin {

struct Options {
  std::string path;
  std::string outputDir;
  std::string vmName;
  bool virtio = false;
  bool assumeYes = false;
  bool dryRun = false;
  bool verbose = false;
  std::string network;                   // --network: libvirt network of every NIC
  std::string bridge;                    // --bridge: host bridge of every NIC
  std::vector<std::string> networkMaps;  // --map-network values, in order
  bool keepNicNames = false;  // write .link files that keep the guest's VMware NIC names
  bool fixGuest = false;      // mend the converted guest for the new hardware (and keepNicNames)
  bool noGuestCheck = false;  // skip the read-only check of the source guest
  std::string invocation;  // the arguments after the program name, space-joined
  std::string reportPath;  // --report: where the JSON run report goes; empty: none
  int lockWaitSecs = 900;  // --lock-wait: longest wait for the host lock, in seconds
  // --guest-check-timeout: longest wait for a guestfish appliance to start, in seconds;
  // 0: no bound.
  int guestCheckTimeoutSecs = 300;
};

struct ParseResult {
  Options options;
  bool helpRequested = false;
  bool hadError = false;
  std::string errorMessage;
};

// Purely syntactic; stops at the first -h/--help or unknown argument.
ParseResult parseArgs(int argc, char** argv);

std::string usageText();

// Everything main does: help, argument errors, or one Conversion run.
int runMain(int argc, char** argv);

}  // namespace tarvolin
