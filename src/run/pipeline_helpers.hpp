// String and file helpers shared by the conversion steps (internal to the library).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/logging.hpp"

namespace tarvolin {

// True when some non-empty PATH element holds an executable `name`.
bool commandExists(const std::string& name);

// The MAC addresses of a domain's XML (every mac address='...'), lower-cased.
std::vector<std::string> domainMacs(const std::string& xml);

// Moves the file `from` to <dir>/<stem>.log or, when that name is taken, to the first
// free <dir>/<stem>-N.log (N = 2, 3, ...). Any entry counts as taken, and the check and
// the move are one atomic step, so no file is ever replaced. Returns the new path. Throws
// V2vError (empty stage) when the file could not be moved (it then stays where it was).
std::string moveToFreeLogName(const std::string& from, const std::string& dir,
                              const std::string& stem);

// Logs the lines of a tool's output (splitLinesNoTrailingEmpty) as error lines.
void errorLines(Logger& log, const std::string& text);

// The operator texts of a name or MAC clash, shared by step 2 and the re-check of step 5.
std::string nameInUseText(const std::string& vmName);
std::string macInUseText(const std::string& mac, const std::string& owner);
// The one line of a run whose VM the domain of its name already holds.
std::string alreadyMigratedText(const std::string& vmName);
// Step 2's refusal of a planned image that exists; step 3 gives it for an image that
// another run created in between.
std::string imageExistsText(const std::string& image);

}  // namespace tarvolin
