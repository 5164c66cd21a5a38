// One-line progress displays drawn in place on a terminal: spinner and qemu-img meter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/process.hpp"

namespace tarvolin {

// Spinner frames: vertical bar, slash, hyphen, backslash.
inline constexpr char kSpinFrames[4] = {'|', '/', '-', '\\'};

bool isTerminal(int fd);

// Line building, kept pure so that the exact bytes can be checked without a terminal.
// The spinner body: label, a space, the frame's character, a space.
std::string spinnerBody(const std::string& label, std::size_t frame);
// The meter body; a negative percent shows no bar, only label and spinner.
std::string meterBody(const std::string& label, double percent, std::size_t frame);
// What a redraw writes: "\r", the body, and spaces over the rest of a longer previous text.
std::string redrawText(const std::string& body, std::size_t lastWidth);
// What blanking writes: empty when nothing is drawn, else "\r", lastWidth spaces, "\r".
std::string clearText(std::size_t lastWidth);

// Shared one-line display; inert (writes nothing) when fd is not a terminal.
class TerminalProgress : public ProgressObserver {
 public:
  explicit TerminalProgress(int fd);
  // Blanks the drawn line and leaves the cursor at its start.
  void onFinish() override;

 protected:
  bool enabled() const { return enabled_; }
  // Redraws the line with `body`, padding over a longer previous text.
  void draw(const std::string& body);

 private:
  int fd_;
  bool enabled_;
  std::size_t lastWidth_;
};

class Spinner : public TerminalProgress {
 public:
  Spinner(std::string label, int fd);
  void onTick() override;

 private:
  std::string label_;
  std::size_t frame_;
};

// Reads qemu-img's "(NN.NN/100%)" tokens and draws a bar, a percentage and a spinner.
class QemuImgProgress : public TerminalProgress {
 public:
  static constexpr int kBarWidth = 24;

  QemuImgProgress(std::string label, int fd);
  void onOutput(std::string_view chunk) override;
  void onTick() override;
  double lastPercent() const { return percent_; }
  // Bytes of output kept for a token split across chunks (at most 256 between chunks).
  std::size_t bufferSize() const { return buffer_.size(); }

 private:
  void render();

  std::string label_;
  std::string buffer_;
  double percent_;
  std::size_t frame_;
};

}  // namespace tarvolin
