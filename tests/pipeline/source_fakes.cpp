/*
 * Answers the pipeline's calls to an SSH host and a mirror from this machine's own disk, and
 * records them. Both fakes refer to one FakeRemote, where a test sets failures before the run and
 * reads the calls, in one common order, after it. A call is recorded before its failure is thrown,
 * so a refused connect or start still counts.
 */
#include "source_fakes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/text.hpp"
#include "util/v2v_error.hpp"

namespace tarvolin {
namespace test {
namespace fs = std::filesystem;

// A prefix also matches longer numbers: "read /a 1" counts "read /a 10" too.
int FakeRemote::count(const std::string& prefix) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return startsWith(c, prefix);
  }));
}

void FakeSourceHost::connect(const SshLocation& location) {
  r_.calls.push_back("connect " + location.host);
  if (r_.connectError) throw V2vError(*r_.connectError, "", false);
}

std::optional<std::vector<RemoteEntry>> FakeSourceHost::list(const std::string& dir) {
  r_.calls.push_back("list " + dir);
  std::error_code ec;
  // No such folder gives nullopt; an empty folder gives an empty list.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<RemoteEntry> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    RemoteEntry out;
    out.name = entry.path().filename().string();
    if (entry.is_directory()) {
      out.kind = RemoteEntry::Kind::kDirectory;
    } else if (entry.is_regular_file()) {
      out.kind = RemoteEntry::Kind::kFile;
      // Only regular files get a size; entries of other kinds keep the defaults of RemoteEntry.
      out.size = entry.file_size();
    }
    entries.push_back(out);
  }
  return entries;
}

RemoteRead FakeSourceHost::readHead(const std::string& path, std::size_t maxBytes) {
  r_.calls.push_back("read " + path + " " + std::to_string(maxBytes));
  RemoteRead read;
  if (std::find(r_.unreadable.begin(), r_.unreadable.end(), path) != r_.unreadable.end()) {
    read.error = "cat: read error: Device or resource busy";
    return read;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    read.error = "sh: can't open " + path + ": no such file";
    return read;
  }
  std::ostringstream whole;
  whole << in.rdbuf();
  read.ok = true;
  // A file shorter than maxBytes is returned whole, without an error.
  read.data = whole.str().substr(0, maxBytes);
  return read;
}

void FakeSourceMirror::start(const std::string& dir, const std::vector<MirrorExport>& exports) {
  r_.calls.push_back("start " + dir);
  // Kept before the throw, so a test can see what was asked for even when the start fails.
  r_.exports = exports;
  if (r_.mirrorError) throw V2vError(*r_.mirrorError, "", false);
  for (const MirrorExport& e : exports) {
    fs::create_symlink(e.remote ? e.remote->path : e.localFile, dir + "/" + e.localName);
  }
}

}  // namespace test
}  // namespace tarvolin
