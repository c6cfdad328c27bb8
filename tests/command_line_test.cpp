#include <gtest/gtest.h>

#include <string>

#include "platform/command_line.h"

namespace {

// Lead bytes of double-byte characters in code page 932.
bool is_cp932_lead_byte(unsigned char byte)
{
    return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc);
}

struct tail_case {
    const char *line;
    const char *tail;
};

// "表" is 0x95 0x5c in code page 932, "示" 0x8e 0xa6: a trail byte can be a
// backslash, and lead bytes are above 127.
const tail_case tail_cases[] = {
    {"quenvar tex.png", "tex.png"},
    {"quenvar", ""},
    {"quenvar   \t", ""},
    {"quenvar \x01\x1f tex.png", "tex.png"},
    // Quotes, further words and trailing blanks stay; the tail is not split.
    {"quenvar \"my tex.png\" more ", "\"my tex.png\" more "},
    {"\"C:\\Program Files\\quenvar.exe\" tex.csv", "tex.csv"},
    {"\"C:\\Program Files\\quenvar.exe\"tex.csv", "tex.csv"},
    {"\"C:\\unclosed quenvar.exe tex.csv", ""},
    // Bytes above 127 begin the tail and end no plain name.
    {"quenvar \x95\x5c\x8e\xa6.png", "\x95\x5c\x8e\xa6.png"},
    {"C:\\\x95\x5c\x8e\xa6\\quenvar.exe \x95\x5c.png", "\x95\x5c.png"},
    {"\"C:\\\x95\x5c \x8e\xa6\\quenvar.exe\" \x95\x5c.csv", "\x95\x5c.csv"},
    // Inside quotes a lead byte takes the byte after it along, even a quote.
    {"\"C:\\a\x95\" b\" tail", "tail"},
    {"\"C:\\a\x95", ""},
    // A name ends at any byte up to 32, a tab too.
    {"quenvar\ttex.png", "tex.png"},
};

TEST(command_tail, cut_by_the_start_up_rule)
{
    for (const tail_case &c : tail_cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(std::string(command_tail_of(c.line, is_cp932_lead_byte)), c.tail);
    }
}

TEST(command_tail, skip_blank_bytes_leaves_other_bytes)
{
    EXPECT_EQ(std::string(skip_blank_bytes(" \x01\x20\x21 a ")), "\x21 a ");
    EXPECT_EQ(std::string(skip_blank_bytes("\x80x")), "\x80x");
    EXPECT_EQ(std::string(skip_blank_bytes("   ")), "");
}

} // namespace
