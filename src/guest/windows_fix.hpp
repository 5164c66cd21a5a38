// What --fix-guest changes in a Windows guest's SYSTEM hive, as a list of registry edits
// that render to a .reg file for hivexregedit --merge, with their undo and a read-back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guest/registry.hpp"
#include "guest/windows_facts.hpp"

namespace tarvolin {

// The prefix the .reg texts use for the SYSTEM hive (hivexregedit --prefix).
constexpr const char kSystemHivePrefix[] = "HKEY_LOCAL_MACHINE\\SYSTEM";

struct RegistryEdit {
  enum class Kind : std::int32_t {
    kSetDword = 0,   // set `name` to `dword` in `key`
    kDeleteKey = 1,  // delete `key` (it holds the DWORDs `oldValues`)
    kAddKey = 2,     // create `key` with `values`
  };
  Kind kind = Kind::kSetDword;
  std::string key;  // below the hive's root: "ControlSet001\Services\storahci"
  std::string name;
  std::uint32_t dword = 0;
  std::optional<std::uint32_t> before;  // kSetDword: the old value; none: it was absent
  std::vector<std::pair<std::string, std::uint32_t>> oldValues;
  std::vector<RegistryValue> values;
  std::string what;  // "ControlSet001\Services\storahci: Start 3 -> 0"
  std::string undo;  // "set Start back to 3"
};

struct WindowsFixPlan {
  std::vector<RegistryEdit> edits;  // all in the SYSTEM hive
  bool empty() const { return edits.empty(); }
};

// The edits that make `drivers` boot-start in every control set: Start 0 where it is not,
// StartOverride deleted where it exists. With `ideDatabase` (XP/2003 on IDE), also the
// QEMU IDE entries of the CriticalDeviceDatabase that a set lacks, and the services the
// merge file of KB314082 creates where a set has none (the .sys files must be there).
WindowsFixPlan windowsFixPlan(const WindowsFacts& facts, const std::vector<std::string>& drivers,
                              bool ideDatabase);

// The plan as a .reg text for `hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\SYSTEM'`.
std::string windowsFixRegText(const WindowsFixPlan& plan);
// The .reg text that undoes the plan on the changed hive, edits in reverse order.
std::string windowsUndoRegText(const WindowsFixPlan& plan);
// What the changed hive does not show of the plan, one line each; empty: all done.
std::vector<std::string> verifyWindowsFix(const RegistryHive& system, const WindowsFixPlan& plan);

// A value rendered for a .reg file: dword:0000000N, or hex(T):bytes for anything else.
std::string regValueText(const RegistryValue& value);
// REG_SZ or REG_EXPAND_SZ data: UTF-16LE with its terminating NUL.
RegistryValue registryStringValue(const std::string& name, const std::string& text,
                                  RegistryType type = RegistryType::kString);
RegistryValue registryDwordValue(const std::string& name, std::uint32_t v);

}  // namespace tarvolin
