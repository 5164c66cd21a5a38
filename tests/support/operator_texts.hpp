// Operator texts of the tool that tests of several areas expect, written out once.
#pragma once

#include <string>

namespace tarvolin {
namespace test {

// The blocker for a source MAC that another domain of the host uses (one line).
std::string macInUseLine(const std::string& mac, const std::string& owner);
// The first line of the blocker for an existing target image, and its second line.
std::string imageExistsLine(const std::string& image);
extern const char kImageExistsAdviceLine[];

}  // namespace test
}  // namespace tarvolin
