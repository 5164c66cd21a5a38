// Which NIC names a guest's network configuration uses, and the systemd .link files that
// give the migrated NICs their VMware names back.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvolin {

// One NIC of the source VM, as the VMX gives it.
struct GuestNic {
  std::string mac;            // as written in the VMX; empty: none
  std::string pciSlotNumber;  // raw; empty: none
};

// One .link file to write into the guest.
struct NicLink {
  std::string name;  // the interface name it sets, e.g. "ens33"
  std::string mac;   // lower-cased
  std::string path;  // absolute path inside the guest
  std::string text;  // the file's content
};

// The name a Linux guest gives the NIC under VMware ("ens" + slot); no value when the slot
// is not a plain decimal number.
std::optional<std::string> vmwareNicName(const std::string& pciSlotNumber);

// Interface names (not globs, not MAC matches) that one configuration file names.
// ifupdown: /etc/network/interfaces and interfaces.d (iface, auto, allow-*; the base of
// VLAN and alias names).
std::set<std::string> namesInIfupdown(const std::string& text);
// netplan YAML: ethernets ids without a match, match names, set-name, and the members of
// bonds, bridges and vlans. A file that does not parse names nothing.
std::set<std::string> namesInNetplan(const std::string& text);
// NetworkManager keyfile: interface-name of [connection].
std::set<std::string> namesInNmKeyfile(const std::string& text);
// ifcfg-* file: DEVICE=, else the name after "ifcfg-" in `fileName`.
std::set<std::string> namesInIfcfg(const std::string& text, const std::string& fileName);
// systemd-networkd .network file: the plain names of Name= in [Match].
std::set<std::string> namesInNetworkd(const std::string& text);

// The guest directories whose files the functions above read, relative to the guest root.
const std::vector<std::string>& networkConfigDirs();
// Reads every regular file (links are skipped: they point into the guest, not here) below
// `root`/<dir> for each of networkConfigDirs(), each with the parser for its place.
std::set<std::string> namesInConfigTree(const std::string& root);

// The .link files for the NICs whose VMware name the configuration uses, in NIC order; a
// NIC without MAC or slot, or whose name is not used, gets none; a name only once.
std::vector<NicLink> planNicLinks(const std::vector<GuestNic>& nics,
                                  const std::set<std::string>& configNames);
// The content of the .link file that names the NIC with `mac` `name`.
std::string linkFileText(const std::string& name, const std::string& mac);

}  // namespace tarvolin
