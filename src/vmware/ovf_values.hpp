// The values inside an OVF descriptor as the tool reads them: numbers, units, OS types, NIC models.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvolin {

// A decimal number, blanks around it allowed; no value for anything else or past 64 bits.
std::optional<std::uint64_t> ovfNumber(const std::string& text);

// Bytes per unit of a CIM programmatic unit ("byte", "byte * 2^20", "byte * 10^3 * 4") or
// a common name ("KiloBytes", "MegaBytes", "MB", "GiB"; the decimal-looking names count in
// powers of 2, as VMware and VirtualBox mean them). No value when not understood or past
// 64 bits.
std::optional<std::uint64_t> ovfUnitBytes(const std::string& units);

// VMware's vmw:osType ("debian10_64Guest", "windows7Server64Guest") in the form a .vmx
// writes guestOS ("debian10-64", "windows7srv-64"), lower-cased.
std::string vmxGuestOsFromOsType(const std::string& osType);

// A .vmx guestOS for the CIM operating-system id of a common Linux or Windows (the
// OperatingSystemSection's ovf:id); "" for any other id.
std::string vmxGuestOsFromCimId(std::uint64_t id);

// An Ethernet Item's ResourceSubType as a .vmx writes ethernetN.virtualDev.
std::string vmxVirtualDev(const std::string& resourceSubType);

}  // namespace tarvolin
