// indexTar on arbitrary archive bytes: every member it lists lies inside the file, on a
// block boundary, once by name and within the bounds, whether or not a problem ended it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "vmware/ova.hpp"

using tarvolin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvolin::fuzz::MemFile file("fuzz-ova");
  file.assign(data, size);
  const tarvolin::TarIndex index = tarvolin::indexTar(file.path());
  require(index.members.size() <= tarvolin::kTarMaxMembers, "at most kTarMaxMembers members");
  require(index.members.size() * 512 <= size, "a member has a header block");
  std::set<std::string> names;
  for (const tarvolin::TarMember& m : index.members) {
    require(m.offset % 512 == 0 && m.offset >= 512, "data starts on a block after its header");
    require(m.offset <= size && m.size <= size - m.offset, "a member lies inside the file");
    require(!m.name.empty() && m.name.size() <= tarvolin::kTarMaxNameBytes, "a name is within its bound");
    require(m.name.rfind("./", 0) != 0, "no leading ./");
    require(names.insert(m.name).second, "a name comes once");
    require(tarvolin::findTarMember(index, m.name) == &m, "the member is found by its name");
  }
  return 0;
}
