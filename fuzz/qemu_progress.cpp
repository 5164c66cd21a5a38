// QemuImgProgress fed the input in chunks whose sizes come from the input itself:
// the output text is taken from the front, the chunk sizes from the back (so a
// realistic seed stays readable as text). Also draws each state's line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "report/progress.hpp"

using tarvolin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kBufferLimit = 256;
  FuzzedDataProvider provider(data, size);
  // Not a terminal: the meter keeps its state but writes nothing.
  tarvolin::QemuImgProgress meter("  sda", -1);
  std::size_t lastWidth = 0;

  while (provider.remaining_bytes() > 0) {
    const std::size_t want = provider.ConsumeIntegralInRange<std::size_t>(0, 4096);
    const std::vector<char> chunk = provider.ConsumeBytes<char>(want);
    const double before = meter.lastPercent();
    if (provider.ConsumeBool()) {
      meter.onTick();
    } else {
      meter.onOutput(std::string_view(chunk.data(), chunk.size()));
    }

    const double percent = meter.lastPercent();
    require(percent == -1.0 || (percent >= 0.0 && percent <= 100.0), "lastPercent is -1 or 0..100");
    require(meter.bufferSize() <= kBufferLimit, "the kept output is at most 256 bytes");
    require(before < 0.0 || percent >= 0.0, "a progress value once seen is never lost");

    const std::string body = tarvolin::meterBody("  sda", percent, want);
    require(body.size() == (percent < 0.0 ? 8u : 40u), "the line has one of its two widths");
    // Any double at all, NaN and infinities included, gives a line of one of the two widths.
    const double anyValue = provider.ConsumeFloatingPoint<double>();
    const std::size_t odd = tarvolin::meterBody("", anyValue, 0).size();
    require(odd == 3 || odd == 35, "a line for an arbitrary value has one of the two widths");
    const std::string redraw = tarvolin::redrawText(body, lastWidth);
    require(redraw.size() >= 1 + body.size() && redraw.size() >= 1 + lastWidth,
            "a redraw covers the previous line");
    lastWidth = body.size();
  }
  require(tarvolin::clearText(lastWidth).size() == (lastWidth == 0 ? 0 : lastWidth + 2),
          "blanking covers the line");
  return 0;
}
