// String and file helpers shared by the conversion steps (internal to the library).
#pragma once

#include <string>
#include <vector>

#include "tarvolin/logging.hpp"

namespace tarvolin {

// Removes one trailing '/' unless `s` is a lone "/" (or empty).
std::string stripTrailingSlash(std::string s);

// True when the last bytes of `s`, lower-cased, equal `suffixLower`.
bool endsWithLower(const std::string& s, const std::string& suffixLower);

// True when some non-empty PATH element holds an executable `name`.
bool commandExists(const std::string& name);

// The items separated by single spaces; no quoting.
std::string joinSpace(const std::vector<std::string>& items);

// Logs `text` as error lines, one per line; a trailing line feed adds no line.
void errorLines(Logger& log, const std::string& text);

// The operator texts of a name or MAC clash, shared by step 2 and the re-check of step 5.
std::string nameInUseText(const std::string& vmName);
std::string macInUseText(const std::string& mac, const std::string& owner);
// Step 2's refusal of a planned image that exists; step 3 gives it for an image that
// another run created in between.
std::string imageExistsText(const std::string& image);

}  // namespace tarvolin
