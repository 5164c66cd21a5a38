// Text helpers shared by the readers of guest files (fstab, crypttab, os-release, GRUB).
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "guest/guest_files.hpp"

namespace tarvolin {
namespace guest_text {

inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Blanks and line breaks off both ends.
inline std::string trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (isBlank(s[b]) || s[b] == '\n')) ++b;
  while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

inline bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Lines of at most the bytes a reader takes: a hostile file cannot make a reader walk more.
inline std::vector<std::string> boundedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(0, kMaxGuestTextBytes));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A value without the one pair of matching quotes around it.
inline std::string unquote(const std::string& raw) {
  std::string v = trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace guest_text
}  // namespace tarvolin
