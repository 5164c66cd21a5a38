#include "report/progress.hpp"

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "util/text.hpp"

namespace tarvolin {

namespace {

constexpr std::string_view kTokenClose = "/100%)";
constexpr std::size_t kMeterBufferLimit = 256;
constexpr std::size_t kRunnerChunk = 4096;

void writeRaw(int fd, const std::string& text) {
  // One write; a short or failed write only costs a frame of the display.
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// Decimal number with "." as the point, whatever the locale: leading whitespace and a plus
// sign are accepted, and reading stops at the first character that cannot continue it.
// No value when no number starts there.
std::optional<double> parseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  double parsed = 0.0;
  const std::from_chars_result r = std::from_chars(first, last, parsed, std::chars_format::general);
  if (r.ec != std::errc()) return std::nullopt;
  return parsed;
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

TerminalProgress::TerminalProgress(int fd) : fd_(fd), enabled_(isTerminal(fd)), lastWidth_(0) {}

void TerminalProgress::draw(const std::string& body) {
  if (!enabled_) return;
  const std::string out = redrawText(body, lastWidth_);
  lastWidth_ = body.size();
  writeRaw(fd_, out);
}

void TerminalProgress::onFinish() {
  if (!enabled_ || lastWidth_ == 0) return;
  writeRaw(fd_, clearText(lastWidth_));
  lastWidth_ = 0;
}

Spinner::Spinner(std::string label, int fd) : TerminalProgress(fd), label_(std::move(label)), frame_(0) {}

void Spinner::onTick() {
  const std::string body = spinnerBody(label_, frame_);
  ++frame_;
  draw(body);
}

QemuImgProgress::QemuImgProgress(std::string label, int fd)
    : TerminalProgress(fd), label_(std::move(label)), percent_(-1.0), frame_(0) {
  // The kept tail plus one runner chunk: the buffer then never reallocates.
  buffer_.reserve(kMeterBufferLimit + kRunnerChunk);
}

void QemuImgProgress::onOutput(std::string_view chunk) {
  buffer_.append(chunk.data(), chunk.size());
  if (buffer_.size() >= kTokenClose.size()) {
    // Only the newest token counts; an unreadable one leaves the last good value.
    const std::size_t marker = buffer_.rfind(kTokenClose);
    if (marker != std::string::npos && marker > 0) {
      const std::size_t open = buffer_.rfind('(', marker - 1);
      if (open != std::string::npos) {
        const std::string_view num = std::string_view(buffer_).substr(open + 1, marker - open - 1);
        const std::optional<double> value = parseDecimal(num);
        if (value && *value >= 0.0 && *value <= 100.0) percent_ = *value;
      }
    }
    if (buffer_.size() > kMeterBufferLimit) buffer_.erase(0, buffer_.size() - kMeterBufferLimit);
  }
  render();
}

void QemuImgProgress::onTick() {
  ++frame_;
  render();
}

void QemuImgProgress::render() { draw(meterBody(label_, percent_, frame_)); }

}  // namespace tarvolin
