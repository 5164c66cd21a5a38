// A Windows guest through guestfish: the read-only launch's reads (hives, INF files,
// drivers, volumes) and --fix-guest's edit of the converted image's SYSTEM hive.
#include <hivex.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "guest/windows_check.hpp"
#include "host/guest_access.hpp"
#include "host/guestfish_session.hpp"
#include "util/v2v_error.hpp"
#include "util/text.hpp"

namespace tarvolin {
namespace fs = std::filesystem;
namespace {

// Names beyond this count are dropped by infFileNames in listing order; the read goes on with the
// first 8000 and does not fail.
constexpr std::size_t kMaxInfFiles = 8000;
// 4 MiB for each file. readLocal gives no value for a larger one, so such an INF is left out whole
// and never parsed half-read.
constexpr std::size_t kMaxInfBytes = std::size_t{4} << 20;
// The INF folder is copied out whole (one command instead of three per file): ~100 MiB on
// a current Windows, more means something else is in it.
constexpr unsigned long long kMaxInfFolderKib = 1024ULL * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: isxdigit is undefined for a negative value, which a plain char above 0x7f may
// be.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The path as it is cased on disk; the path itself when guestfish cannot say.
std::string onDisk(GuestfishSession& s, const std::string& path) {
  // A path that fails isSafeWord comes back unchanged without a command being sent.
  if (!isSafeWord(path)) return path;
  // A failed call becomes an empty string, which isSafeWord refuses, so failure and an unusable
  // answer both fall back to the path as given.
  const std::string got = trim(s.call({"case-sensitive-path", path}).value_or(""));
  return isSafeWord(got) ? got : path;
}

// No value means the folder could not be listed, sized or copied out. A single file that cannot be
// read only goes missing from the texts.
std::optional<std::set<std::string>> readInfIds(GuestfishSession& s, const std::string& root) {
  const std::string dir = onDisk(s, root + "/inf");
  // list() has already dropped names that isSafeWord refuses or that hold a slash, so each name
  // left can be joined to a host path below.
  const std::vector<std::string> names = infFileNames(s.list(dir), kMaxInfFiles);
  if (names.empty()) return std::nullopt;
  unsigned long long kib = 0;
  try {
    // The "x" makes stoull throw when du failed, so a failed command and an unreadable number take
    // the same way out.
    kib = std::stoull(s.call({"du", dir}).value_or("x"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // du counts in KiB, so the limit is 1 GiB: 102400 (100 MiB) passes, 1048577 does not. It is
  // tested before copy-out, while nothing has been written to the host's disk.
  if (kib > kMaxInfFolderKib) return std::nullopt;
  const std::string local = s.scratch() + "/inf";
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec || !s.call({"copy-out", dir, local})) return std::nullopt;
  // copy-out recreates the folder under its own name inside `local`. With dir "/Windows/INF" the
  // files land in <scratch>/inf/INF, so the last part must come from the on-disk casing and not
  // from the "inf" asked for.
  const std::string copied = local + "/" + fs::path(dir).filename().string();
  std::vector<std::string> texts;
  for (const std::string& name : names) {
    const fs::path file = copied + "/" + name;
    // symlink_status does not follow links. A link copied out of the guest would otherwise be
    // resolved against the host's own files. An entry that cannot be examined is skipped too.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    if (std::optional<std::string> text = readLocal(file.string(), kMaxInfBytes)) {
      texts.push_back(std::move(*text));
    }
  }
  // The texts are in memory by now, so the copy can go; an error here does not change the result.
  fs::remove_all(local, ec);
  return infPciIds(texts);
}

// Matches the guest's mounted-device records against the volumes that blkid can identify. Without
// either side there is nothing to compare, and the answer is no value, kept apart from an empty
// set of letters.
std::optional<std::set<char>> readDrivesComingOver(GuestfishSession& s,
                                                   const WindowsFacts& facts) {
  if (facts.mountedDevices.empty()) return std::nullopt;
  std::vector<VolumeId> volumes;
  for (const std::string& p : splitLinesNoTrailingEmpty(s.call({"list-partitions"}).value_or(""))) {
    if (!isSafeWord(p)) continue;
    // A failed blkid gives an empty text, for which volumeIdFromBlkid has no value, so that
    // partition is left out and the others still count.
    if (const std::optional<VolumeId> id = volumeIdFromBlkid(s.call({"blkid", p}).value_or(""))) {
      volumes.push_back(*id);
    }
  }
  if (volumes.empty()) return std::nullopt;
  return lettersComingOver(facts, volumes);
}

// The key at `path` below `node`; 0 when missing (or, with `create`, not creatable).
hive_node_h walk(hive_h* h, const std::string& path, bool create) {
  hive_node_h node = hivex_root(h);
  std::size_t at = 0;
  // With "A\B" (size 3) the first round takes "A" and sets `at` to 2, the second takes "B" and
  // sets it to 4, which ends the loop. An empty path yields the root itself.
  while (node != 0 && at <= path.size()) {
    std::size_t end = path.find('\\', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    // Doubled, leading or trailing backslashes give empty parts. `at` has already moved on, so
    // skipping them cannot loop forever.
    if (part.empty()) continue;
    hive_node_h next = hivex_node_get_child(h, node, part.c_str());
    // Only a missing part is added; an existing key is entered as it is, with its values and
    // subkeys kept.
    if (next == 0 && create) next = hivex_node_add_child(h, node, part.c_str());
    node = next;
  }
  return node;
}

bool setValue(hive_h* h, hive_node_h node, const RegistryValue& v) {
  // hive_set_value takes non-const pointers, hence the local copies of name and data. They must
  // stay alive until hivex_node_set_value returns.
  hive_set_value value;
  std::string key = v.name;
  std::string data = v.data;
  value.key = &key[0];
  value.t = static_cast<hive_type>(v.type);
  value.len = data.size();
  value.value = &data[0];
  return hivex_node_set_value(h, node, &value, 0) == 0;
}

}  // namespace

// Turns blkid's "key: value" lines into the partition's identity: the entry's UUID on a GPT disk,
// the disk signature and byte offset on an MBR one. No value for another scheme or a malformed
// field.
std::optional<VolumeId> volumeIdFromBlkid(const std::string& blkidOutput) {
  std::string scheme, uuid, offset;
  for (const std::string& line : splitLinesNoTrailingEmpty(blkidOutput)) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = trim(line.substr(colon + 2));
    if (key == "PART_ENTRY_SCHEME") scheme = value;
    if (key == "PART_ENTRY_UUID") uuid = value;
    if (key == "PART_ENTRY_OFFSET") offset = value;
  }
  VolumeId id;
  if (scheme == "gpt" && uuid.size() == 36) {
    // Lower case throughout, so the comparison does not depend on how the UUID was printed.
    id.gptPartition = lower(uuid);
    return id;
  }
  // An MBR partition's entry UUID is "<disk signature>-<partition number>".
  if (scheme != "dos" || uuid.size() < 10 || uuid[8] != '-' || offset.empty() ||
      offset.size() > 15 || !std::all_of(offset.begin(), offset.end(), isDigit) ||
      !std::all_of(uuid.begin(), uuid.begin() + 8, isHexDigit)) {
    // What gets past this has eight hex digits, a dash, and an offset of 1 to 15 decimal digits,
    // so neither conversion below can throw.
    return std::nullopt;
  }
  id.mbrSignature = static_cast<std::uint32_t>(std::stoul(uuid.substr(0, 8), nullptr, 16));
  // blkid gives the offset in 512-byte sectors: 2048 becomes 1048576. Fifteen digits times 512
  // still fits in 64 bits.
  id.mbrOffset = std::stoull(offset) * 512;
  return id;
}

std::vector<std::string> infFileNames(const std::vector<std::string>& names,
                                      std::size_t maxFiles) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (out.size() >= maxFiles) break;
    // The size test comes first because substr needs at least four characters; it also leaves out
    // a bare ".inf". "OEM0.INF" is accepted and keeps its case.
    if (name.size() > 4 && lower(name.substr(name.size() - 4)) == ".inf" &&
        name.find('/') == std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

// Returns the error's text, or no value on success. The edits are made in memory and reach the
// file only at hivex_commit, so every earlier return leaves the file at `path` as it was.
std::optional<std::string> applyWindowsFix(const std::string& path, const WindowsFixPlan& plan) {
  hive_h* h = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr) return "libhivex cannot open " + path + " for writing";
  std::unique_ptr<hive_h, int (*)(hive_h*)> close(h, hivex_close);
  for (const RegistryEdit& e : plan.edits) {
    bool ok = false;
    if (e.kind == RegistryEdit::Kind::kSetDword) {
      // A DWORD is set only under a key that already exists; a missing key makes the edit fail.
      const hive_node_h node = walk(h, e.key, false);
      ok = node != 0 && setValue(h, node, registryDwordValue(e.name, e.dword));
    } else if (e.kind == RegistryEdit::Kind::kDeleteKey) {
      const hive_node_h node = walk(h, e.key, false);
      // Deleting a node takes its subkeys with it. An empty key path would walk to the root, so
      // the root is ruled out here.
      ok = node != 0 && node != hivex_root(h) && hivex_node_delete_child(h, node) == 0;
    } else {
      const hive_node_h node = walk(h, e.key, true);
      ok = node != 0;
      // After the first failure the && stops further calls, and `ok` stays false for the test
      // below.
      for (const RegistryValue& v : e.values) ok = ok && setValue(h, node, v);
    }
    if (!ok) return "could not make the change " + e.what;
  }
  // A null file name makes hivex write back over the file it opened.
  if (hivex_commit(h, nullptr, 0) != 0) return "libhivex could not write " + path;
  return std::nullopt;
}

// Reads what the check needs of the Windows guest the session mounted.
WindowsInspection readWindowsGuest(GuestfishSession& s) {
  WindowsInspection w;
  std::string root = trim(s.call({"inspect-get-windows-systemroot", s.root()}).value_or(""));
  // Covers both a failed inspection and a system root with characters that cannot be sent as one
  // word.
  if (!isSafeWord(root)) root = "/Windows";
  root = onDisk(s, root);
  const RegistryLimits limits;
  const std::string config = onDisk(s, root + "/system32/config");
  // Casing is resolved level by level, each lookup building on the last result. The path is kept
  // in the result even if the download below fails.
  w.systemHive = onDisk(s, config + "/system");
  const std::string system = s.scratch() + "/SYSTEM";
  const std::string software = s.scratch() + "/SOFTWARE";
  s.download(w.systemHive, system, limits.maxHiveBytes);
  s.download(onDisk(s, config + "/software"), software, limits.maxHiveBytes);
  w.facts = readWindowsFactsFromFiles(system, software, limits);
  std::error_code ec;
  fs::remove(system, ec);
  fs::remove(software, ec);
  w.infPciIds = readInfIds(s, root);
  const std::string drivers = onDisk(s, root + "/system32/drivers");
  // list() returns nothing for a missing folder as well as for an empty one. Asking is-dir here
  // keeps them apart: driverFiles is set only when the folder exists.
  if (s.yes({"is-dir", drivers})) {
    std::set<std::string> names;
    for (const std::string& name : s.list(drivers)) names.insert(lower(name));
    w.driverFiles = names;
  }
  // Needs the facts read above, since the mounted devices come from the hives.
  w.drivesComingOver = readDrivesComingOver(s, w.facts);
  w.bitLockerVolumes = s.bitLockerVolumes();
  w.hibernatedVolumes = s.readOnlyNtfs();
  for (const std::string& name : s.list("/")) w.hiberfil = w.hiberfil || lower(name) == "hiberfil.sys";
  return w;
}

// --fix-guest on a Windows guest: one writing launch that edits the SYSTEM hive.
void writeWindowsFix(const std::vector<std::string>& qcows, const GuestFixPlan& plan,
                     ProgressObserver* progress, int launchTimeoutSeconds) {
  const std::string& hive = plan.systemHive;
  if (!isSafeWord(hive)) throw V2vError("the check found no SYSTEM hive to change", "", false);
  // `true` opens the images for writing and mounts nothing. The destructor ends the server on each
  // throw below.
  GuestfishSession s(qcows, "qcow2", progress, true, launchTimeoutSeconds);
  // Asked first so that a time-out gets its own message. A launch that failed in another way shows
  // up as a failed mount.
  if (s.timedOut()) {
    throw V2vError("the libguestfs appliance did not start within " +
                       std::to_string(launchTimeoutSeconds) + " s",
                   "", false);
  }
  if (!s.mountAs(plan.mounts)) {
    throw V2vError("could not mount the converted guest's system volume", "", false);
  }
  const RegistryLimits limits;
  const std::string local = s.scratch() + "/SYSTEM";
  if (!s.download(hive, local, limits.maxHiveBytes)) {
    throw V2vError("could not copy " + hive + " out of the converted guest", "", false);
  }
  // Works on the host's copy; up to the cp below nothing in the guest has been changed.
  if (const std::optional<std::string> error = applyWindowsFix(local, plan.windows)) {
    throw V2vError(*error, "", false);
  }
  // Opens the hive afresh and looks for each planned change, so it tests the bytes in the file and
  // not hivex's view in memory. It runs on the edited copy, then on what the guest gives back.
  const auto check = [&](const std::string& path, const std::string& when) {
    HiveOpenResult opened = RegistryHive::open(path, limits);
    if (opened.status != HiveStatus::kRead) {
      throw V2vError("the changed SYSTEM hive does not open " + when, "", false);
    }
    const std::vector<std::string> missing = verifyWindowsFix(*opened.hive, plan.windows);
    if (!missing.empty()) {
      throw V2vError("the SYSTEM hive " + when + " lacks: " + joinSpace(missing), "", false);
    }
  };
  check(local, "before the upload");
  // The || keeps the order: the upload starts only once the original has been copied beside the
  // hive.
  if (!s.call({"cp", hive, hive + kOrigSuffix}) || !s.call({"upload", local, hive})) {
    throw V2vError("could not write " + hive + " into the converted guest", "", false);
  }
  const std::string back = s.scratch() + "/SYSTEM.back";
  if (!s.download(hive, back, limits.maxHiveBytes)) {
    throw V2vError("could not read " + hive + " back from the converted guest", "", false);
  }
  check(back, "read back from the guest");
  // Unmounting and syncing come before success is reported, because data still held in the
  // appliance might not have reached the image.
  if (!s.call({"umount-all"}) || !s.call({"sync"})) {
    throw V2vError("could not unmount the converted guest", "", false);
  }
}

}  // namespace tarvolin
