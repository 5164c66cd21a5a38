// String and file helpers shared by the conversion steps.
#include "pipeline_helpers.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace tarvolin {

std::string stripTrailingSlash(std::string s) {
  // Just one slash goes: "a//" becomes "a/".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Only the tail of `s` is lowered, so a suffix with capitals never matches. The length check comes
// first because the unsigned subtraction after it would otherwise wrap.
bool endsWithLower(const std::string& s, const std::string& suffixLower) {
  if (s.size() < suffixLower.size()) return false;
  std::string tail = s.substr(s.size() - suffixLower.size());
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == suffixLower;
}

// Looks through PATH in order without running anything; an unset PATH gives false.
bool commandExists(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string value = path;
  std::string::size_type start = 0;
  // The last element has no colon, so `end` becomes the size and `start` then passes it, which
  // ends the loop. For "/bin:/usr/bin" `start` takes 0, 5 and 14, against a size of 13.
  while (start <= value.size()) {
    std::string::size_type end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    const std::string dir = value.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

std::string joinSpace(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out;
}

// Each line is its own Logger::error call, so it gets its own timestamp and its own entry in
// errors(). A blank line inside the text is logged as an empty message.
void errorLines(Logger& log, const std::string& text) {
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type nl = text.find('\n', start);
    if (nl == std::string::npos) {
      log.error(text.substr(start));
      return;
    }
    log.error(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string nameInUseText(const std::string& vmName) {
  return "A VM named '" + vmName + "' already exists in Tarvolin.";
}

std::string macInUseText(const std::string& mac, const std::string& owner) {
  return "Source NIC MAC " + mac + " is already in use on this host by VM '" + owner +
         "'. tarvolin-v2v preserves the source MAC, so this would collide. Remove or change the "
         "MAC on the conflicting VM, then re-run.";
}

std::string imageExistsText(const std::string& image) {
  // The line feed makes this two error lines when it is logged through errorLines.
  return "Target image already exists (it will not be overwritten): " + image +
         "\nRemove or rename it, or choose a different --output-dir / --vm-name, then re-run.";
}

}  // namespace tarvolin
