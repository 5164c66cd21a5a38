// One-line progress displays drawn in place on a terminal: spinner and qemu-img meter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tarvolin/process.hpp"

namespace tarvolin {

// Spinner frames: vertical bar, slash, hyphen, backslash.
inline constexpr char kSpinFrames[4] = {'|', '/', '-', '\\'};

bool isTerminal(int fd);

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

 private:
  void render();

  std::string label_;
  std::string buffer_;
  double percent_;
  std::size_t frame_;
};

}  // namespace tarvolin
