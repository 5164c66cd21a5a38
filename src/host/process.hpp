// Runs one external program from an argument vector and captures its output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvolin {

// Told about a running child by runCommand, always on the calling thread.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // A chunk of at most 4096 bytes just read from stdout or stderr (mixed).
  virtual void onOutput(std::string_view /*chunk*/) {}
  // At least tickIntervalMs have passed since the previous tick.
  virtual void onTick() {}
  // Once, after the child has been waited for; never if it was not started.
  virtual void onFinish() {}
};

struct CommandOptions {
  std::string stdinData;  // empty: the child's stdin is closed at once
  ProgressObserver* progress = nullptr;  // not owned
  int tickIntervalMs = 100;
  // The child's stderr goes to /dev/null: for a child that leaves a daemon behind holding
  // its stderr, whose end would otherwise never come.
  bool discardStderr = false;
};

struct CommandResult {
  int exitCode = -1;  // exit status, 128 + signal, 127 if exec failed, -1 if nothing ran
  std::string stdoutText;
  std::string stderrText;

  bool ok() const { return exitCode == 0; }
};

// Runs argv[0] found on PATH (no shell). Never throws for anything the child does.
CommandResult runCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

}  // namespace tarvolin
