/*
 * Builds the text of the progress displays as plain strings and writes nothing itself. A body from
 * spinnerBody or meterBody goes through redrawText with the previous width, and clearText blanks
 * what was drawn last.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/progress.hpp"

namespace tarvolin {

std::string spinnerBody(const std::string& label, std::size_t frame) {
  std::string body = label;
  body += ' ';
  body += kSpinFrames[frame % 4];
  body += ' ';
  return body;
}

std::string meterBody(const std::string& label, double percent, std::size_t frame) {
  std::string body = label;
  // Written so that NaN also counts as "no value yet".
  if (!(percent >= 0.0)) {
    body += ' ';
  } else {
    const double cells = percent / 100.0 * QemuImgProgress::kBarWidth;
    // The cap keeps std::lround within the range of long even for an infinite value. At 37.5
    // percent 9 of the 24 cells are filled.
    const long filled = std::clamp(std::lround(std::min(cells, 1e9)), 0L,
                                   static_cast<long>(QemuImgProgress::kBarWidth));
    body += " [";
    body.append(static_cast<std::size_t>(filled), '=');
    body.append(static_cast<std::size_t>(QemuImgProgress::kBarWidth - filled), ' ');
    body += "] ";
    const int whole = static_cast<int>(std::clamp(std::lround(std::min(percent, 1e9)), 0L, 100L));
    char pct[8];
    // The fixed width of three digits keeps the spinner in its column as the number grows.
    std::snprintf(pct, sizeof pct, "%3d%%", whole);
    body += pct;
    body += ' ';
  }
  body += kSpinFrames[frame % 4];
  body += ' ';
  return body;
}

std::string redrawText(const std::string& body, std::size_t lastWidth) {
  std::string out = "\r";
  out += body;
  if (body.size() < lastWidth) out.append(lastWidth - body.size(), ' ');
  return out;
}

std::string clearText(std::size_t lastWidth) {
  if (lastWidth == 0) return std::string();
  std::string out = "\r";
  out.append(lastWidth, ' ');
  out += '\r';
  return out;
}

}  // namespace tarvolin
