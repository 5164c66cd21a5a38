/*
 * Builds the expected operator messages from fixed wording, with the MAC, owner or image path
 * filled in and no line feed at the end.
 */
#include "support/operator_texts.hpp"

namespace tarvolin {
namespace test {

std::string macInUseLine(const std::string& mac, const std::string& owner) {
  return "Source NIC MAC " + mac + " is already in use on this host by VM '" + owner +
         "'. tarvolin-v2v preserves the source MAC, so this would collide. Remove or change the "
         "MAC on the conflicting VM, then re-run.";
}

std::string imageExistsLine(const std::string& image) {
  return "Target image already exists (it will not be overwritten): " + image;
}

// The extern declaration in the header gives this const array external linkage.
const char kImageExistsAdviceLine[] =
    "Remove or rename it, or choose a different --output-dir / --vm-name, then re-run.";

}  // namespace test
}  // namespace tarvolin
