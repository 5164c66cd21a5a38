// The Windows fix plan, its .reg texts and its read-back.
#include "guest/windows_fix.hpp"

#include <cstdio>
#include <optional>

namespace tarvolin {
namespace {

// Quotes and backslashes inside a .reg string need a backslash before them: a\b becomes "a\\b".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

// With `remove` a minus follows the bracket, which in .reg syntax deletes the key and its subkeys.
// `key` must come without a leading backslash, since one is added here.
std::string keyLine(const std::string& key, bool remove) {
  return std::string("[") + (remove ? "-" : "") + kSystemHivePrefix + "\\" + key + "]\n";
}

// An empty name is the key's default value, which .reg syntax writes as a bare @ and not as an
// empty quoted string.
std::string valueLine(const RegistryValue& v) {
  return (v.name.empty() ? std::string("@") : quoted(v.name)) + "=" + regValueText(v) + "\n";
}

// The service key KB314082's merge file writes for a driver a set lacks (without its Tag).
RegistryEdit addService(const std::string& set, const std::string& driver) {
  RegistryEdit e;
  e.kind = RegistryEdit::Kind::kAddKey;
  e.key = set + "\\Services\\" + driver;
  const bool bus = driver != "atapi";
  // Start 0 means loaded by the boot loader, Type 1 a kernel driver, ErrorControl 1 normal error
  // handling.
  e.values = {registryDwordValue("ErrorControl", 1),
              registryStringValue("Group", bus ? "System Bus Extender" : "SCSI miniport"),
              registryDwordValue("Start", 0), registryDwordValue("Type", 1),
              registryStringValue("ImagePath", "System32\\DRIVERS\\" + driver + ".sys",
                                  RegistryType::kExpandString)};
  e.what = e.key + ": added, boot-start (System32\\DRIVERS\\" + driver + ".sys)";
  e.undo = "delete the key " + e.key;
  return e;
}

}  // namespace

RegistryValue registryStringValue(const std::string& name, const std::string& text,
                                  RegistryType type) {
  // Adding '\0' to the text makes the loop write the terminator too: "ab" becomes 61 00 62 00 00
  // 00.
  RegistryValue v;
  v.name = name;
  v.type = static_cast<std::uint32_t>(type);
  // ASCII is all the plan writes; each byte becomes one UTF-16LE unit.
  for (char c : text + '\0') {
    v.data += c;
    v.data += '\0';
  }
  return v;
}

RegistryValue registryDwordValue(const std::string& name, std::uint32_t n) {
  RegistryValue v;
  v.name = name;
  v.type = static_cast<std::uint32_t>(RegistryType::kDword);
  // Lowest byte first, whatever the host's byte order: 3 becomes 03 00 00 00.
  for (int i = 0; i < 4; ++i) v.data += static_cast<char>((n >> (8 * i)) & 0xFF);
  return v;
}

// The dword form needs both the type kDword and a number from registryDword. Anything else keeps
// its type and raw bytes in the hex form: a REG_EXPAND_SZ (type 2) holding "A" gives
// hex(2):41,00,00,00.
std::string regValueText(const RegistryValue& value) {
  if (const std::optional<std::uint32_t> d = registryDword(value)) {
    if (static_cast<RegistryType>(value.type) == RegistryType::kDword) return "dword:" + hex32(*d);
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value.type));
  std::string out = std::string("hex(") + buf + "):";
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    // The cast stops a byte such as 0xFF from being sign-extended to ffffffff.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(value.data[i]));
    out += (i == 0 ? "" : ",") + std::string(buf);
  }
  return out;
}

