// Where a source VM lives when it is not a local folder: an ssh:// URI of a folder on an
// SSH host (an ESXi datastore, a Workstation host).
#pragma once

#include <optional>
#include <string>

namespace tarvolin {

struct SshLocation {
  std::string user;         // empty: ssh's own default (its config, then the local user)
  std::string host;         // a name or an address; IPv6 without brackets
  std::optional<int> port;  // no value: ssh's own default
  std::string path;         // absolute, percent-decoded, no trailing slash ("/" stays)
};

// The text starts with "ssh://" (any case of the scheme).
bool isSshUri(const std::string& text);

// No value: not a well-formed ssh://[user@]host[:port]/absolute/path: a password in it, an
// empty user or host, a port outside 1-65535, an empty path, a query or a fragment, a
// percent escape that is not two hex digits or decodes to NUL.
std::optional<SshLocation> parseSshUri(const std::string& text);

// The location as a URI for logs, the record and the report ("ssh://user@host:port/path");
// spaces stay as they are, so that an operator can copy the path.
std::string sshUri(const SshLocation& location);

// `text` with the password of every ssh:// URI in it (ssh://user:secret@host) replaced by
// "***", for the lines that echo what the operator typed.
std::string withoutPasswords(const std::string& text);

// `path` joined to `name` with one "/" between them.
std::string remoteJoin(const std::string& path, const std::string& name);

}  // namespace tarvolin
