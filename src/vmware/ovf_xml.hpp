// The OVF reader's view of libxml2's tree: elements and attributes by local name, text only.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

namespace tarvolin {
namespace ovfxml {

// Names are matched by local name only: OVF 1.x and 2.x, the CIM schemas (rasd, vssd,
// epasd, sasd) and the vendor namespaces all change their URIs.
bool named(const xmlNode* node, const char* localName);
std::vector<const xmlNode*> childrenNamed(const xmlNode* parent, const char* localName);

// The text and CDATA children, trimmed: an entity reference is never followed.
std::string textOf(const xmlNode* node);
// textOf the first child element of that name; "" when there is none.
std::string childText(const xmlNode* parent, const char* localName);
// The first attribute of that local name, whatever its namespace, trimmed; "" when absent.
std::string attr(const xmlNode* node, const char* localName);

// A section as OVF 1.x and 2.x write it (<DiskSection>), or as 0.9 did (<Section
// xsi:type="ovf:DiskSection_Type">).
bool isSection(const xmlNode* node, const std::string& kind);
// The child sections of that kind, document order.
std::vector<const xmlNode*> sections(const xmlNode* parent, const std::string& kind);

// A descendant element of that local name, depth first; nullptr when none.
const xmlNode* findDescendant(const xmlNode* node, const char* localName);

}  // namespace ovfxml
}  // namespace tarvolin
