// String and file helpers shared by the conversion steps.
#include "run/pipeline_helpers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/v2v_error.hpp"

#include "util/std_regex.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// Plenty for the runs of one VM that start within one second.
constexpr int kMaxLogNames = 1000;

// rename(2) that fails with EEXIST instead of replacing anything; 0 or an errno value.
int renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks the target name and renames in one step, so two runs cannot both take a
  // name.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // These three values can mean that the flag is not supported. Others, EEXIST among them, go back
  // to the caller, which uses EEXIST to try the next name.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // A file system without the flag: link(2) is just as exclusive.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  // After the link the file has both names, and removing the old one completes the move. The order
  // matters: unlinking first could lose the file if the link then failed.
  unlink(from.c_str());
  return 0;
}

}  // namespace

bool commandExists(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string value = path;
  std::string::size_type start = 0;
  // For the last element `end` is the string's size, so `start` becomes size + 1 and the loop
  // ends. With "/bin:/sbin", `start` goes 0, 5, 11. Empty elements, which a shell would read as
  // the current directory, are skipped.
  while (start <= value.size()) {
    std::string::size_type end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    const std::string dir = value.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

std::vector<std::string> domainMacs(const std::string& xml) {
  // The pattern is compiled once, on the first call. It expects single quotes around the value,
  // the way libvirt prints its XML.
  static const std::regex kMacAttr("mac address='([0-9A-Fa-f:]+)'");
  std::vector<std::string> macs;
  for (std::sregex_iterator it(xml.begin(), xml.end(), kMacAttr), end; it != end; ++it) {
    // macOwner compares exactly and relies on this lower-casing.
    macs.push_back(toLower((*it)[1].str()));
  }
  return macs;
}

std::string moveToFreeLogName(const std::string& from, const std::string& dir,
                              const std::string& stem) {
  for (int n = 1; n <= kMaxLogNames; ++n) {
    const std::string to = dir + "/" + stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".log";
    // The move itself is the test for a free name; looking first would leave a gap in which
    // another run could take it. With "x.log" and "x-2.log" taken, the third try gives "x-3.log".
    const int err = renameNoReplace(from, to);
    if (err == 0) return to;
    // Only a taken name is worth another try. Other errors, such as a target on a different file
    // system, would come back for each name, so they end the search at once.
    if (err != EEXIST) {
      throw V2vError("cannot move " + from + " to " + to + ": " + std::strerror(err), "", false);
    }
  }
  throw V2vError("no free name for " + stem + ".log in " + dir, "", false);
}

void errorLines(Logger& log, const std::string& text) {
  // Texts such as imageExistsText hold a line break; splitting them gives each line its own error
  // entry.
  for (const std::string& line : splitLinesNoTrailingEmpty(text)) log.error(line);
}

std::string nameInUseText(const std::string& vmName) {
  return "A VM named '" + vmName + "' already exists in Tarvolin.";
}

std::string alreadyMigratedText(const std::string& vmName) {
  return "VM '" + vmName + "' is already migrated: domain '" + vmName +
         "' was defined by tarvolin-v2v from this source, which has not changed since; nothing "
         "to do.";
}

std::string macInUseText(const std::string& mac, const std::string& owner) {
  return "Source NIC MAC " + mac + " is already in use on this host by VM '" + owner +
         "'. tarvolin-v2v preserves the source MAC, so this would collide. Remove or change the "
         "MAC on the conflicting VM, then re-run.";
}

std::string imageExistsText(const std::string& image) {
  return "Target image already exists (it will not be overwritten): " + image +
         "\nRemove or rename it, or choose a different --output-dir / --vm-name, then re-run.";
}

}  // namespace tarvolin
