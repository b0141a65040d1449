/*
 * Turns a reply body into info-line maps. SplitLines cuts the body into views of lines that end in
 * a line feed. ParseLineReply checks that those lines end with an empty one and hands each line
 * before it to ParseInfoLine. ParseInfoLine checks the "<tag" opening and pulls key="value" tokens
 * through NextInfoToken until the line ends or reaches "/>". The views point into the caller's
 * body, so it must outlive them.
 */
#include "info_line.h"

#include <cstring>

#include "base/exception.h"

std::vector<InfoLineView> SplitLines(const char* body, uint32_t length) {
    std::vector<InfoLineView> lines;
    uint32_t pos = 0;
    while (pos < length) {
        // Example: body "a\n\nb" of length 4 gives "a" (length 1) and an empty line; "b" has no
        // line feed after it and is dropped.
        const void* lf = std::memchr(body + pos, '\n', length - pos);
        if (!lf) break;
        uint32_t end = static_cast<uint32_t>(static_cast<const char*>(lf) - body);
        lines.push_back(InfoLineView{body + pos, end - pos});
        pos = end + 1;
    }
    return lines;
}

bool NextInfoToken(const std::string& line, size_t& cursor, std::string& token) {
    static const char kBlanks[] = " \t\n\v\f\r";
    cursor = line.find_first_not_of(kBlanks, cursor);
    if (cursor == std::string::npos) {
        cursor = line.size();
        return false;
    }
    // Fewer than two characters left, or "/>", ends the token list; so does a rest with no further
    // pair of quotes.
    if (line.size() - cursor < 2 || line.compare(cursor, 2, "/>") == 0) return false;
    size_t open = line.find('"', cursor);
    if (open == std::string::npos) return false;
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos) return false;
    token.assign(line, cursor, close + 1 - cursor);
    cursor = close + 1;
    return true;
}

InfoLineMap ParseInfoLine(const std::string& tag, const std::string& line) {
    InfoLineMap result;
    if (line.empty()) return result;
    const std::string prefix = "<" + tag;
    if (line.compare(0, prefix.size(), prefix) != 0)
        throw basalt::exception("Неправильный тэг начала инфо-строки: " + tag + "; в строке: " + line);
    size_t cursor = prefix.size();
    std::string token;
    while (NextInfoToken(line, cursor, token)) {
        size_t eq = token.find('=');
        if (eq == std::string::npos) throw basalt::exception("Некорректная пара в инфо-строке: " + token);
        // Drop the quotes around the value; a token like a"b=" leaves a single character after
        // the "=", which is both the first and the last, so nothing remains.
        size_t valueLength = token.size() - eq - 1;
        // Example: for the token size="12", "=" is at 4, valueLength is 4, and the value is the 2
        // characters from index 6, "12".
        std::string value = valueLength >= 2 ? token.substr(eq + 2, valueLength - 2) : std::string();
        result.insert(InfoLineMap::value_type(token.substr(0, eq), value));
    }
    return result;
}

std::vector<InfoLineMap> ParseLineReply(const char* body, uint32_t length, const std::string& path,
                                        const std::string& tag) {
    std::vector<InfoLineView> lines = SplitLines(body, length);
    if (lines.empty()) throw basalt::exception("Пустой ответ на запрос " + path);
    if (lines.back().length != 0)
        throw basalt::exception("Ответ на запрос " + path + " не завершается пустой строкой");
    std::vector<InfoLineMap> entries;
    for (const InfoLineView& line : lines) {
        // A line holding only a carriage return has length 1, so it is not empty here; it goes to
        // ParseInfoLine and fails the tag check.
        if (line.length == 0) break;
        entries.push_back(ParseInfoLine(tag, std::string(line.data, line.length)));
    }
    return entries;
}
