// Capture throughput and peak memory of the command runner against the floor of its design
// (one poll-and-read loop appending to one string), and the qemu-img meter's buffer bound.
//
//   runner_bench --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true
//                                                               timings
//   runner_bench --peak-rss                                     peak RSS, one fresh process per variant
//   runner_bench --meter-buffer                                 meter buffer and allocation bounds

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/process.hpp"
#include "report/progress.hpp"

// Captures a child's output in several ways and measures each one. Timing and peak memory both go
// through runVariant, which reports how many bytes arrived, so a short capture shows up as a wrong
// size. The meter mode goes through MeterProbe instead, which shares two globals with the replaced
// operator new. environ, declared here because POSIX leaves that to the program, is what
// bareCapture hands to its child.
extern char** environ;

// ---- allocation tracking, switched on only around the meter's calls ----

namespace {
bool gTrackAllocations = false;
// Largest single request seen while tracking was on, not a running total. meterBuffer resets it
// before each source so that every row stands alone.
std::size_t gLargestAllocation = 0;
}  // namespace

// Replaces the global operator new for the whole binary; the default array form ends up here too.
// With tracking off it only adds a flag test to each allocation.
void* operator new(std::size_t size) {
  if (gTrackAllocations && size > gLargestAllocation) gLargestAllocation = size;
  // malloc(0) may return null, but operator new must return a usable pointer or throw, so a
  // zero-size request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms must use free, because every block from the operator new above comes from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tarvolin::CommandOptions;
using tarvolin::CommandResult;
using tarvolin::runCommand;

constexpr std::size_t kCaptureBytes = 512u * 1024 * 1024;

// The shell form, used only in the pipeline variant. headArgv gives the same command as separate
// arguments, so the runner variants start head without a shell in between.
std::string headCommand(std::size_t bytes) { return "head -c " + std::to_string(bytes) + " /dev/zero"; }
std::vector<std::string> headArgv(std::size_t bytes) { return {"head", "-c", std::to_string(bytes), "/dev/zero"}; }

class CountingObserver : public tarvolin::ProgressObserver {
 public:
  void onOutput(std::string_view chunk) override { bytes += chunk.size(); }
  void onTick() override { ++ticks; }
  std::size_t bytes = 0;
  std::size_t ticks = 0;
};

// The floor: one child, one pipe, poll and 4096-byte reads appended to one string.
std::string bareCapture(std::size_t bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: the write end has to become standard output
  // before the original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const std::string count = std::to_string(bytes);
  char* argv[] = {const_cast<char*>("head"), const_cast<char*>("-c"), const_cast<char*>(count.c_str()),
                  const_cast<char*>("/dev/zero"), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, and pid means something only
  // when that number is 0. On failure the function returns an empty string, which callers see as a
  // capture of 0 bytes.
  const int rc = posix_spawnp(&pid, "head", &actions, nullptr, argv, environ);
  // The parent's write end is closed right after this. While it stayed open, the pipe would never
  // report end of file and the loop below would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  if (rc == 0) {
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    // revents is not examined: a hangup wakes poll as well, and the read that follows tells
    // remaining data from end of file.
    pollfd p{fds[0], POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // Only end of file or a real error ends the loop; EAGAIN and EINTR go back to poll. At 4096
      // bytes a read, 512 MiB takes at least 131072 rounds.
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return text;
}

enum class Variant { kNothing, kRunner, kRunnerObserver, kPipeline, kBareLoop };

struct VariantInfo {
  Variant variant;
  const char* name;
};

// Drives the peak RSS table only. The timed variants are registered one by one further down, so a
// new variant needs an entry in both places.
constexpr VariantInfo kVariants[] = {{Variant::kNothing, "baseline (no capture)"},
                                     {Variant::kRunner, "runner, no observer"},
                                     {Variant::kRunnerObserver, "runner, observer"},
                                     {Variant::kPipeline, "sh: head | cat > /dev/null"},
                                     {Variant::kBareLoop, "bare poll+read loop"}};

// Runs one capture; returns the bytes that ended up in the process (0 for the pipeline).
std::size_t runVariant(Variant variant, std::size_t bytes) {
  switch (variant) {
    case Variant::kNothing:
      return 0;
    case Variant::kRunner: {
      const CommandResult r = runCommand(headArgv(bytes));
      benchmark::DoNotOptimize(r.stdoutText.data());
      return r.stdoutText.size();
    }
    case Variant::kRunnerObserver: {
      CountingObserver observer;
      CommandOptions options;
      options.progress = &observer;
      const CommandResult r = runCommand(headArgv(bytes), options);
      benchmark::DoNotOptimize(r.stdoutText.data());
      // The observer must have seen exactly as many bytes as the result holds. A mismatch is
      // turned into 0, which BM_Capture512MiB then reports as a short capture.
      return observer.bytes == r.stdoutText.size() ? r.stdoutText.size() : 0;
    }
    case Variant::kPipeline: {
      const CommandResult r = runCommand({"sh", "-c", headCommand(bytes) + " | cat > /dev/null"});
      // Success is 0 because the data went to /dev/null and not into this process. Failure gives
      // the largest size_t, so the peak RSS table cannot show it as an ordinary 0.
      return r.ok() ? 0 : static_cast<std::size_t>(-1);
    }
    case Variant::kBareLoop: {
      const std::string text = bareCapture(bytes);
      benchmark::DoNotOptimize(text.data());
      return text.size();
    }
  }
  return 0;
}

void BM_Capture512MiB(benchmark::State& state, Variant variant) {
  for (auto _ : state) {
    const std::size_t got = runVariant(variant, kCaptureBytes);
    // The pipeline is exempt since it returns 0 by design; every other timed variant must deliver
    // exactly 536870912 bytes.
    if (variant != Variant::kPipeline && got != kCaptureBytes) state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kCaptureBytes));
}

// Receives one value per repetition. The minimum is the run least disturbed by other load on the
// machine.
double minOf(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// The iteration count is fixed at 2, so each repetition moves 1 GiB. Real time is used because
// head, sh and cat run in other processes, whose work this process's CPU time would leave out.
#define TARVOLIN_CAPTURE(name, variant)                                      \
  BENCHMARK_CAPTURE(BM_Capture512MiB, name, variant)                         \
      ->Unit(benchmark::kMillisecond)                                        \
      ->Iterations(2)                                                        \
      ->ComputeStatistics("min", minOf)                                      \
      ->UseRealTime()

// kNothing is not registered: it returns 0 bytes and would fail the size check.
TARVOLIN_CAPTURE(runner, Variant::kRunner);
TARVOLIN_CAPTURE(runner_observer, Variant::kRunnerObserver);
TARVOLIN_CAPTURE(pipeline_to_devnull, Variant::kPipeline);
TARVOLIN_CAPTURE(bare_loop, Variant::kBareLoop);

// Peak RSS of one capture, each in a freshly forked process of this small binary.
int peakRss(const std::vector<std::size_t>& sizes) {
  for (std::size_t bytes : sizes) {
    // The target is the captured size plus 16 MiB: 528.0 MiB for the 512 MiB capture and 304.0 for
    // the 288 MiB one.
    std::printf("capture of %zu bytes (%.1f MiB), target peak <= %.1f MiB\n", bytes, bytes / 1048576.0,
                bytes / 1048576.0 + 16.0);
    for (const VariantInfo& info : kVariants) {
      // Output still buffered at the fork would be copied into the child and printed twice.
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::size_t got = runVariant(info.variant, bytes);
        // RUSAGE_SELF leaves out the commands the child started. Linux gives ru_maxrss in KiB, so
        // dividing by 1024 yields MiB.
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("  %-28s captured %10zu  peak RSS %8.1f MiB\n", info.name, got, usage.ru_maxrss / 1024.0);
        // _exit does not flush stdio, so without this the row would be lost when output goes to a
        // file or pipe.
        std::fflush(stdout);
        ::_exit(0);
      }
      // Waiting here keeps the variants from running side by side and the rows in table order.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return 0;
}

// Feeds qemu-img-like output of every shape to the meter and reports the largest buffer
// left after a chunk and the largest allocation the meter made.
class MeterProbe : public tarvolin::ProgressObserver {
 public:
  explicit MeterProbe(int fd) : meter_("  sda", fd) {}
  void onOutput(std::string_view chunk) override {
    gTrackAllocations = true;
    meter_.onOutput(chunk);
    gTrackAllocations = false;
    // Read after the call, so a buffer that grows and shrinks within one chunk shows only in
    // gLargestAllocation.
    if (meter_.bufferSize() > maxBuffer) maxBuffer = meter_.bufferSize();
    if (chunk.size() > maxChunk) maxChunk = chunk.size();
    ++chunks;
  }
  void onTick() override { meter_.onTick(); }
  void onFinish() override { meter_.onFinish(); }
  double percent() const { return meter_.lastPercent(); }

  std::size_t maxBuffer = 0;
  std::size_t maxChunk = 0;
  std::size_t chunks = 0;

 private:
  tarvolin::QemuImgProgress meter_;
};

int meterBuffer() {
  const int devNull = ::open("/dev/null", O_WRONLY);
  struct Source {
    const char* name;
    const char* script;
  };
  // The doubled backslashes leave one for tr to interpret. head bounds each stream, and its exit
  // also stops yes, which would otherwise run forever.
  const Source sources[] = {
      {"progress lines", "yes '    (12.34/100%)' | tr '\\n' '\\r' | head -c 67108864"},
      {"one 16 MiB line, no token", "head -c 16777216 /dev/zero | tr '\\0' x"},
      {"tokens with huge numbers", "yes '(0000000000000000000000000000000000000042.5/100%)' | head -c 33554432"},
      {"random bytes", "head -c 33554432 /dev/urandom"},
  };
  for (const Source& source : sources) {
    gLargestAllocation = 0;
    gTrackAllocations = true;  // the meter's own construction counts too
    MeterProbe probe(devNull);
    gTrackAllocations = false;
    CommandOptions options;
    options.progress = &probe;
    // The runner's own allocations are not counted, as tracking is on only inside the probe's
    // onOutput.
    const CommandResult r = runCommand({"sh", "-c", source.script}, options);
    std::printf("%-28s exit %d, %zu chunks (largest %zu), buffer after chunk <= %zu, "
                "largest meter allocation %zu bytes, percent %.2f\n",
                source.name, r.exitCode, probe.chunks, probe.maxChunk, probe.maxBuffer, gLargestAllocation,
                probe.percent());
  }
  ::close(devNull);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The program's own modes are handled before benchmark::Initialize, since
    // ReportUnrecognizedArguments would reject these flags.
    if (std::strcmp(argv[i], "--peak-rss") == 0) {
      return peakRss({kCaptureBytes, 288u * 1024 * 1024});
    }
    if (std::strcmp(argv[i], "--meter-buffer") == 0) return meterBuffer();
  }
  // Initialize removes the flags it knows from argv; whatever is left is reported next and ends
  // the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
