// Read-only local files backed by remote files over SSH or by byte ranges of local files,
// so that a source that is not a local VM folder can be read as one, with no copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/child_daemon.hpp"
#include "host/link_watch.hpp"
#include "vmware/source_location.hpp"

namespace tarvolin {

struct MirrorExport {
  std::string localName;  // a plain file name in the mirror folder
  std::uint64_t size = 0;  // whole 512-byte sectors, as every disk file has (start refuses others)
  // Exactly one of: a remote file over SSH, or a byte range of a local file.
  std::optional<SshLocation> remote;  // remote->path is the file's absolute path
  std::string localFile;              // with offset: the slice [offset, offset + size)
  std::uint64_t offset = 0;
};

class SourceMirror {
 public:
  virtual ~SourceMirror() = default;
  // Makes each export a read-only regular file `dir`/localName of its size. Throws V2vError
  // (no stage) with the operator's text when one cannot be served (an unreadable remote
  // file, a refused host key, nbdkit or qemu-storage-daemon missing or failing).
  virtual void start(const std::string& dir, const std::vector<MirrorExport>& exports) = 0;
  // Unmounts and stops everything start made; idempotent; the destructor calls it.
  virtual void stop() = 0;
  // The link under a remote file stopped answering, so its reads now fail (I/O errors)
  // instead of waiting forever; for the text of the run that met them.
  virtual bool linkLost() const { return false; }
};

// One qemu-storage-daemon with a FUSE export per file: a raw node with offset and size over
// a local file, or an NBD node on the unix socket of an nbdkit ssh plugin process, one per
// remote file. The children end with this process however it ends; their sockets, pid
// files and logs live in a private folder under /tmp that stop() removes. A remote file's
// reads fail, rather than hang, within about 40 s of its link going silent. After a SIGKILL
// of this process the daemons end and unmount on their own; the empty mount-point files and
// the /tmp folder stay.
class FuseSourceMirror final : public SourceMirror {
 public:
  FuseSourceMirror() = default;
  FuseSourceMirror(const FuseSourceMirror&) = delete;
  FuseSourceMirror& operator=(const FuseSourceMirror&) = delete;
  ~FuseSourceMirror() override;

  void start(const std::string& dir, const std::vector<MirrorExport>& exports) override;
  void stop() override;
  // Stays true after stop(), until the next start().
  bool linkLost() const override { return linkLost_ || (watch_ && watch_->lost()); }

 private:
  void startNbdkits(const std::vector<MirrorExport>& exports);
  void startDaemon(const std::vector<MirrorExport>& exports);

  std::string workDir_;                    // sockets, pid files, logs
  std::vector<std::string> mountPoints_;   // the files start created, mounted or not
  std::vector<std::string> sockets_;       // per export; empty for a slice
  std::vector<ChildDaemon> nbdkits_;
  std::optional<ChildDaemon> daemon_;
  pid_t guard_ = -1;                  // kills the nbdkits should this process die
  std::unique_ptr<LinkWatch> watch_;  // while a remote file is served
  bool linkLost_ = false;
};

}  // namespace tarvolin
