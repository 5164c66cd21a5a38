// The C-locale string helpers: plain byte loops, no <cctype>, so no locale reaches them.
#include "util/text.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tarvolin {

// The string helpers work on bytes alone and keep no state, so they can be called in any order.
// Trimming and word splitting share this one test for white space, and unquoting, yes/no answers
// and the non-empty line list get it through them. The other two line splitters post-process the
// result of splitLinesKeepEmpty(), so its handling of LF decides theirs.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string toLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string toUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string trim(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && isSpace(s[begin])) ++begin;
  while (end > begin && isSpace(s[end - 1])) --end;
  // For a string of spaces only, begin has reached end, and substr(size, 0) is a valid call that
  // gives "".
  return s.substr(begin, end - begin);
}

std::string trimRight(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && isSpace(s[end - 1])) --end;
  return s.substr(0, end);
}

std::string withoutLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // compare() would throw std::out_of_range.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool endsWithLower(const std::string& s, const std::string& suffixLower) {
  return s.size() >= suffixLower.size() &&
         toLower(s.substr(s.size() - suffixLower.size())) == suffixLower;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "/disk" gives "" just as "disk" does, so a caller cannot tell the root directory from no
  // directory here.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string stripTrailingSlash(std::string s) {
  // Only one slash goes: "a//" becomes "a/".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {

std::string joinWith(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string joinSpace(const std::vector<std::string>& items) { return joinWith(items, " "); }

std::string joinComma(const std::vector<std::string>& items) { return joinWith(items, ", "); }

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // After trailing spaces start equals the size, and this test keeps an empty word from being
    // added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string unquote(const std::string& raw) {
  std::string v = trim(raw);
  // The size test keeps a lone quote from counting as both the opening and the closing one. Spaces
  // inside the quotes stay, since nothing is trimmed after this.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

bool answersTrue(const std::string& answer) { return startsWith(toLower(trim(answer)), "true"); }

std::vector<std::string> splitLinesKeepEmpty(const std::string& text) {
  std::vector<std::string> lines;
  // One allocation: a 64 KiB head can hold 64 Ki lines.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      // When the text ends in LF, start equals its size and substr() gives the empty last line.
      // The result therefore holds at least one line, even for "".
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::vector<std::string> splitLinesNoTrailingEmpty(const std::string& text) {
  std::vector<std::string> lines = splitLinesKeepEmpty(text);
  // back() needs a non-empty vector, which splitLinesKeepEmpty() guarantees. Only one empty line
  // is dropped, so earlier blank lines survive.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : splitLinesKeepEmpty(text)) {
    // Trimming comes before the test, so a line of spaces is dropped too; leading spaces of a kept
    // line stay.
    std::string kept = trimRight(line);
    if (!kept.empty()) lines.push_back(std::move(kept));
  }
  return lines;
}

}  // namespace tarvolin
