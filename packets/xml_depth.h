// TinyXML recurses once per nesting level and runs out of stack after a few thousand levels
// (a 30 KB document). Every document the system parses nests a handful of levels, so anything
// deeper is refused as unparsable before the parser sees it.
#pragma once

const int kMaxXmlDepth = 256;

// False when elements nest deeper than kMaxXmlDepth. The scan stops where the parser stops, at
// a zero.
bool XmlNestingWithinLimit(const char* text);
