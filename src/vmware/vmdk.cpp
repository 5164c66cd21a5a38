// The VMDK head: one bounded read, one extent-line parser, the sparse header and the
// parent check.
#include "vmware/vmdk.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "util/text.hpp"

namespace tarvolin {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text strictly between the first two double quotes of `line`; no value without a pair.
std::optional<std::string> quotedValue(const std::string& line) {
  const std::size_t open = line.find('"');
  if (open == std::string::npos || open + 1 >= line.size()) return std::nullopt;
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// A decimal count that fits 64 bits with room for the sector multiplication's callers.
std::optional<std::uint64_t> parseCount(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool isAccessWord(const std::string& upperWord) {
  return upperWord == "RW" || upperWord == "RDONLY" || upperWord == "NOACCESS";
}

// No value when the line is not a whole extent line.
std::optional<VmdkExtent> parseExtentLine(const std::string& line) {
  std::istringstream words(line);
  std::string access, sectors, type;
  if (!(words >> access >> sectors >> type)) return std::nullopt;
  const std::optional<std::uint64_t> count = parseCount(sectors);
  if (!count) return std::nullopt;
  VmdkExtent extent;
  extent.sectors = *count;
  extent.type = toUpper(type);
  const std::size_t open = line.find('"');
  if (open == std::string::npos) {
    if (extent.type == "ZERO") return extent;
    return std::nullopt;
  }
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  extent.fileName = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string offset;
  if (rest >> offset) extent.offset = parseCount(offset).value_or(0);
  return extent;
}

std::uint64_t littleEndian64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

bool selfContained(const std::string& head) {
  return head.compare(0, 4, "KDMV") == 0 || head.compare(0, 4, "COWD") == 0;
}

}  // namespace

std::optional<std::string> readVmdkHead(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kVmdkHeadBytes, '\0');
  in.read(&head[0], static_cast<std::streamsize>(kVmdkHeadBytes));
  const std::streamsize got = in.gcount();
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

VmdkExtentLines parseVmdkExtents(const std::string& descriptorText) {
  VmdkExtentLines out;
  // Streamed, not split into a vector: every head read parses here, and a vector of its
  // lines made the fuzz target a third slower under ASan.
  std::istringstream lines(descriptorText);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string access;
    if (!(words >> access) || !isAccessWord(toUpper(access))) continue;
    if (std::optional<VmdkExtent> extent = parseExtentLine(line)) {
      out.extents.push_back(std::move(*extent));
    } else {
      out.malformed = true;
    }
  }
  return out;
}

std::vector<VmdkExtent> vmdkHeadExtents(const std::string& head) {
  if (selfContained(head)) return {};
  return parseVmdkExtents(head).extents;
}

std::optional<std::uint64_t> vmdkVirtualSize(const std::string& head) {
  // A sparse extent (monolithicSparse, streamOptimized): "KDMV", then the version and
  // flags, then the capacity in 512-byte sectors.
  if (head.size() >= 20 && head.compare(0, 4, "KDMV") == 0) {
    return littleEndian64(head, 12) * 512;
  }
  if (head.find("# Disk DescriptorFile") == std::string::npos &&
      head.find("createType") == std::string::npos) {
    return std::nullopt;
  }
  const VmdkExtentLines lines = parseVmdkExtents(head);
  if (lines.malformed || lines.extents.empty()) return std::nullopt;
  std::uint64_t sectors = 0;
  for (const VmdkExtent& extent : lines.extents) sectors += extent.sectors;
  return sectors * 512;
}

bool vmdkHeadHasParent(const std::string& head) {
  bool hintFound = false;
  bool pcidParent = false;
  for (const std::string& line : splitLinesKeepEmpty(head)) {
    const std::string lower = toLower(trim(line));
    if (!hintFound && startsWith(lower, "parentfilenamehint")) {
      const std::optional<std::string> hint = quotedValue(line);
      if (hint && !hint->empty()) hintFound = true;
      continue;
    }
    if (startsWith(lower, "parentcid") && !line.empty()) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string hex;
      for (std::size_t i = eq + 1; i < line.size(); ++i) {
        if (isHexDigit(line[i])) hex.push_back(line[i]);
      }
      hex = toLower(std::move(hex));
      if (hex.empty()) continue;
      if (hex.size() != 8 || hex != "ffffffff") pcidParent = true;
    }
  }
  return pcidParent || hintFound;
}

bool vmdkHasParent(const std::string& descriptorPath) {
  const std::optional<std::string> head = readVmdkHead(descriptorPath);
  return head && vmdkHeadHasParent(*head);
}

VmdkFile readVmdkFile(const std::string& path) {
  VmdkFile file;
  file.path = path;
  const std::optional<std::string> head = readVmdkHead(path);
  if (!head) return file;
  file.readable = true;
  file.extents = vmdkHeadExtents(*head);
  file.virtualSize = vmdkVirtualSize(*head);
  return file;
}

std::string vmdkExtentPath(const std::string& descriptorPath, const VmdkExtent& extent) {
  if (!extent.fileName.empty() && extent.fileName[0] == '/') return extent.fileName;
  const std::size_t slash = descriptorPath.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : descriptorPath.substr(0, slash);
  return dir + "/" + extent.fileName;
}

}  // namespace tarvolin
