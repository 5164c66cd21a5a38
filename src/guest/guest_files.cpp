/*
 * Turns the text of boot files, passed in as strings, into the kernel, initramfs and arguments a
 * guest would start by default. A grub.cfg is parsed into a tree of menu nodes, and the default
 * setting then picks a path through it. BLS entries and plain kernel file names are instead ranked
 * by version. The variables read by parseGrubEnv feed both the saved choice and the expansion of
 * BLS options. The menu functions share one line index and one node budget, passed by reference,
 * so each must leave the index where its caller expects it.
 */
#include "guest/guest_files.hpp"

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace tarvolin {
namespace {

// A loader path as the guest sees it: "(hd0,1)/vmlinuz-x" and "/vmlinuz-x" (a separate
// boot partition) become "/boot/vmlinuz-x".
std::string guestBootPath(std::string path) {
  // "(hd0,1)/vmlinuz-x" becomes "/vmlinuz-x". A device part without its closing parenthesis yields
  // an empty path, which callers take as no kernel or no initrd.
  if (!path.empty() && path[0] == '(') {
    const std::size_t close = path.find(')');
    path = close == std::string::npos ? std::string() : path.substr(close + 1);
  }
  if (path.empty()) return path;
  if (path[0] != '/') path = "/" + path;
  // The slash after "/boot" matters: "/bootstrap/x" does not count as being under /boot and
  // becomes "/boot/bootstrap/x".
  if (!startsWith(path, "/boot/")) path = "/boot" + path;
  return path;
}

// "/boot/vmlinuz-6.1.0-18-amd64" gives "6.1.0-18-amd64". A plain "vmlinuz" matches no prefix and
// gives an empty string, for which parseBlsEntry has a fallback.
std::string versionOfKernel(const std::string& kernelPath) {
  const std::string base = baseName(kernelPath);
  for (const char* prefix : {"vmlinuz-", "vmlinux-", "kernel-"}) {
    if (startsWith(base, prefix)) return base.substr(std::string(prefix).size());
  }
  return std::string();
}

// "$name" and "${name}" replaced from `env`; unknown ones vanish, as GRUB does.
std::string expandVars(const std::string& s, const std::map<std::string, std::string>& env) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    std::string name;
    if (j < s.size() && s[j] == '{') {
      const std::size_t close = s.find('}', j);
      // An unclosed "${" ends the expansion: the text before it is kept and the rest of the string
      // is dropped.
      if (close == std::string::npos) break;
      name = s.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // A "$" with no name character after it gives an empty name. parseGrubEnv stores no empty
      // key, so with its map just the "$" disappears.
      name = s.substr(i + 1, j - i - 1);
    }
    const auto it = env.find(name);
    if (it != env.end()) out += it->second;
    i = j;
  }
  return out;
}

// Words of a grub.cfg line, quotes removed (GRUB's own quoting, without escapes).
std::vector<std::string> grubWords(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // Tells an empty quoted word from no word at all: "menuentry '' {" must give three words, or the
  // title and the brace would be taken for each other.
  bool have = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      have = true;
    } else if (isSpace(c)) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

// Early microcode images come first and the initramfs itself last; "$tuned_initrd" and
// the like are additions, not it.
// `first`: the index of the first path in `words`.
std::string lastInitrd(const std::vector<std::string>& words, std::size_t first) {
  // Walks backwards, so "/ucode.img /initramfs-x.img $tuned_initrd" gives "/initramfs-x.img". The
  // result is empty when each path is a variable.
  for (std::size_t i = words.size(); i > first; --i) {
    if (words[i - 1][0] != '$') return words[i - 1];
  }
  return std::string();
}

// One menuentry or submenu block. A submenu fills `children` and leaves `entry` without a kernel;
// a menuentry does the reverse. Order in the vectors is menu order, which numeric defaults index.
struct MenuNode {
  std::string title;
  std::string id;
  bool submenu = false;
  BootEntry entry;
  std::vector<MenuNode> children;
};

