#include "xml_depth.h"

#include <cstring>

bool XmlNestingWithinLimit(const char* p) {
    int depth = 0;
    while ((p = std::strchr(p, '<')) != nullptr) {
        ++p;
        if (*p == '/') {
            // The parser takes a closing tag outside every element for an unknown node: it ends
            // nothing, so it must not pay for elements opened after it.
            if (depth > 0) --depth;
        } else if (std::strncmp(p, "!--", 3) == 0) {
            p = std::strstr(p, "-->");
            if (!p) return true;
        } else if (std::strncmp(p, "![CDATA[", 8) == 0) {
            p = std::strstr(p, "]]>");
            if (!p) return true;
        } else if (*p != '!' && *p != '?') {
            // An element start: find its end, skipping quoted attribute values, and see whether
            // it closes itself.
            char quote = 0;
            const char* end = p;
            for (; *end; ++end) {
                if (quote) {
                    if (*end == quote) quote = 0;
                } else if (*end == '"' || *end == '\'') {
                    quote = *end;
                } else if (*end == '>') {
                    break;
                }
            }
            if (!*end) return true;
            if (end[-1] != '/' && ++depth > kMaxXmlDepth) return false;
            p = end;
        }
    }
    return true;
}
