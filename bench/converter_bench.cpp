// Runs one VMDK-to-qcow2 conversion through the converter adapter, the way the
// pipeline does, so that its overhead over a bare qemu-img run can be timed.
#include <cstdio>
#include <string_view>

#include "tarvolin/disk_converter.hpp"

namespace {

// Stands in for the progress meter: takes every chunk and tick, draws nothing.
class CountingObserver : public tarvolin::ProgressObserver {
 public:
  void onOutput(std::string_view chunk) override { bytes_ += chunk.size(); }
  void onTick() override { ++ticks_; }
  std::size_t bytes() const { return bytes_; }
  long ticks() const { return ticks_; }

 private:
  std::size_t bytes_ = 0;
  long ticks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SRC.vmdk DST.qcow2\n", argv[0]);
    return 2;
  }
  CountingObserver observer;
  tarvolin::CommandResult r = tarvolin::QemuImgDiskConverter().convert(argv[1], argv[2], &observer);
  if (!r.ok()) {
    std::fprintf(stderr, "qemu-img failed (%d): %s", r.exitCode, r.stderrText.c_str());
    return 1;
  }
  std::fprintf(stderr, "output %zu bytes, %ld ticks\n", observer.bytes(), observer.ticks());
  return 0;
}