// Guest text controls the nesting and the number of blocks, so these bound the recursion of
// parseMenu and the size of the tree.
constexpr std::size_t kMaxMenuDepth = 8;
constexpr std::size_t kMaxMenuNodes = 4096;

// Parses the menu from `lines`[i] on until the closing brace of the current level.
void parseMenu(const std::vector<std::string>& lines, std::size_t& i, std::size_t depth,
               std::vector<MenuNode>& into, std::size_t& budget) {
  for (; i < lines.size(); ++i) {
    const std::vector<std::string> w = grubWords(trim(lines[i]));
    if (w.empty() || w[0][0] == '#') continue;
    // Leaves `i` on the closing brace; the caller's own increment steps past it.
    if (w[0] == "}") return;
    if ((w[0] == "menuentry" || w[0] == "submenu") && w.back() == "{") {
      MenuNode node;
      node.submenu = w[0] == "submenu";
      // With a title there are at least three words: the keyword, the title and "{".
      if (w.size() > 2) node.title = w[1];
      for (std::size_t k = 1; k + 1 < w.size(); ++k) {
        if (w[k] == "--id" || w[k] == "$menuentry_id_option") node.id = w[k + 1];
      }
      // Moves from the opening line into the body. Each branch below must end with `i` on the
      // block's closing brace, or at the end of the lines, because the outer loop increments once
      // more.
      ++i;
      if (depth + 1 < kMaxMenuDepth && budget > 0) {
        // The budget is shared by all levels, so many small submenus cannot add up to more nodes
        // than one large one.
        --budget;
        if (node.submenu) {
          parseMenu(lines, i, depth + 1, node.children, budget);
        } else {
          for (; i < lines.size(); ++i) {
            const std::vector<std::string> e = grubWords(trim(lines[i]));
            if (e.empty()) continue;
            if (e[0] == "}") break;
            if ((e[0] == "linux" || e[0] == "linux16" || e[0] == "linuxefi") && e.size() > 1) {
              node.entry.kernel = guestBootPath(e[1]);
              std::string args;
              for (std::size_t k = 2; k < e.size(); ++k) args += (args.empty() ? "" : " ") + e[k];
              node.entry.cmdline = args;
            } else if ((e[0] == "initrd" || e[0] == "initrd16" || e[0] == "initrdefi") &&
                       e.size() > 1) {
              node.entry.initrd = guestBootPath(lastInitrd(e, 1));
            }
          }
        }
        node.entry.version = versionOfKernel(node.entry.kernel);
        into.push_back(node);
      } else {
        // Too deep or too many: skip to the end of this block.
        int open = 1;
        for (; i < lines.size() && open > 0; ++i) {
          const std::string t = trim(lines[i]);
          if (!t.empty() && t.back() == '{') ++open;
          if (t == "}") --open;
        }
        --i;
      }
    }
  }
}

const MenuNode* findNode(const std::vector<MenuNode>& level, const std::string& key) {
  // At most five digits count as an index, so stoul cannot overflow. Longer digit strings are
  // compared as titles and ids.
  bool numeric = !key.empty() && key.size() < 6;
  for (char c : key) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    const std::size_t n = static_cast<std::size_t>(std::stoul(key));
    return n < level.size() ? &level[n] : nullptr;
  }
  for (const MenuNode& node : level) {
    if (node.title == key || (!node.id.empty() && node.id == key)) return &node;
  }
  return nullptr;
}

// The first real entry below `node` (a submenu selected without a further step).
const MenuNode* firstEntry(const MenuNode* node) {
  // Follows the first child down through nested submenus; an empty submenu on the way gives null.
  while (node != nullptr && node->submenu) {
    node = node->children.empty() ? nullptr : &node->children.front();
  }
  return node;
}

}  // namespace

