// Rules that turn the VMX guest OS identifier into conversion decisions.
#pragma once

#include <string>

namespace tarvolin {

// "windows" when the (lower-case) identifier starts with "win", else "linux".
std::string osFamily(const std::string& guestOsLower);

// Windows released before Windows 8 (gets IDE storage).
bool isLegacyWindows(const std::string& g);

// The osinfo short identifier for a Windows guest; "win10" when nothing matches.
std::string mapWindowsOsinfo(const std::string& g);

// Non-empty, only ASCII letters, digits and _ . + -, and not starting with "-".
bool isValidDomainName(const std::string& name);

}  // namespace tarvolin
