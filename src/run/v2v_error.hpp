// The failure family of a conversion run and the process exit codes.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvolin {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitFailure = 1,
  kExitBootNotGuaranteed = 2,
};

// A failed step or adapter operation. `stage` names the pipeline stage (may be
// empty); `alreadyReported` means the thrower has logged the full explanation.
class V2vError : public std::runtime_error {
 public:
  V2vError(const std::string& message, std::string stage, bool alreadyReported)
      : std::runtime_error(message), stage_(std::move(stage)), alreadyReported_(alreadyReported) {}
  ~V2vError() override = default;

  const std::string& stage() const { return stage_; }
  bool alreadyReported() const { return alreadyReported_; }

 private:
  std::string stage_;
  bool alreadyReported_;
};

// Refused because the converted guest could not be made to boot (exit code 2).
class BootNotGuaranteedError : public V2vError {
 public:
  using V2vError::V2vError;
};

// A handled signal was noticed at a checkpoint; the run ends with 128 + signo.
class V2vInterrupted : public std::exception {
 public:
  explicit V2vInterrupted(int signo) : signo_(signo) {}
  int signo() const { return signo_; }
  const char* what() const noexcept override { return "interrupted by signal"; }

 private:
  int signo_;
};

}  // namespace tarvolin