// Walks the drivers found in the facts, not the requested names, so a name with no entry in
// set.drivers gets no edit. Within a set the driver edits come first, then the device entries.
WindowsFixPlan windowsFixPlan(const WindowsFacts& facts, const std::vector<std::string>& drivers,
                              bool ideDatabase) {
  WindowsFixPlan plan;
  for (const WindowsControlSet& set : facts.controlSets) {
    for (const WindowsDriver& d : set.drivers) {
      bool wanted = false;
      for (const std::string& name : drivers) wanted = wanted || name == d.name;
      if (!wanted) continue;
      const std::string key = set.name + "\\Services\\" + d.name;
      if (!d.present) {
        // The new key already carries Start 0, so the checks below are skipped for it.
        if (ideDatabase) plan.edits.push_back(addService(set.name, d.name));
        continue;  // elsewhere a missing driver is a blocker no edit mends
      }
      // An absent Start also compares unequal to 0 and gets an edit. The target is e.dword, left
      // at its default 0; `before` keeps the old value, or none, so that the undo can tell
      // restoring 3 from deleting the value.
      if (d.start != 0u) {
        RegistryEdit e;
        e.kind = RegistryEdit::Kind::kSetDword;
        e.key = key;
        e.name = "Start";
        e.before = d.start;
        const std::string old = d.start ? std::to_string(*d.start) : "absent";
        e.what = key + ": Start " + old + " -> 0";
        e.undo = d.start ? "set Start back to " + old : "delete the value Start";
        plan.edits.push_back(e);
      }
      // One non-zero override is enough to delete the key; a key with only zeros stays, as it does
      // not move the driver away from boot-start.
      bool overridden = false;
      for (const auto& o : d.startOverride) overridden = overridden || o.second != 0;
      if (overridden) {
        RegistryEdit e;
        e.kind = RegistryEdit::Kind::kDeleteKey;
        e.key = key + "\\StartOverride";
        e.oldValues = d.startOverride;
        std::string held;
        for (const auto& [n, v] : d.startOverride) {
          held += (held.empty() ? "" : ", ") + n + " = " + std::to_string(v);
        }
        e.what = e.key + ": deleted" + (held.empty() ? "" : " (it held " + held + ")");
        e.undo = "create " + e.key + " again" + (held.empty() ? "" : " with " + held);
        plan.edits.push_back(e);
      }
    }
    if (!ideDatabase) continue;
    for (const CriticalDeviceSpec& spec : kQemuIdeCriticalDevices) {
      bool present = false;
      // Only the id is compared: an entry that exists but names another service is left as it is.
      for (const CriticalDevice& c : set.criticalDevices) present = present || c.id == spec.id;
      if (present) continue;
      RegistryEdit e;
      e.kind = RegistryEdit::Kind::kAddKey;
      e.key = set.name + "\\Control\\CriticalDeviceDatabase\\" + spec.id;
      e.values = {registryStringValue("ClassGUID", spec.classGuid),
                  registryStringValue("Service", spec.service)};
      e.what = e.key + ": added (Service " + spec.service + ")";
      e.undo = "delete the key " + e.key;
      plan.edits.push_back(e);
    }
  }
  return plan;
}

std::string windowsFixRegText(const WindowsFixPlan& plan) {
  std::string out = "Windows Registry Editor Version 5.00\n\n";
  for (const RegistryEdit& e : plan.edits) {
    out += "; " + e.what + "\n";
    switch (e.kind) {
      case RegistryEdit::Kind::kSetDword:
        out += keyLine(e.key, false) + valueLine(registryDwordValue(e.name, e.dword));
        break;
      case RegistryEdit::Kind::kDeleteKey:
        out += keyLine(e.key, true);
        break;
      case RegistryEdit::Kind::kAddKey:
        out += keyLine(e.key, false);
        for (const RegistryValue& v : e.values) out += valueLine(v);
        break;
    }
    out += "\n";
  }
  return out;
}

std::string windowsUndoRegText(const WindowsFixPlan& plan) {
  std::string out = "Windows Registry Editor Version 5.00\n\n";
  // Last edit first, so each step meets the hive as its own edit left it: a StartOverride key
  // comes back before Start gets its old value.
  for (auto it = plan.edits.rbegin(); it != plan.edits.rend(); ++it) {
    const RegistryEdit& e = *it;
    out += "; undo: " + e.undo + "\n";
    switch (e.kind) {
      case RegistryEdit::Kind::kSetDword:
        out += keyLine(e.key, false);
        // No old value means the edit created it; "Start"=- deletes the value again.
        out += e.before ? valueLine(registryDwordValue(e.name, *e.before))
                        : quoted(e.name) + "=-\n";
        break;
      case RegistryEdit::Kind::kDeleteKey:
        out += keyLine(e.key, false);
        for (const auto& [n, v] : e.oldValues) out += valueLine(registryDwordValue(n, v));
        break;
      case RegistryEdit::Kind::kAddKey:
        out += keyLine(e.key, true);
        break;
    }
    out += "\n";
  }
  return out;
}

// An edit that did not take adds its line and the loop goes on, so one call lists the problems of
// the whole plan.
std::vector<std::string> verifyWindowsFix(const RegistryHive& system, const WindowsFixPlan& plan) {
  std::vector<std::string> wrong;
  for (const RegistryEdit& e : plan.edits) {
    const std::optional<RegistryKey> key = system.find(e.key);
    switch (e.kind) {
      case RegistryEdit::Kind::kSetDword:
        if (!key || system.dword(*key, e.name) != e.dword) {
          wrong.push_back(e.key + ": " + e.name + " is not " + std::to_string(e.dword));
        }
        break;
      case RegistryEdit::Kind::kDeleteKey:
        if (key) wrong.push_back(e.key + ": still there");
        break;
      case RegistryEdit::Kind::kAddKey:
        // Without a key there are no values to compare, so one line stands for the whole edit.
        if (!key) {
          wrong.push_back(e.key + ": missing");
          break;
        }
        for (const RegistryValue& v : e.values) {
          const std::optional<RegistryValue> got = system.value(*key, v.name);
          // Type and raw bytes must both match, so equal text stored as REG_SZ where REG_EXPAND_SZ
          // was planned counts as different. Values the plan did not name are ignored.
          if (!got || got->type != v.type || got->data != v.data) {
            wrong.push_back(e.key + ": " + v.name + " differs");
          }
        }
        break;
    }
  }
  return wrong;
}

}  // namespace tarvolin
