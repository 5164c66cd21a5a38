// Console and run-log lines, and the host-wide application log.
#include "report/logging.hpp"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/v2v_error.hpp"
#include "tarvolin/config.hpp"

namespace tarvolin {
namespace {

std::string nowTimestamp() {
  time_t now = time(nullptr);
  struct tm local {};
  char buf[32] = {0};
  if (localtime_r(&now, &local) == nullptr) return std::string();
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// One finished line on a console stream. stdout is flushed before stderr is
// written and after every stdout line, so the user sees the lines in the order
// they were logged and raw progress writes on fd 1 never land inside one.
void writeConsole(std::FILE* stream, const std::string& line) {
  if (stream != stdout) std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Appends line + "\n". Throws V2vError (empty stage) when the file cannot be opened.
void appendLine(const std::string& path, const std::string& line) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) throw V2vError("cannot open " + path, "", false);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fclose(file);
}

}  // namespace

void Logger::info(const std::string& message) {
  std::string line = "[" + nowTimestamp() + "] " + message;
  writeConsole(stdout, line);
  writeRunLog(line);
}

void Logger::warn(const std::string& message) {
  warnings_.push_back(message);
  std::string line = "[" + nowTimestamp() + "] WARN:  " + message;
  writeConsole(stderr, line);
  writeRunLog(line);
}

void Logger::error(const std::string& message) {
  errors_.push_back(message);
  std::string line = "[" + nowTimestamp() + "] ERROR: " + message;
  writeConsole(stderr, line);
  writeRunLog(line);
}

void Logger::trace(const std::string& message) {
  if (!verbose_) return;
  std::string line = "[" + nowTimestamp() + "]   " + message;
  writeConsole(stderr, line);
  writeRunLog(line);
}

void Logger::emit(const std::string& message) {
  writeConsole(stdout, message);
  writeRunLog(message);
}

// Opened and closed per line, so lines follow the file when it is renamed.
void Logger::writeRunLog(const std::string& line) {
  if (runLogPath_.empty()) return;
  try {
    appendLine(runLogPath_, line);
  } catch (const V2vError&) {
    // The console has the line; a run log that cannot be written loses it.
  }
}

std::string escapeRecordLine(const std::string& s) {
  static const char kNamed[] = "\a\b\t\n\v\f\r";
  static const char kNames[] = "abtnvfr";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    // A backslash of a value must not read as the start of an escape.
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (b >= 0x20 && b != 0x7f) {
      out += c;
      continue;
    }
    out += '\\';
    const char* named = b == 0 ? nullptr : std::strchr(kNamed, c);
    if (named != nullptr) {
      out += kNames[named - kNamed];
    } else {
      out += 'x';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

void appendApplicationLogIn(const std::string& dir, const std::string& line) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(dir, ec);
  if (!std::filesystem::is_directory(status)) {
    ec.clear();
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
      std::fflush(stdout);
      std::fprintf(stderr, "WARN: Could not create application log directory: %s\n", dir.c_str());
      return;
    }
  }
  const std::string path = dir + "/" + config::kToolName + ".log";
  // A value such as a folder name may hold a line feed; one run is still one record.
  try {
    appendLine(path, escapeRecordLine(line));
  } catch (const V2vError&) {
    // The run's outcome stands; the operator learns that its record is missing.
    std::fflush(stdout);
    std::fprintf(stderr, "WARN: Could not write to application log: %s\n", path.c_str());
  }
}

void appendApplicationLog(const std::string& line) { appendApplicationLogIn(config::kAppLogDir, line); }

}  // namespace tarvolin
