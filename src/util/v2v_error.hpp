// The failure family of a conversion run, the process exit codes and the one error rule.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvolin {

// How a failure travels, everywhere in the tool:
// - A step (a part of Conversion::run) that cannot go on logs the operator's full
//   explanation, then throws V2vError (BootNotGuaranteedError when the guest could not be
//   made to boot) with its stage ("validation", "ingest", "disk_convert", "boot_fix",
//   "vm_create", the names of the run record) and alreadyReported true. A handled signal
//   noticed at a checkpoint throws V2vInterrupted. Only Conversion::run catches.
// - An adapter or reader (host/, vmware/, report/) whose change failed throws V2vError
//   with an empty stage and alreadyReported false; its message is the text the operator
//   needs (a tool's standard error, "open <path>: <reason>"). The calling step catches
//   it, logs that text and throws its own error with its stage. An empty stage reaching
//   run() is a callee's error no step wrapped: run() logs its message.
// - A query answers std::optional (no value: it could not answer) or a small result
//   struct whose members are the answer (an outcome enum, facts); a plain bool or value
//   only where it cannot fail or where its interface is fixed (LibvirtBackend's yes/no
//   questions and refreshPool, CommandResult, ParseResult, vmdkHasParent, commandExists).
// Nothing else: no bool success flags, no optional holding the problem, no {ok, error}
// structs, no object that says it failed (an object that exists is usable), no sentinel
// strings. Carrying on after a warning is a step's decision, never a callee's error
// style: the step warns where the run really goes on and the warning is the operator's
// information (the pool refresh, the run report's write, a rollback that left something).

enum ExitCode : int {
  kExitSuccess = 0,
  kExitFailure = 1,
  kExitBootNotGuaranteed = 2,
};

// A failed step or a failed change of an adapter. `stage` names the step (empty: a
// callee's error, for its caller to wrap); `alreadyReported`: the thrower has logged the
// full explanation (a step's error always, a callee's never).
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
