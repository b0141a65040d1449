// The nesting guard that keeps deep documents away from the recursive XML parser.
#include <gtest/gtest.h>

#include <string>

#include "xml_depth.h"

namespace {
std::string Repeat(const std::string& text, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += text;
    return s;
}

std::string Nested(int levels, const std::string& inner = "") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "<a x='1'>";
    s += inner;
    for (int i = 0; i < levels; ++i) s += "</a>";
    return s;
}
}  // namespace

TEST(XmlDepth, CountsOnlyOpenElements) {
    const struct {
        std::string text;
        bool within;
    } cases[] = {
        {Nested(kMaxXmlDepth), true},
        {Nested(kMaxXmlDepth + 1), false},
        {Nested(20000), false},
        // Closing tags before any element close nothing: they cannot make room for deeper nesting.
        {Repeat("</a>", 20000) + Nested(kMaxXmlDepth + 1), false},
        {Repeat("</a>", 20000) + Repeat("<a>", 20000), false},
        {"</r></r>" + Nested(kMaxXmlDepth), true},
        // Closed siblings do not add up.
        {Repeat("<b></b><c/>", 5000), true},
        // Markup inside comments, CDATA and attribute values is not markup.
        {"<r><!--" + Nested(1000) + "--></r>", true},
        {"<r><![CDATA[" + Nested(1000) + "]]></r>", true},
        {"<r v=\"" + std::string(1000, '<') + "\"/>", true},
        {"<r v=\">" + Nested(kMaxXmlDepth + 1) + "\"/>", true},
        // The parser stops at a zero, and so does the scan.
        {std::string("<r/>") + '\0' + Nested(kMaxXmlDepth + 1), true},
        // Unterminated constructs end the scan without running off the text.
        {"<r><!-- open", true},
        {"<r a='open", true},
        {"<?xml version='1.0'?><!DOCTYPE r>" + Nested(3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.within, XmlNestingWithinLimit(c.text.c_str())) << c.text.substr(0, 60);
}
