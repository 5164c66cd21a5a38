#include "vmware/source_location.hpp"

#include <cctype>

#include "util/text.hpp"

namespace tarvolin {
namespace {

// %XX escapes decoded; no value for a broken escape or an escaped NUL.
std::optional<std::string> percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::optional<int> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// A host name's letters, or an address's; ':' only inside brackets (IPv6). Nothing a shell
// or ssh reads otherwise: the host goes into the commands the operator's texts suggest.
bool validHost(const std::string& host, bool bracketed) {
  if (host.empty() || host[0] == '-') return false;
  for (char c : host) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' ||
                       c == '-' || c == '_';
    if (!plain && !(bracketed && c == ':')) return false;
  }
  return true;
}

// `text` with every byte of `escaped`, every control byte and '%' as %XX, so that the URI
// reads back as the same location and stays on one line.
std::string percentEncode(const std::string& text, const std::string& escaped) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%' || escaped.find(c) != std::string::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isSshUri(const std::string& text) { return startsWith(toLower(text.substr(0, 6)), "ssh://"); }

std::optional<SshLocation> parseSshUri(const std::string& text) {
  if (!isSshUri(text)) return std::nullopt;
  const std::string rest = text.substr(6);
  if (rest.find_first_of("?#") != std::string::npos) return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string authority = rest.substr(0, slash);
  SshLocation location;
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string user = authority.substr(0, at);
    // A password has no place on a command line, in a log or in the report.
    if (user.empty() || user.find(':') != std::string::npos) return std::nullopt;
    const std::optional<std::string> decoded = percentDecode(user);
    if (!decoded || decoded->empty()) return std::nullopt;
    location.user = *decoded;
    authority = authority.substr(at + 1);
  }
  std::string port;
  const bool bracketed = startsWith(authority, "[");
  if (bracketed) {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    location.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    location.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (!validHost(location.host, bracketed)) return std::nullopt;
  if (!port.empty()) {
    location.port = parsePort(port);
    if (!location.port) return std::nullopt;
  }
  std::optional<std::string> path = percentDecode(rest.substr(slash));
  if (!path) return std::nullopt;
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  location.path = *path;
  return location;
}

std::string sshUri(const SshLocation& location) {
  std::string uri = "ssh://";
  if (!location.user.empty()) uri += percentEncode(location.user, "@:/?# ") + "@";
  uri += location.host.find(':') != std::string::npos ? "[" + location.host + "]" : location.host;
  if (location.port) uri += ":" + std::to_string(*location.port);
  return uri + percentEncode(location.path, "?#");
}

std::string withoutPasswords(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t scheme = toLower(text).find("ssh://", from);
    if (scheme == std::string::npos) break;
    const std::size_t start = scheme + 6;
    const std::size_t end = text.find_first_of("/ \t", start);
    const std::string authority = text.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    out += text.substr(from, start - from);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      out += authority.substr(0, colon) + ":***" + authority.substr(at);
    } else {
      out += authority;
    }
    from = start + authority.size();
  }
  return out + text.substr(from);
}

std::string remoteJoin(const std::string& path, const std::string& name) {
  if (endsWith(path, "/")) return path + name;
  return path + "/" + name;
}

}  // namespace tarvolin
