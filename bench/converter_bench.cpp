// Runs one VMDK-to-qcow2 conversion through the converter adapter with the
// pipeline's progress meter, so that its overhead over a bare qemu-img run can
// be timed.
#include <cstdio>

#include "host/disk_converter.hpp"
#include "report/progress.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SRC.vmdk DST.qcow2\n", argv[0]);
    return 2;
  }
  // Draws on standard output only when it is a terminal, as in a real run.
  tarvolin::QemuImgProgress meter("  sda", 1);
  tarvolin::CommandResult r = tarvolin::QemuImgDiskConverter().convert(argv[1], argv[2], &meter);
  if (!r.ok()) {
    std::fprintf(stderr, "qemu-img failed (%d): %s", r.exitCode, r.stderrText.c_str());
    return 1;
  }
  std::fprintf(stderr, "last progress %.2f%%\n", meter.lastPercent());
  return 0;
}
