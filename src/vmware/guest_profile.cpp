// Guest OS family, legacy-Windows detection, osinfo mapping and domain-name rules.
#include "vmware/guest_profile.hpp"

#include <initializer_list>

namespace tarvolin {
namespace {

bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

bool containsAny(const std::string& haystack, std::initializer_list<const char*> needles) {
  for (const char* needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
}

struct OsinfoRule {
  const char* needles[3];  // unused slots stay null
  const char* osinfo;
};

}  // namespace

std::string osFamily(const std::string& guestOsLower) {
  return guestOsLower.compare(0, 3, "win") == 0 ? "windows" : "linux";
}

bool isLegacyWindows(const std::string& g) {
  return containsAny(g, {"win2000", "winxp", "windowsxp", "winnet", "winntguest", "vista", "longhorn",
                         "windows7"});
}

std::string mapWindowsOsinfo(const std::string& g) {
  // First matching row wins: identifiers often carry several of these
  // substrings (windows7srv-64 holds "windows7", srvnext ones name a year).
  static const OsinfoRule kRules[] = {
      {{"windows11"}, "win11"},
      {{"2022", "2025", "srvnext"}, "win2k22"},
      {{"2019"}, "win2k19"},
      {{"windows9srv", "2016"}, "win2k16"},
      {{"2012", "windows8srv"}, "win2k12r2"},
      {{"2008", "longhorn", "windows7srv"}, "win2k8r2"},
      {{"windows10", "windows9-", "windows9_"}, "win10"},
      {{"windows8"}, "win8"},
      {{"windows7"}, "win7"},
      {{"vista"}, "winvista"},
      {{"winnet"}, "win2k3"},
      {{"win2000"}, "win2k"},
      // The osinfo database names NT 4 "winnt4.0"; plain "winnt4" is unknown
      // to virt-install and makes the definition fail.
      {{"winntguest"}, "winnt4.0"},
      {{"xp"}, "winxp"},
  };
  for (const OsinfoRule& rule : kRules) {
    for (const char* needle : rule.needles) {
      if (needle != nullptr && contains(g, needle)) return rule.osinfo;
    }
  }
  return "win10";
}

bool isValidDomainName(const std::string& name) {
  // virsh and virt-install would take a leading "-" for an option.
  if (name.empty() || name[0] == '-') return false;
  // libvirt refuses both as a domain name (they are directory entries).
  if (name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarvolin
