#include "host/domain_xml_builder.hpp"

#include <algorithm>

#include "util/v2v_error.hpp"

namespace tarvolin {
namespace {

// virt-install splits the value of --disk and --network like a shell word
// list with "," as the separator, so a comma, quote or backslash in a path or
// in a MAC read from the VMX could add options of its own (model=, xpath.set=).
// Such a value goes in as one single-quoted word; anything else stays as it is.
std::string optionValue(const std::string& value) {
  if (value.find_first_of(",'\"\\") == std::string::npos) return value;
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string vcpusValue(const DomainSpec& spec) {
  std::string value = std::to_string(spec.vcpus);
  if (spec.sockets > 0 && spec.cores > 0) {
    value += ",sockets=" + std::to_string(spec.sockets) + ",cores=" + std::to_string(spec.cores) +
             ",threads=1";
  }
  return value;
}

// UEFI firmware without Secure Boot.
constexpr const char* kUefiBoot =
    "uefi,firmware.feature0.name=secure-boot,firmware.feature0.enabled=no";

}  // namespace

std::vector<std::string> buildVirtInstallArgv(const DomainSpec& spec) {
  std::vector<std::string> argv = {
      "virt-install",
      "--name", spec.vmName,
      "--vcpus", vcpusValue(spec),
      "--memory", std::to_string(spec.memoryMb),
      "--osinfo", spec.osinfo,
      "--clock", "offset=" + spec.clockOffset,
  };
  // Secure Boot stays off, as the summary says: without the feature named, libvirt picks
  // the first matching firmware, which is OVMF with Microsoft's keys enrolled, and that
  // refuses an unsigned loader the VM booted from on VMware.
  // q35 has no IDE controller, and virt-install picks q35 for osinfo values such as win7
  // whatever the bus: a guest on IDE gets the i440fx machine (OVMF runs there too).
  const bool ide = std::any_of(spec.disks.begin(), spec.disks.end(),
                               [](const DomainSpec::Disk& d) { return d.bus == "ide"; });
  if (spec.uefi) argv.insert(argv.end(), {"--boot", kUefiBoot});
  if (ide) {
    argv.insert(argv.end(), {"--machine", "pc"});
  } else if (spec.uefi) {
    argv.insert(argv.end(), {"--machine", "q35"});
  }
  for (const DomainSpec::Disk& disk : spec.disks) {
    argv.push_back("--disk");
    argv.push_back("path=" + optionValue(disk.path) + ",format=qcow2,bus=" + optionValue(disk.bus));
  }
  for (const DomainSpec::Nic& nic : spec.nics) {
    std::string value = nic.bridge.empty() ? "network=" + optionValue(nic.network)
                                           : "bridge=" + optionValue(nic.bridge);
    value += ",model=" + optionValue(nic.model);
    if (!nic.mac.empty()) value += ",mac=" + optionValue(nic.mac);
    argv.push_back("--network");
    argv.push_back(value);
  }
  argv.insert(argv.end(), {"--video", "vga", "--graphics", "vnc", "--import", "--print-xml"});
  return argv;
}

std::string VirtInstallDomainXmlBuilder::buildDomainXml(const DomainSpec& spec,
                                                        ProgressObserver* progress) {
  CommandOptions options;
  options.progress = progress;
  CommandResult r = runCommand(buildVirtInstallArgv(spec), options);
  if (!r.ok()) throw V2vError(r.stderrText, "", false);
  return r.stdoutText;
}

}  // namespace tarvolin
