// The extent lines of a VMDK descriptor: the files that hold a split or flat disk's data.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tarvolin/vmx.hpp"

namespace tarvolin {
namespace {

// Lists the extents named by a VMDK descriptor, reading no more than this many bytes of the file.
// vmdkExtents loads the text and turns away files with a binary signature; parseVmdkExtents then
// keeps the lines that parseExtentLine accepts. Rejected lines are dropped without a sign, so a
// broken extent line looks the same to the caller as any other text.
constexpr std::size_t kScanLimit = 65536;

bool parseCount(const std::string& s, std::uint64_t* value) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// On false the extent may be half filled, for example with sectors set, so its content counts only
// after true.
bool parseExtentLine(const std::string& line, VmdkExtent* extent) {
  std::istringstream words(line);
  std::string access, sectors, type;
  if (!(words >> access >> sectors >> type)) return false;
  access = upper(access);
  if (access != "RW" && access != "RDONLY" && access != "NOACCESS") return false;
  if (!parseCount(sectors, &extent->sectors)) return false;
  extent->type = upper(type);
  extent->fileName.clear();
  extent->offset = 0;
  const std::size_t open = line.find('"');
  if (open == std::string::npos) return extent->type == "ZERO";
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return false;
  extent->fileName = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string offset;
  // parseCount writes its result only on success, so a bad offset leaves the 0 set above.
  if (rest >> offset) parseCount(offset, &extent->offset);
  return true;
}

}  // namespace

std::vector<VmdkExtent> parseVmdkExtents(const std::string& descriptorText) {
  std::vector<VmdkExtent> extents;
  std::istringstream lines(descriptorText);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A new extent for each line keeps values from a rejected line out of the next one.
    VmdkExtent extent;
    if (parseExtentLine(line, &extent)) extents.push_back(std::move(extent));
  }
  return extents;
}

std::vector<VmdkExtent> vmdkExtents(const std::string& descriptorPath) {
  std::ifstream in(descriptorPath, std::ios::in | std::ios::binary);
  // An empty list can mean an unopened file, a binary signature or a descriptor without extent
  // lines.
  if (!in) return {};
  std::string text(kScanLimit, '\0');
  in.read(&text[0], static_cast<std::streamsize>(kScanLimit));
  const std::streamsize got = in.gcount();
  // Drops the unused zero padding when the file is shorter than the limit.
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  // The embedded descriptor of a sparse disk names the file as it was first called;
  // the data is in this file whatever it is called now.
  if (text.compare(0, 4, "KDMV") == 0 || text.compare(0, 4, "COWD") == 0) return {};
  return parseVmdkExtents(text);
}

}  // namespace tarvolin
