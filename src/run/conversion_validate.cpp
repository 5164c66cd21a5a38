// Step 1: host, arguments, libvirt, output directory and the single .vmx.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "run/nic_plan.hpp"
#include "run/pipeline_helpers.hpp"
#include "run/conversion.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRequiredCommands[] = {"virsh", "qemu-img", "virt-install"};

[[noreturn]] void failValidation(const std::string& message) {
  throw V2vError(message, "validation", true);
}

// Follows symbolic links; false for anything that cannot be queried.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

}  // namespace

HostFacts HostFacts::ofThisProcess() { return HostFacts{geteuid() == 0}; }

void Conversion::validate() {
  const std::string total = std::to_string(totalSteps_);
  log_.info("Step 1/" + total + ": Validating arguments and environment...");

  if (!host_.root) {
    log_.error("This tool must run as root (it writes images, manages libvirt, and");
    log_.error("runs libguestfs). Re-run with sudo.");
    failValidation("must run as root");
  }

  if (options_.path.empty()) {
    log_.error("Missing required argument: --path");
    std::cerr << "\n" << usageText() << std::flush;
    failValidation("missing --path");
  }
  options_.path = stripTrailingSlash(options_.path);

  place_ = classifySource();

  std::vector<std::string> commands(std::begin(kRequiredCommands), std::end(kRequiredCommands));
  // A source elsewhere is read through its mirror: nbdkit for SSH, and the FUSE exports.
  if (place_.kind == SourceKind::kSsh) commands.insert(commands.end(), {"ssh", "nbdkit"});
  if (place_.kind == SourceKind::kSsh || place_.kind == SourceKind::kOva) {
    commands.push_back("qemu-storage-daemon");
  }
  for (const std::string& name : commands) {
    if (!commandExists(name)) {
      log_.error("Required command not found in PATH: " + name);
      failValidation("missing command");
    }
  }

  if (!libvirt_->isReachable()) {
    log_.error("Cannot talk to libvirt (virsh). Is libvirtd running and are you root?");
    failValidation("libvirt unreachable");
  }

  if (!options_.network.empty() && !options_.bridge.empty()) {
    log_.error("--network and --bridge cannot be used together; choose one.");
    failValidation("network and bridge");
  }
  for (const std::string& value : options_.networkMaps) {
    if (parseNetworkMap(value)) continue;
    log_.error("Not a valid --map-network value: '" + value + "'");
    log_.error("Use SOURCE=network:NAME or SOURCE=bridge:NAME.");
    failValidation("bad map-network");
  }
  // Without --map-network every NIC goes to the fallback; with it, step 2 checks the
  // targets that the NICs really use.
  if (options_.networkMaps.empty()) checkNicTarget(fallbackNetwork(options_), options_.bridge);

  if (!options_.outputDir.empty()) {
    outputDir_ = stripTrailingSlash(options_.outputDir);
    usedDefaultPool_ = false;
  } else {
    const std::optional<std::string> pool = libvirt_->defaultPoolPath();
    if (!pool) {
      log_.error("No libvirt 'default' storage pool found, and no --output-dir given.");
      log_.error("Specify a target directory with -o, or define a default pool.");
      failValidation("no default pool");
    }
    outputDir_ = stripTrailingSlash(*pool);
    usedDefaultPool_ = true;
    log_.trace("Default storage pool path: " + outputDir_);
  }

  if (isDirectory(outputDir_)) {
    if (access(outputDir_.c_str(), W_OK) != 0) {
      noteBlocker("Output directory is not writable: " + outputDir_, kExitFailure);
    }
  } else {
    noteBlocker("Output directory does not exist or is not a directory: " + outputDir_,
                kExitFailure);
  }
  // virt-install escapes these a second time in the disk source it prints, so the
  // domain would point at an image that does not exist.
  if (outputDir_.find_first_of("&<>\"'") != std::string::npos) {
    noteBlocker("Output directory path contains a character that virt-install cannot pass on"
                " (& < > \" '): " + outputDir_ + "\nChoose a different --output-dir.",
                kExitFailure);
  }

  locateDescriptor();
  log_.trace("Detected source type: " + sourceType_);
  stepValidateOk_ = true;
  log_.info("Step 1/" + total + ": validation passed.");
}

}  // namespace tarvolin
