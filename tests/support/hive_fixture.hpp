// Registry hives for the tests: an empty one written from the regf format, filled with
// hivexregedit --merge.
#pragma once

#include <string>

#include "guest/windows_facts.hpp"

namespace tarvolin {
namespace test {

// A minimal valid hive: the base block (with its checksum), one hbin holding the root key
// "ROOT", its security cell, and one free cell.
std::string emptyHive();

// Writes emptyHive() to `path` and merges `regText` into it with the prefix `prefix`
// ("HKEY_LOCAL_MACHINE\SYSTEM"); "" when it worked, else hivexregedit's message.
std::string makeHive(const std::string& path, const std::string& regText,
                     const std::string& prefix);
// Merges `regText` into the hive at `path`, each key's missing ancestors created first;
// "" or hivexregedit's message.
std::string mergeIntoHive(const std::string& path, const std::string& regText,
                          const std::string& prefix);
// The hive of tests/source/fixtures/windows/<name>.reg ("win7-system": merged with the
// SYSTEM prefix, "-software" with SOFTWARE), made in `dir`; its path. Fails the test when
// hivexregedit refuses it.
std::string fixtureHive(const std::string& dir, const std::string& name);
// The facts of the fixture pair <variant>-system and <variant>-software ("win7").
WindowsFacts fixtureFacts(const std::string& variant);
// `hivexget path key [value]`: its output, or "error: <message>".
std::string hivexget(const std::string& path, const std::string& key,
                     const std::string& value = "");

}  // namespace test
}  // namespace tarvolin
