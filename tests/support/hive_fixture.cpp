// The empty hive, byte by byte: Debian ships none, and hivexregedit can only merge into
// an existing one.
#include "support/hive_fixture.hpp"

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/process.hpp"
#include "test_paths.hpp"
#include "support/test_support.hpp"

namespace tarvolin {
namespace test {
namespace {

constexpr std::size_t kBaseBlock = 0x1000;
constexpr std::size_t kBinSize = 0x1000;
constexpr std::size_t kRootCell = 0x20;  // offsets of cells count from the first hbin
constexpr std::size_t kSecurityCell = 0x78;
constexpr std::size_t kFreeCell = 0xC8;

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// BUILTIN\Administrators, S-1-5-32-544.
void putAdminSid(std::string& b, std::size_t at) {
  b[at] = 1;      // revision
  b[at + 1] = 2;  // sub-authorities
  b[at + 7] = 5;  // NT authority
  put32(b, at + 8, 32);
  put32(b, at + 12, 544);
}

// hivexregedit creates a key only below an existing one: every [key] gets its missing
// ancestors in front, as regedit.exe would create them.
std::string withParents(const std::string& regText, const std::string& prefix) {
  std::string out;
  std::set<std::string> made;
  std::istringstream in(regText);
  for (std::string line; std::getline(in, line);) {
    const std::string head = "[" + prefix + "\\";
    if (line.rfind(head, 0) == 0 && line.size() > head.size() && line.back() == ']') {
      const std::string key = line.substr(head.size(), line.size() - head.size() - 1);
      for (std::size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
        const std::string parent = key.substr(0, at);
        if (made.insert(parent).second) out += head + parent + "]\n\n";
      }
      made.insert(key);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string emptyHive() {
  std::string h(kBaseBlock + kBinSize, '\0');
  // Base block.
  h.replace(0, 4, "regf");
  put32(h, 0x04, 1);  // primary and secondary sequence numbers equal: the hive is clean
  put32(h, 0x08, 1);
  put32(h, 0x14, 1);  // version 1.3
  put32(h, 0x18, 3);
  put32(h, 0x1C, 0);  // a primary file
  put32(h, 0x20, 1);  // direct memory load
  put32(h, 0x24, kRootCell);
  put32(h, 0x28, kBinSize);
  put32(h, 0x2C, 1);  // clustering factor
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 0x1FC; at += 4) sum ^= get32(h, at);
  if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
  if (sum == 0) sum = 1;
  put32(h, 0x1FC, sum);

  // The one hbin.
  const std::size_t bin = kBaseBlock;
  h.replace(bin, 4, "hbin");
  put32(h, bin + 0x04, 0);  // its offset from the first hbin
  put32(h, bin + 0x08, kBinSize);

  // The root key: an nk cell named ROOT with no subkeys, values or class.
  std::size_t c = bin + kRootCell;
  put32(h, c, static_cast<std::uint32_t>(-88));  // allocated cells have a negative size
  h.replace(c + 4, 2, "nk");
  put16(h, c + 6, 0x2C);  // hive entry, no delete, compressed (ASCII) name
  put32(h, c + 4 + 0x10, 0xFFFFFFFFu);  // parent
  put32(h, c + 4 + 0x1C, 0xFFFFFFFFu);  // subkey list
  put32(h, c + 4 + 0x20, 0xFFFFFFFFu);  // volatile subkey list
  put32(h, c + 4 + 0x28, 0xFFFFFFFFu);  // value list
  put32(h, c + 4 + 0x2C, kSecurityCell);
  put32(h, c + 4 + 0x30, 0xFFFFFFFFu);  // class name
  put16(h, c + 4 + 0x48, 4);            // name length
  h.replace(c + 4 + 0x4C, 4, "ROOT");

  // Its security cell: a list of one, used once, with a self-relative descriptor whose
  // owner and group are the Administrators and whose DACL is null (full access).
  c = bin + kSecurityCell;
  put32(h, c, static_cast<std::uint32_t>(-80));
  h.replace(c + 4, 2, "sk");
  put32(h, c + 4 + 0x04, kSecurityCell);  // next
  put32(h, c + 4 + 0x08, kSecurityCell);  // previous
  put32(h, c + 4 + 0x0C, 1);              // references
  put32(h, c + 4 + 0x10, 52);             // descriptor size
  const std::size_t sd = c + 4 + 0x14;
  h[sd] = 1;                  // revision
  put16(h, sd + 2, 0x8004);   // self-relative, DACL present
  put32(h, sd + 4, 20);       // owner
  put32(h, sd + 8, 36);       // group
  putAdminSid(h, sd + 20);
  putAdminSid(h, sd + 36);

  // The rest of the hbin is one free cell.
  put32(h, bin + kFreeCell, static_cast<std::uint32_t>(kBinSize - kFreeCell));
  return h;
}

std::string mergeIntoHive(const std::string& path, const std::string& regText,
                          const std::string& prefix) {
  CommandOptions options;
  options.stdinData = withParents(regText, prefix);
  const CommandResult r =
      runCommand({"hivexregedit", "--merge", "--prefix", prefix, path}, options);
  if (r.ok()) return "";
  return "hivexregedit failed (" + std::to_string(r.exitCode) + "): " + r.stderrText;
}

std::string makeHive(const std::string& path, const std::string& regText,
                     const std::string& prefix) {
  writeFile(path, emptyHive());
  return mergeIntoHive(path, regText, prefix);
}

std::string fixtureHive(const std::string& dir, const std::string& name) {
  const bool software = name.size() > 9 && name.compare(name.size() - 9, 9, "-software") == 0;
  const std::string path = dir + "/" + name + ".hiv";
  const std::string error =
      makeHive(path, readFile(std::string(kSourceDir) + "/tests/source/fixtures/windows/" + name + ".reg"),
               software ? "HKEY_LOCAL_MACHINE\\SOFTWARE" : "HKEY_LOCAL_MACHINE\\SYSTEM");
  EXPECT_EQ(error, "") << name;
  return path;
}

std::string hivexget(const std::string& path, const std::string& key, const std::string& value) {
  std::vector<std::string> argv{"hivexget", path, key};
  if (!value.empty()) argv.push_back(value);
  const CommandResult r = runCommand(argv);
  if (!r.ok()) return "error: " + r.stderrText;
  return r.stdoutText;
}

WindowsFacts fixtureFacts(const std::string& variant) {
  TempDir dir;
  return readWindowsFactsFromFiles(fixtureHive(dir.path(), variant + "-system"),
                                   fixtureHive(dir.path(), variant + "-software"));
}

}  // namespace test
}  // namespace tarvolin
