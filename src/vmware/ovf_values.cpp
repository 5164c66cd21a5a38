// OVF values (numbers, units, OS types, NIC models) and the envelope as a .vmx's data.
#include "vmware/ovf_values.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/text.hpp"
#include "vmware/ovf.hpp"

namespace tarvolin {
namespace {

std::optional<std::uint64_t> times(std::optional<std::uint64_t> a, std::uint64_t b) {
  if (!a || (b != 0 && *a > UINT64_MAX / b)) return std::nullopt;
  return *a * b;
}

std::optional<std::uint64_t> power(std::uint64_t base, std::uint64_t exponent) {
  std::optional<std::uint64_t> out = 1;
  for (std::uint64_t i = 0; i < exponent && out; ++i) out = times(out, base);
  return out;
}

// One factor of a programmatic unit after "byte": "2^20", "10^3" or "1024".
std::optional<std::uint64_t> factor(const std::string& text) {
  const std::size_t caret = text.find('^');
  if (caret == std::string::npos) return ovfNumber(text);
  const std::optional<std::uint64_t> base = ovfNumber(text.substr(0, caret));
  const std::optional<std::uint64_t> exponent = ovfNumber(text.substr(caret + 1));
  if (!base || !exponent || *exponent > 64) return std::nullopt;
  return power(*base, *exponent);
}

}  // namespace

std::optional<std::uint64_t> ovfNumber(const std::string& text) {
  const std::string t = trim(text);
  if (t.empty() || t.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> ovfUnitBytes(const std::string& units) {
  std::string u;
  for (char c : toLower(units)) {
    if (!isSpace(c)) u += c;
  }
  static const std::pair<const char*, int> kNames[] = {
      {"byte", 0},       {"bytes", 0},     {"b", 0},         {"kilobytes", 10}, {"kb", 10}, {"kib", 10},
      {"megabytes", 20}, {"mb", 20},       {"mib", 20},      {"gigabytes", 30}, {"gb", 30}, {"gib", 30},
      {"terabytes", 40}, {"tb", 40},       {"tib", 40},
  };
  for (const auto& name : kNames) {
    if (u == name.first) return std::uint64_t{1} << name.second;
  }
  if (!startsWith(u, "byte")) return std::nullopt;
  std::string rest = u.substr(startsWith(u, "bytes") ? 5 : 4);
  std::optional<std::uint64_t> bytes = 1;
  while (!rest.empty()) {
    if (rest[0] != '*') return std::nullopt;
    const std::size_t next = rest.find('*', 1);
    const std::optional<std::uint64_t> f =
        factor(rest.substr(1, next == std::string::npos ? next : next - 1));
    if (!f) return std::nullopt;
    bytes = times(bytes, *f);
    if (!bytes) return std::nullopt;
    rest = next == std::string::npos ? "" : rest.substr(next);
  }
  return bytes;
}

std::string vmxGuestOsFromOsType(const std::string& osType) {
  std::string g = toLower(trim(osType));
  bool wide = false;
  if (endsWith(g, "guest64")) {  // "otherGuest64"
    g.resize(g.size() - 7);
    wide = true;
  } else if (endsWith(g, "guest")) {
    g.resize(g.size() - 5);
  }
  if (endsWith(g, "_64")) {
    g.resize(g.size() - 3);
    wide = true;
  } else if (endsWith(g, "64")) {
    g.resize(g.size() - 2);
    wide = true;
  }
  // windows7Server64Guest is windows7srv-64 in a .vmx.
  const std::size_t server = g.find("server");
  if (startsWith(g, "windows") && server != std::string::npos) g.replace(server, 6, "srv");
  return wide ? g + "-64" : g;
}

std::string vmxGuestOsFromCimId(std::uint64_t id) {
  // The CIM_OperatingSystem OSType values VMware and VirtualBox write for common Linux
  // and Windows guests (36, 58, 67, 69-71, 73-74, 76-77, 79-80, 82-85, 93-109, 112-123),
  // each as the nearest .vmx guestOS; for a Windows guest the year or version in it is
  // what chooses the guest's storage and osinfo.
  static const std::pair<std::uint64_t, const char*> kIds[] = {
      {36, "otherlinux"},           {58, "win2000pro"},          {67, "winxppro"},
      {69, "winnetstandard"},       {70, "winnetstandard-64"},   {71, "winxppro-64"},
      {73, "winvista"},             {74, "winvista-64"},         {76, "winlonghorn"},
      {77, "winlonghorn-64"},       {79, "rhel7"},               {80, "rhel7-64"},
      {82, "suse"},                 {83, "suse-64"},             {84, "sles"},
      {85, "sles-64"},              {93, "ubuntu"},              {94, "ubuntu-64"},
      {95, "debian10"},             {96, "debian10-64"},         {97, "other24xlinux"},
      {98, "other24xlinux-64"},     {99, "other26xlinux"},       {100, "other26xlinux-64"},
      {101, "otherlinux-64"},       {103, "windows7srv-64"},     {105, "windows7"},
      {106, "centos"},              {107, "centos-64"},          {108, "oraclelinux"},
      {109, "oraclelinux-64"},      {112, "windows8srv-64"},     {113, "windows8"},
      {114, "windows8-64"},         {115, "windows8srv-64"},     {116, "windows9srv-64"},
      {117, "windows8"},            {118, "windows8-64"},        {119, "windows9"},
      {120, "windows9-64"},         {121, "windows2019srv-64"},  {122, "windows11-64"},
      {123, "windows2019srvnext-64"},
  };
  for (const auto& entry : kIds) {
    if (entry.first == id) return entry.second;
  }
  return "";
}

std::string vmxVirtualDev(const std::string& resourceSubType) {
  const std::string model = toLower(trim(resourceSubType));
  if (model == "pcnet32") return "vlance";
  if (model == "vmxnet2") return "vmxnet";
  return model;
}

bool isVmdkFormat(const std::string& formatUrl) {
  const std::string f = toLower(formatUrl);
  return f.find("vmdk") != std::string::npos || f == "streamoptimized";
}

VmxData vmxDataFromOvf(const OvfEnvelope& envelope, const std::string& diskFolder) {
  VmxData data;
  data.displayName = envelope.name;
  data.numVcpus = envelope.cpus ? std::to_string(*envelope.cpus) : "1";
  data.memSize = envelope.memoryMb ? std::to_string(*envelope.memoryMb) : "";
  data.guestOs = envelope.osType;
  data.firmware = envelope.firmware.empty() ? "bios" : envelope.firmware;
  data.coresPerSocket = envelope.coresPerSocket;
  for (std::size_t i = 0; i < envelope.nics.size(); ++i) {
    const OvfNic& source = envelope.nics[i];
    VmxNic nic;
    nic.key = "ethernet" + std::to_string(i);
    nic.mac = source.mac;
    nic.virtualDev = vmxVirtualDev(source.model);
    nic.networkName = source.network;
    nic.pciSlotNumber = source.pciSlotNumber;
    if (!nic.mac.empty()) data.macAddresses.push_back(nic.mac);
    data.nics.push_back(std::move(nic));
  }
  for (const OvfDisk& disk : envelope.disks) data.vmdkFiles.push_back(diskFolder + "/" + disk.href);
  data.leftBehind = envelope.leftBehind;
  data.hasVtpm = envelope.hasVtpm;
  data.hasPassthrough = envelope.hasPassthrough;
  data.hasSerial = envelope.hasSerial;
  return data;
}

}  // namespace tarvolin
