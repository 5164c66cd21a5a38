// Byte-wise string helpers in the C locale, whatever the global locale says.
#pragma once

#include <string>
#include <vector>

namespace tarvolin {

// Space, tab, LF, CR, vertical tab and form feed: what isspace() takes in the C locale.
bool isSpace(char c);

// Only A-Z and a-z change; every other byte (UTF-8 included) stays.
std::string toLower(std::string s);
std::string toUpper(std::string s);

// Without the isSpace() bytes at both ends, or at the end only.
std::string trim(const std::string& s);
std::string trimRight(const std::string& s);
// Without every CR and LF at the end: a tool's message without its line break.
std::string withoutLineEnds(std::string s);

bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
// True when the last bytes of `s`, lower-cased, equal `suffixLower` (which is not lowered).
bool endsWithLower(const std::string& s, const std::string& suffixLower);
// The value of a hex digit (either case), 0 to 15; -1 for any other character.
int hexDigitValue(char c);

// What follows the last '/', or all of `path` without one.
std::string baseName(const std::string& path);
// What precedes the last '/'; "" without one.
std::string dirName(const std::string& path);
// Removes one trailing '/' unless `s` is a lone "/" (or empty).
std::string stripTrailingSlash(std::string s);

// The items separated by single spaces; no quoting.
std::string joinSpace(const std::vector<std::string>& items);
// The items separated by ", ", as operator lines list them.
std::string joinComma(const std::vector<std::string>& items);
// The runs of non-space bytes.
std::vector<std::string> words(const std::string& s);
// Trimmed, then without one pair of matching quotes (' or ") around the whole.
std::string unquote(const std::string& raw);

// A yes/no answer as guestfish gives it (is-dir, is-file, exists print "true" or "false"
// and a LF): true when the answer, trimmed and lower-cased, starts with "true". A failed
// command prints nothing, so it reads as false.
bool answersTrue(const std::string& answer);

// Line splitting. None of them touches a CR unless it says so.
// Every piece between LFs, the one after the last LF included: "" is one empty line and
// "a\n" is "a" and "". For messages, where every line counts, and for readers that skip
// empty lines anyway.
std::vector<std::string> splitLinesKeepEmpty(const std::string& text);
// The lines as std::getline reads them: a final LF ends the last line and adds none, so
// "" has no line and "a\n\n" is "a" and "". For a tool's output and a file's lines.
std::vector<std::string> splitLinesNoTrailingEmpty(const std::string& text);
// Each line without its trailing isSpace() bytes (so a CRLF's CR goes), and only those
// left non-empty: a listing such as virsh's, padded and closed by an empty line.
std::vector<std::string> nonEmptyLines(const std::string& text);

}  // namespace tarvolin
