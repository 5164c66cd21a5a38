// The pure half of host/ssh_source.hpp: the ssh command lines, the remote scripts and the
// reading of what ssh and the scripts print.
#include <algorithm>
#include <cctype>

#include "host/ssh_source.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace {

// -p and -l, then the host after "--", so that nothing in it is read as an option.
void appendDestination(std::vector<std::string>& argv, const SshLocation& location) {
  if (location.port) {
    argv.push_back("-p");
    argv.push_back(std::to_string(*location.port));
  }
  if (!location.user.empty()) {
    argv.push_back("-l");
    argv.push_back(location.user);
  }
  argv.push_back("--");
  argv.push_back(location.host);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ssh's lines without CRs, the warning banner ("@@@...") and blank lines.
std::vector<std::string> messageLines(const std::string& stderrText) {
  // Each line loses its CRs before it is trimmed and tested, so a line of nothing but CR and
  // spaces counts as blank and is dropped.
  std::vector<std::string> lines;
  for (std::string line : splitLinesNoTrailingEmpty(stderrText)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    line = trim(line);
    if (!line.empty() && line[0] != '@') lines.push_back(line);
  }
  return lines;
}

// The line that says what failed: the last one ssh printed.
std::string detail(const std::string& stderrText) {
  const std::vector<std::string> lines = messageLines(stderrText);
  // With no usable line the fixed text stands in, so lines.back() is never called on an empty
  // vector and the operator's message never ends after its colon.
  return lines.empty() ? "ssh ended without saying why" : lines.back();
}

// "user@host port N" as the operator wrote it.
std::string target(const SshLocation& location) {
  std::string text = location.user.empty() ? location.host : location.user + "@" + location.host;
  if (location.port) text += " port " + std::to_string(*location.port);
  return text;
}

std::string hostAndPort(const SshLocation& location) {
  return location.port ? location.host + " port " + std::to_string(*location.port)
                       : location.host;
}

// The host as known_hosts names it: "[host]:port" for a port of its own.
std::string knownHostsName(const SshLocation& location) {
  if (!location.port) return location.host;
  // The square brackets are glob characters to a shell, so the name is quoted for the operator to
  // paste: host "esx" with port 2222 gives '[esx]:2222'.
  return shellQuote("[" + location.host + "]:" + std::to_string(*location.port));
}

std::string keyscanCommand(const SshLocation& location) {
  std::string command = "ssh-keyscan ";
  if (location.port) command += "-p " + std::to_string(*location.port) + " ";
  return command + location.host + " >> ~/.ssh/known_hosts";
}

std::string sshOnceCommand(const SshLocation& location) {
  std::string command = "ssh ";
  if (location.port) command += "-p " + std::to_string(*location.port) + " ";
  return command + (location.user.empty() ? "" : location.user + "@") + location.host;
}

bool isDigits(const std::string& text) {
  // An empty text is no number, although all_of alone would accept it. The cast matters because
  // std::isdigit is undefined for a negative char.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

// Wraps `text` in single quotes, within which a POSIX shell expands nothing. A single quote cannot
// appear inside them, so each one closes the quoting, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'. An empty text becomes '', which is still one argument.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// BatchMode makes ssh fail instead of waiting at a prompt, and strict checking makes it refuse an
// unknown or changed host key, which classifySshFailure then recognises from stderr. The alive
// options end a dead connection after about interval times count seconds: 15 and 3 give 45.
std::vector<std::string> sshCommonOptions(const SshTimings& timings) {
  return {"-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "ConnectTimeout=" + std::to_string(timings.connectTimeoutSeconds),
          "-o", "ServerAliveInterval=" + std::to_string(timings.aliveIntervalSeconds),
          "-o", "ServerAliveCountMax=" + std::to_string(timings.aliveCountMax)};
}

// The master runs no remote command (-N); it only holds the connection whose socket at
// `controlPath` the other calls use. ssh takes command-line options before those in its config
// files, so ControlPersist=no also holds when the operator's config says otherwise.
std::vector<std::string> sshMasterArgv(const SshLocation& location, const std::string& controlPath,
                                       const SshTimings& timings) {
  std::vector<std::string> argv{"ssh", "-M", "-N", "-o", "ControlPath=" + controlPath,
                                "-o", "ControlPersist=no"};
  const std::vector<std::string> common = sshCommonOptions(timings);
  argv.insert(argv.end(), common.begin(), common.end());
  appendDestination(argv, location);
  return argv;
}

// Sends `command`, such as "check" or "exit", to the running master over its socket. The common
// options are absent because such a request opens no network connection.
std::vector<std::string> sshControlArgv(const SshLocation& location,
                                        const std::string& controlPath,
                                        const std::string& command) {
  std::vector<std::string> argv{"ssh", "-S", controlPath, "-O", command};
  appendDestination(argv, location);
  return argv;
}

// Runs `script` through the master at `controlPath`, which therefore has to be up first. -T asks
// for no terminal, so the remote output arrives without terminal translation, and -n keeps ssh
// from reading this process's stdin.
std::vector<std::string> sshCallArgv(const SshLocation& location, const std::string& controlPath,
                                     const SshTimings& timings, const std::string& script) {
  // ssh falls back to a connection of its own when the master does not answer; that one
  // would go through `false` and end at once.
  std::vector<std::string> argv{"ssh", "-S", controlPath, "-o", "ControlMaster=no",
                                "-o", "ProxyCommand=false", "-T", "-n"};
  const std::vector<std::string> common = sshCommonOptions(timings);
  argv.insert(argv.end(), common.begin(), common.end());
  // The destination has to come before the script: ssh takes what follows the host as the remote
  // command.
  appendDestination(argv, location);
  // One argument: ssh hands it to the remote shell as it is.
  argv.push_back(script);
  return argv;
}

// Prints the marker and then one record per entry, such as "f 1024 disk.vmdk/". A slash ends the
// record because no file name can hold one, while spaces and line feeds can occur in names. The
// three patterns cover plain and hidden names but not "." and "..", and a pattern without a match
// stays literal and fails the -e and -L tests. A dangling link passes -L and is listed as "o". The
// "./" keeps a name with a leading hyphen from being read as an ls option.
std::string listScript(const std::string& dir) {
  // Only busybox ash, [, printf and ls -lnd: what an ESXi shell has. The size is ls's
  // fifth field, read with globbing off so that a name cannot expand.
  return "cd " + shellQuote(dir) + " || exit 3\n"
         "printf '%s' '" + std::string(kListMarker) + "'\n"
         "for f in * .[!.]* ..?*; do\n"
         "  [ -e \"$f\" ] || [ -L \"$f\" ] || continue\n"
         "  s=0\n"
         "  if [ -d \"$f\" ]; then k=d\n"
         "  elif [ -f \"$f\" ]; then\n"
         "    k=f\n"
         "    set -f\n"
         "    if [ -L \"$f\" ]; then set -- $(ls -lnLd \"./$f\"); else set -- $(ls -lnd \"./$f\"); fi\n"
         "    set +f\n"
         "    case \"$5\" in ''|*[!0-9]*) k=o ;; *) s=$5 ;; esac\n"
         "  else k=o\n"
         "  fi\n"
         "  printf '%s %s %s/' \"$k\" \"$s\" \"$f\"\n"
         "done\n"
         "exit 0\n";
}

// Reads the records of listScript and is strict: one malformed or unfinished record rejects the
// whole listing, so a caller never gets a partial one. An empty directory prints the marker alone
// and gives an empty vector, which differs from no value.
std::optional<std::vector<RemoteEntry>> parseListing(const std::string& output) {
  const std::size_t marker = output.find(kListMarker);
  if (marker == std::string::npos) return std::nullopt;
  std::vector<RemoteEntry> entries;
  // Whatever was printed ahead of the marker, such as a login shell's greeting, is skipped.
  std::size_t pos = marker + std::string(kListMarker).size();
  while (pos < output.size()) {
    const std::size_t end = output.find('/', pos);
    if (end == std::string::npos) return std::nullopt;  // cut short
    const std::string record = output.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t firstSpace = record.find(' ');
    const std::size_t secondSpace =
        firstSpace == std::string::npos ? std::string::npos : record.find(' ', firstSpace + 1);
    // A first space at index 1 means the kind is exactly one character, which makes record[0] and
    // the substr from 2 below valid. In "f 1024 a b.vmdk" the spaces used are at 1 and 6, so the
    // size is "1024" and the name keeps its own space: "a b.vmdk".
    if (firstSpace != 1 || secondSpace == std::string::npos) return std::nullopt;
    const std::string size = record.substr(2, secondSpace - 2);
    RemoteEntry entry;
    entry.name = record.substr(secondSpace + 1);
    // Nineteen digits stay below the 64-bit unsigned maximum, which has twenty, so std::stoull
    // cannot throw for overflow.
    if (entry.name.empty() || !isDigits(size) || size.size() > 19) return std::nullopt;
    switch (record[0]) {
      case 'f': entry.kind = RemoteEntry::Kind::kFile; break;
      case 'd': entry.kind = RemoteEntry::Kind::kDirectory; break;
      case 'o': entry.kind = RemoteEntry::Kind::kOther; break;
      default: return std::nullopt;
    }
    if (entry.kind == RemoteEntry::Kind::kFile) entry.size = std::stoull(size);
    entries.push_back(std::move(entry));
  }
  // Byte order of the names, so the result does not depend on the order in which the remote shell
  // expanded its patterns.
  std::sort(entries.begin(), entries.end(),
            [](const RemoteEntry& a, const RemoteEntry& b) { return a.name < b.name; });
  return entries;
}

// The exit status tells the failures apart: 3 for a directory, 4 for a file that cannot be opened,
// 5 for a failed read. The marker comes after the open, so its presence shows that the file could
// be opened. A file shorter than `maxBytes` is no error; dd just stops at its end.
std::string readHeadScript(const std::string& path, std::size_t maxBytes) {
  constexpr std::size_t kBlock = 65536;
  // The file is opened once, as the shell's stdin; two dd reads from it give exactly
  // maxBytes (whole blocks, then the rest) without reading a byte more.
  std::string script = "p=" + shellQuote(path) + "\n"
                       "if [ -d \"$p\" ]; then printf '%s: is a directory\\n' \"$p\" >&2; exit 3; fi\n"
                       "exec <\"$p\" || exit 4\n"
                       "printf '%s' '" + std::string(kReadMarker) + "'\n";
  // For 100000 bytes this gives 1 block and a rest of 34464. A zero count or rest leaves its dd
  // out, so maxBytes 0 prints only the marker.
  const std::size_t blocks = maxBytes / kBlock;
  const std::size_t rest = maxBytes % kBlock;
  // dd's own stderr, which includes its transfer statistics, is discarded, so a failure leaves
  // just the script's message there.
  const std::string failed = " 2>/dev/null || { printf '%s: read error\\n' \"$p\" >&2; exit 5; }\n";
  if (blocks > 0) {
    script += "dd bs=" + std::to_string(kBlock) + " count=" + std::to_string(blocks) + failed;
  }
  if (rest > 0) script += "dd bs=" + std::to_string(rest) + " count=1" + failed;
  return script + "exit 0\n";
}

std::optional<std::string> parseReadOutput(const std::string& output, std::size_t maxBytes) {
  // The first match is the script's own marker, printed before the data, so the same text inside
  // the file does no harm.
  const std::size_t marker = output.find(kReadMarker);
  if (marker == std::string::npos) return std::nullopt;
  return output.substr(marker + std::string(kReadMarker).size(), maxBytes);
}

// Searches the whole of stderr, not just its last line, and the first matching group wins.
SshFailure classifySshFailure(const std::string& stderrText) {
  // The key cases first: their texts end with lines that other cases share.
  if (contains(stderrText, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
      contains(stderrText, "has changed and you have requested strict checking")) {
    return SshFailure::kChangedHostKey;
  }
  // ssh ends with "Host key verification failed" for a changed key too, so this test is only right
  // after the one above.
  if (contains(stderrText, "host key is known for") ||
      contains(stderrText, "Host key verification failed")) {
    return SshFailure::kUnknownHostKey;
  }
  if (contains(stderrText, "Permission denied") ||
      contains(stderrText, "Too many authentication failures")) {
    return SshFailure::kLoginRefused;
  }
  for (const char* reason :
       {"Could not resolve hostname", "Name or service not known",
        "Temporary failure in name resolution", "Connection refused", "Connection timed out",
        "Operation timed out", "timed out during banner exchange", "No route to host",
        "Network is unreachable", "Host is unreachable"}) {
    if (contains(stderrText, reason)) return SshFailure::kUnreachable;
  }
  return SshFailure::kOther;
}

std::string sshFailureMessage(const SshLocation& location, SshFailure failure,
                              const std::string& stderrText) {
  switch (failure) {
    case SshFailure::kUnreachable:
      return "cannot reach the SSH host " + target(location) + ": " + detail(stderrText);
    case SshFailure::kLoginRefused:
      // Without a user in the location, the path shows the placeholder <user> for the operator to
      // fill in.
      return "the SSH host " + target(location) + " refused the login (" + detail(stderrText) +
             "): the tool logs in with your own SSH keys (ssh-agent, ~/.ssh, ~/.ssh/config) "
             "and never with a password; add your public key to the host's authorized keys "
             "(on ESXi /etc/ssh/keys-" + (location.user.empty() ? "<user>" : location.user) +
             "/authorized_keys)";
    case SshFailure::kUnknownHostKey:
      return "the SSH host key of " + hostAndPort(location) +
             " is not in your known_hosts and the tool accepts no host key by itself: check "
             "the key's fingerprint on the host's console, then add it with `" +
             keyscanCommand(location) + "` and compare it with `ssh-keygen -lF " +
             knownHostsName(location) + "`, or connect once with `" + sshOnceCommand(location) +
             "` and compare the fingerprint it shows before you accept it";
    case SshFailure::kChangedHostKey: {
      std::string message =
          "the SSH host key of " + hostAndPort(location) +
          " has changed (REMOTE HOST IDENTIFICATION HAS CHANGED) and the tool accepts no "
          "host key by itself: the host was reinstalled or someone is between you and it; "
          "check the new key's fingerprint on the host's console, then remove the stale line "
          "with `ssh-keygen -R " + knownHostsName(location) + "` and add the new key with `" +
          keyscanCommand(location) + "`";
      // What the host sent and the stale line, for the comparison on the console.
      const std::vector<std::string> lines = messageLines(stderrText);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // ssh prints the fingerprint on the line after this heading, so both are joined. The bound
        // check covers output that ends at the heading.
        if (startsWith(lines[i], "The fingerprint for the ") && i + 1 < lines.size()) {
          message += " (ssh: " + lines[i] + " " + lines[i + 1] + ")";
        } else if (startsWith(lines[i], "Offending ")) {
          message += " (ssh: " + lines[i] + ")";
        }
      }
      return message;
    }
    case SshFailure::kOther:
      // Leaves the switch for the general message below.
      break;
  }
  return "cannot open an SSH connection to " + target(location) + ": " + detail(stderrText);
}

}  // namespace tarvolin