std::vector<std::string> boundedLines(const std::string& text) {
  // The cut comes before the split, so a line that crosses the limit is returned shortened.
  return splitLinesNoTrailingEmpty(text.substr(0, kMaxGuestTextBytes));
}

std::optional<OsRelease> parseOsRelease(const std::string& text) {
  OsRelease os;
  for (const std::string& raw : boundedLines(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first "=", so a value may itself contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = unquote(line.substr(eq + 1)).substr(0, 200);
    if (key == "ID") os.id = value;
    if (key == "VERSION_ID") os.versionId = value;
    if (key == "PRETTY_NAME") os.prettyName = value;
  }
  if (os.id.empty() && os.prettyName.empty()) return std::nullopt;
  return os;
}

std::string osDisplayName(const OsRelease& os) {
  if (!os.prettyName.empty()) return os.prettyName;
  return os.versionId.empty() ? os.id : os.id + " " + os.versionId;
}

std::map<std::string, std::string> parseGrubEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  for (const std::string& line : boundedLines(text)) {
    // GRUB pads its environment block with "#" characters; this skips the padding along with the
    // header line.
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // "kernelopts=root=/dev/sda1 ro" is stored under "kernelopts" with the value "root=/dev/sda1
    // ro". Values are kept untrimmed, and a repeated key takes its last value.
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::optional<BootEntry> grubDefaultEntry(const std::string& grubCfg,
                                          const std::map<std::string, std::string>& grubEnv) {
  const std::vector<std::string> lines = boundedLines(grubCfg);
  // Conditions in the script are not evaluated: the last usable assignment wins. A value that
  // starts with another variable, such as "${next_entry}", leaves the earlier choice standing.
  std::string selected = "0";
  for (const std::string& raw : lines) {
    const std::vector<std::string> w = grubWords(trim(raw));
    // grubWords has already removed the quotes, so set default="1>2" arrives as the single word
    // default=1>2.
    if (w.size() < 2 || w[0] != "set" || !startsWith(w[1], "default=")) continue;
    const std::string value = w[1].substr(8);
    if (value == "${saved_entry}" || value == "$saved_entry") {
      const auto it = grubEnv.find("saved_entry");
      selected = it == grubEnv.end() || it->second.empty() ? "0" : it->second;
    } else if (!value.empty() && value[0] != '$') {
      selected = value;
    }
  }
  std::vector<MenuNode> top;
  std::size_t i = 0;
  std::size_t budget = kMaxMenuNodes;
  // A stray "}" at top level ends parseMenu early: go on after it.
  while (i < lines.size()) {
    parseMenu(lines, i, 0, top, budget);
    ++i;
  }
  if (top.empty()) return std::nullopt;
  const std::vector<MenuNode>* level = &top;
  const MenuNode* node = nullptr;
  std::istringstream path(selected);
  // For "1>2" the first step picks the second top-level node and the next one the third of its
  // children. A step that finds nothing clears `node`, and the choice falls back to the first
  // top-level node.
  for (std::string step; std::getline(path, step, '>');) {
    node = level == nullptr ? nullptr : findNode(*level, step);
    if (node == nullptr) break;
    level = &node->children;
  }
  node = firstEntry(node != nullptr ? node : &top.front());
  // The selected submenu may hold no entry, so the start of the menu gets a second try before
  // giving up.
  if (node == nullptr) node = firstEntry(&top.front());
  if (node == nullptr || node->entry.kernel.empty()) return std::nullopt;
  return node->entry;
}

std::optional<BootEntry> parseBlsEntry(const std::string& text,
                                       const std::map<std::string, std::string>& grubEnv) {
  BootEntry entry;
  std::string version;
  for (const std::string& raw : boundedLines(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::size_t cut = 0;
    while (cut < line.size() && !isSpace(line[cut])) ++cut;
    const std::string key = line.substr(0, cut);
    const std::string value = trim(line.substr(cut));
    if (key == "linux") entry.kernel = guestBootPath(value);
    if (key == "initrd") {
      const std::vector<std::string> w = words(value);
      if (!w.empty()) entry.initrd = guestBootPath(lastInitrd(w, 0));
    }
    if (key == "options") entry.cmdline = trim(expandVars(value, grubEnv));
    if (key == "version") version = value;
  }
  if (entry.kernel.empty()) return std::nullopt;
  entry.version = versionOfKernel(entry.kernel);
  // The version in the kernel's file name takes precedence; the entry's own version field serves
  // names such as "vmlinuz" that carry none.
  if (entry.version.empty()) entry.version = version;
  return entry;
}

std::optional<BootEntry> blsDefaultEntry(const std::map<std::string, std::string>& entries,
                                         const std::map<std::string, std::string>& grubEnv) {
  const auto saved = grubEnv.find("saved_entry");
  if (saved != grubEnv.end()) {
    const auto it = entries.find(saved->second);
    if (it != entries.end()) {
      // A saved entry that is absent or names no kernel falls through to the choice by version. A
      // saved rescue entry is still honoured, as the rescue filter applies just to that later
      // choice.
      if (std::optional<BootEntry> e = parseBlsEntry(it->second, grubEnv)) return e;
    }
  }
  std::optional<BootEntry> best;
  for (const auto& item : entries) {
    std::optional<BootEntry> e = parseBlsEntry(item.second, grubEnv);
    // Rescue entries are never the default GRUB picks by version.
    if (!e || e->kernel.find("rescue") != std::string::npos) continue;
    // Strictly newer is required, so among equal versions the first in key order stays.
    if (!best || versionLess(best->version, e->version)) best = e;
  }
  return best;
}

std::vector<std::string> initrdCandidates(const std::string& version) {
  return {"initrd.img-" + version, "initramfs-" + version + ".img", "initrd-" + version};
}

std::optional<BootEntry> newestKernel(const std::vector<std::string>& bootNames) {
  std::optional<BootEntry> best;
  for (const std::string& name : bootNames) {
    if (!startsWith(name, "vmlinuz-")) continue;
    const std::string version = name.substr(8);
    if (version.empty() || version.find("rescue") != std::string::npos) continue;
    // Skipping older and equal versions here also saves the initramfs search for them.
    if (best && !versionLess(best->version, version)) continue;
    BootEntry e;
    e.version = version;
    e.kernel = "/boot/" + name;
    for (const std::string& candidate : initrdCandidates(version)) {
      // Candidates are tried in their listed order. If none is present, `initrd` stays empty and
      // the kernel is still returned.
      if (std::find(bootNames.begin(), bootNames.end(), candidate) != bootNames.end()) {
        e.initrd = "/boot/" + candidate;
        break;
      }
    }
    best = e;
  }
  return best;
}

// Compares runs of digits as numbers and other characters one by one. Equal versions give false in
// both directions, which the newest-version searches rely on.
bool versionLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && a[ei] == '0') ++ei;
      while (ej < b.size() && b[ej] == '0') ++ej;
      std::size_t ni = ei;
      std::size_t nj = ej;
      while (ni < a.size() && std::isdigit(static_cast<unsigned char>(a[ni]))) ++ni;
      while (nj < b.size() && std::isdigit(static_cast<unsigned char>(b[nj]))) ++nj;
      // With leading zeros skipped, the longer run is the larger number: "70" has two digits and
      // "362" three, so 70 sorts first. Runs of equal length compare as text, so no conversion can
      // overflow.
      if (ni - ei != nj - ej) return ni - ei < nj - ej;
      const int c = a.compare(ei, ni - ei, b, ej, nj - ej);
      if (c != 0) return c < 0;
      i = ni;
      j = nj;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // At least one string is used up here, so the one with text left is the greater: "6.1" sorts
  // before "6.1.0".
  return a.size() - i < b.size() - j;
}

}  // namespace tarvolin
