// Info lines ("<tag key="value" .../>") and the line replies of the update server that are
// built from them. Read by these rules, not by an XML parser: no entities, no escaping.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Key to value, both the line's bytes as they stand; the first occurrence of a key wins.
typedef std::map<std::string, std::string> InfoLineMap;

// A line of a reply body: a view, not a copy. The line feed is not part of it; a carriage
// return before it is.
struct InfoLineView {
    const char* data;
    uint32_t length;
};

// Every line closed by a line feed, in body order; bytes after the last line feed form no line.
std::vector<InfoLineView> SplitLines(const char* body, uint32_t length);

// Throws basalt::exception when the line does not begin with "<" + tag, or a pair has no "=".
// An empty line gives an empty map.
InfoLineMap ParseInfoLine(const std::string& tag, const std::string& line);

// The next key="value" token at cursor (moved past it); false when the line holds no more.
bool NextInfoToken(const std::string& line, size_t& cursor, std::string& token);

// A line reply: info lines, each closed by a line feed, then one empty line. Lines after the
// first empty line are ignored. path names the request in the messages ("/infolist").
// Throws basalt::exception for an empty reply, a missing closing empty line or a bad info line.
std::vector<InfoLineMap> ParseLineReply(const char* body, uint32_t length, const std::string& path,
                                        const std::string& tag);
