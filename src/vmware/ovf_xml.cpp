// Element, attribute and text access by local name over libxml2 nodes.
#include "vmware/ovf_xml.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace tarvolin {
namespace ovfxml {

bool named(const xmlNode* node, const char* localName) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0;
}

std::vector<const xmlNode*> childrenNamed(const xmlNode* parent, const char* localName) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (named(n, localName)) out.push_back(n);
  }
  return out;
}

std::string textOf(const xmlNode* node) {
  std::string out;
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content != nullptr) {
      out += reinterpret_cast<const char*>(n->content);
    }
  }
  return trim(out);
}

std::string childText(const xmlNode* parent, const char* localName) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (named(n, localName)) return textOf(n);
  }
  return "";
}

std::string attr(const xmlNode* node, const char* localName) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->name == nullptr || std::strcmp(reinterpret_cast<const char*>(a->name), localName) != 0) continue;
    std::string out;
    for (const xmlNode* n = a->children; n != nullptr; n = n->next) {
      if (n->type == XML_TEXT_NODE && n->content != nullptr) out += reinterpret_cast<const char*>(n->content);
    }
    return trim(out);
  }
  return "";
}

bool isSection(const xmlNode* node, const std::string& kind) {
  if (named(node, kind.c_str())) return true;
  return named(node, "Section") && endsWith(attr(node, "type"), kind + "_Type");
}

std::vector<const xmlNode*> sections(const xmlNode* parent, const std::string& kind) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && isSection(n, kind)) out.push_back(n);
  }
  return out;
}

const xmlNode* findDescendant(const xmlNode* node, const char* localName) {
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (named(n, localName)) return n;
    if (const xmlNode* found = findDescendant(n, localName)) return found;
  }
  return nullptr;
}

}  // namespace ovfxml
}  // namespace tarvolin
