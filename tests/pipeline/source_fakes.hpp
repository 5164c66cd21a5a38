// Recording fakes of the two seams of a source elsewhere: an SSH host whose files are this
// machine's own, and a mirror that links them into the mirror folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/source_mirror.hpp"
#include "host/ssh_source.hpp"

namespace tarvolin {
namespace test {

// Answers of the fakes and the calls they received; owned by the test. A remote path is
// the same path on this machine.
struct FakeRemote {
  std::optional<std::string> connectError;  // connect throws V2vError with it
  std::vector<std::string> unreadable;      // paths whose reads fail
  std::optional<std::string> mirrorError;   // start throws V2vError with it
  // "connect HOST", "list DIR", "read PATH MAXBYTES", "close", "start DIR", "stop".
  std::vector<std::string> calls;
  std::vector<MirrorExport> exports;  // what start was given
  int count(const std::string& prefix) const;
};

class FakeSourceHost final : public SourceHost {
 public:
  explicit FakeSourceHost(FakeRemote& r) : r_(r) {}
  void connect(const SshLocation& location) override;
  std::optional<std::vector<RemoteEntry>> list(const std::string& dir) override;
  RemoteRead readHead(const std::string& path, std::size_t maxBytes) override;
  void close() override { r_.calls.push_back("close"); }

 private:
  FakeRemote& r_;
};

// Each export becomes a symbolic link to its remote file, or to the slice's whole file.
class FakeSourceMirror final : public SourceMirror {
 public:
  explicit FakeSourceMirror(FakeRemote& r) : r_(r) {}
  void start(const std::string& dir, const std::vector<MirrorExport>& exports) override;
  void stop() override { r_.calls.push_back("stop"); }

 private:
  FakeRemote& r_;
};

}  // namespace test
}  // namespace tarvolin
