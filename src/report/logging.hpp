// Console and run-log messages, and the host-wide application log.
#pragma once

#include <string>
#include <vector>

namespace tarvolin {

// Writes timestamped console lines and appends each one to the run log, if set.
// Never throws for I/O reasons.
class Logger {
 public:
  Logger() = default;

  void setVerbose(bool verbose) { verbose_ = verbose; }
  bool verbose() const { return verbose_; }
  // The next line goes to the new path; empty means console only.
  void setRunLogPath(const std::string& path) { runLogPath_ = path; }
  const std::string& runLogPath() const { return runLogPath_; }

  void info(const std::string& message);   // stdout, "[ts] m"
  void warn(const std::string& message);   // stderr, "[ts] WARN:  m"
  void error(const std::string& message);  // stderr, "[ts] ERROR: m"
  void trace(const std::string& message);  // stderr, "[ts]   m", only when verbose
  void emit(const std::string& message);   // stdout, unprefixed

  // The messages of every warn and error line so far, in order (for the run report).
  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void writeRunLog(const std::string& line);

  bool verbose_ = false;
  std::string runLogPath_;
  std::vector<std::string> warnings_;
  std::vector<std::string> errors_;
};

// `s` with every control byte (below 0x20, and 0x7f) written as a C escape: \a \b \t \n
// \v \f \r by name, the others as \xHH; a backslash as \\. Every other byte is kept.
std::string escapeRecordLine(const std::string& s);

// Appends one record line to <kAppLogDir>/<tool>.log, creating the directory. Control
// bytes and backslashes are escaped (escapeRecordLine), so a record is always exactly one
// line and reads back unambiguously.
// Failures are reported on stderr only.
void appendApplicationLog(const std::string& line);

// The same with the log directory given (appendApplicationLog passes
// config::kAppLogDir); warnings name `dir` and <dir>/<tool>.log.
void appendApplicationLogIn(const std::string& dir, const std::string& line);

}  // namespace tarvolin
