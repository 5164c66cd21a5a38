// The readers of a guest's network configuration for --keep-nic-names. The files come from
// the guest, so whatever they hold, every name they give is one plain interface name, and
// a .link file is written only for "ens" + slot with its fixed lines.
// The first input byte picks the reader; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "guest/nic_names.hpp"

namespace {

using tarvolin::fuzz::require;

void checkName(const std::string& name) {
  require(!name.empty() && name.size() <= 15, "a name has 1 to 15 bytes");
  for (char c : name) {
    require(c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/' && c != ':' &&
                c != '*' && c != '?' && c != '[',
            "a name holds no blank, slash, colon or glob character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::set<std::string> names;
  switch (data[0] % 5) {
    case 0: names = tarvolin::namesInIfupdown(text); break;
    case 1: names = tarvolin::namesInNetplan(text); break;
    case 2: names = tarvolin::namesInNmKeyfile(text); break;
    case 3: names = tarvolin::namesInIfcfg(text, "ifcfg-" + text.substr(0, 20)); break;
    default: names = tarvolin::namesInNetworkd(text); break;
  }
  for (const std::string& name : names) checkName(name);

  // The slot and the MAC come from the VMX: the same text stands in for them.
  const std::string slot = text.substr(0, 6);
  const std::string mac = text.size() > 6 ? text.substr(6, 17) : "";
  names.insert("ens" + slot);
  for (const tarvolin::NicLink& link : tarvolin::planNicLinks({{mac, slot}}, names)) {
    require(link.name.compare(0, 3, "ens") == 0 && link.name.size() > 3, "an ens name");
    for (std::size_t i = 3; i < link.name.size(); ++i) {
      require(link.name[i] >= '0' && link.name[i] <= '9', "the slot is decimal");
    }
    require(link.path == "/etc/systemd/network/10-tarvolin-v2v-" + link.name + ".link",
            "the path is the fixed one");
    require(link.text == tarvolin::linkFileText(link.name, link.mac), "the fixed text");
    require(link.mac.size() == 17, "a MAC of six pairs");
  }
  return 0;
}
