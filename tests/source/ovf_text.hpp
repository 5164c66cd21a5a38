// OVF descriptor text for the reader's tests: an envelope around the parts a case changes.
#pragma once

#include <string>

#include "test_paths.hpp"

namespace tarvolin {
namespace test {

inline std::string ovfDataDir() { return std::string(kSourceDir) + "/tests/source/data/ovf"; }

// The namespaces VMware's exports declare, OVF 1.x.
inline const char* kOvfNamespaces =
    "xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
    "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\" "
    "xmlns:rasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData\" "
    "xmlns:vssd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData\" "
    "xmlns:vmw=\"http://www.vmware.com/schema/ovf\"";

// One rasd Item of that ResourceType with more rasd elements ("<rasd:X>v</rasd:X>...").
inline std::string item(const std::string& type, const std::string& inner, const std::string& attrs = "") {
  return "<Item" + attrs + "><rasd:ResourceType>" + type + "</rasd:ResourceType>" + inner + "</Item>\n";
}
inline std::string rasd(const std::string& name, const std::string& value) {
  return "<rasd:" + name + ">" + value + "</rasd:" + name + ">";
}

// An envelope whose VirtualSystem "vm1" has a SCSI controller (InstanceID 3) and one disk on
// it (vmdisk1 -> disk1.vmdk, 8 GiB), then `hardware`; `envelopeExtra` goes after
// DiskSection, `systemExtra` before VirtualHardwareSection.
inline std::string ovfWith(const std::string& hardware, const std::string& envelopeExtra = "",
                           const std::string& systemExtra = "") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope ") + kOvfNamespaces +
         ">\n<References><File ovf:id=\"file1\" ovf:href=\"disk1.vmdk\" ovf:size=\"1024\"/></References>\n"
         "<DiskSection><Info>disks</Info><Disk ovf:diskId=\"vmdisk1\" ovf:fileRef=\"file1\" "
         "ovf:capacity=\"8\" ovf:capacityAllocationUnits=\"byte * 2^30\" "
         "ovf:format=\"http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized\"/>"
         "</DiskSection>\n" +
         envelopeExtra + "<VirtualSystem ovf:id=\"vm1\"><Info>A VM</Info>" + systemExtra +
         "<VirtualHardwareSection><Info>hw</Info>\n" +
         item("6", rasd("InstanceID", "3") + rasd("Address", "0") + rasd("ResourceSubType", "lsilogic")) +
         item("17", rasd("InstanceID", "4") + rasd("Parent", "3") + rasd("AddressOnParent", "0") +
                        rasd("HostResource", "ovf:/disk/vmdisk1")) +
         hardware + "</VirtualHardwareSection></VirtualSystem></Envelope>\n";
}

// ovfWith around a memory Item of that quantity and units (no AllocationUnits when empty).
inline std::string ovfMemory(const std::string& quantity, const std::string& units) {
  return ovfWith(item("4", rasd("InstanceID", "2") + rasd("VirtualQuantity", quantity) +
                               (units.empty() ? "" : rasd("AllocationUnits", units))));
}

}  // namespace test
}  // namespace tarvolin
