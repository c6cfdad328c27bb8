// What reaches the terminal of the program's own lines: file names with
// their control characters and stray bytes escaped, everything else as it is.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "store/stderr_line.h"

namespace {

struct escape_case {
    const char *name;
    std::string text;
    std::string escaped;
};

void PrintTo(const escape_case &c, std::ostream *out)
{
    *out << c.name;
}

class escape_control_bytes_table : public ::testing::TestWithParam<escape_case> {};

TEST_P(escape_control_bytes_table, escapes_what_a_terminal_acts_on)
{
    EXPECT_EQ(escape_control_bytes(GetParam().text), GetParam().escaped);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    table, escape_control_bytes_table,
    ::testing::Values(escape_case{"plain_ascii", "my tex_.dsm", "my tex_.dsm"},
                      escape_case{"printable_ascii_edges", " ~\\\"", " ~\\\""},
                      escape_case{"line_breaks_and_tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
                      escape_case{"escape_and_del", "\x1b[31m\x7f", "\\x1b[31m\\x7f"},
                      escape_case{"nul", "a\0b"s, "a\\x00b"},
                      // Alone, 0x80 to 0x9f are C1 controls to a terminal in a single-byte
                      // locale: 0x9d starts a title-setting command that 0x9c ends.
                      escape_case{"raw_c1_title_command",
                                  "\x9d"
                                  "0;TITLE\x9c",
                                  "\\x9d0;TITLE\\x9c"},
                      escape_case{"raw_csi",
                                  "\x9b"
                                  "31m",
                                  "\\x9b31m"},
                      escape_case{"utf8_c1_first_and_last", "\xc2\x80|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9f"},
                      escape_case{"utf8_csi",
                                  "\xc2\x9b"
                                  "31m",
                                  "\\xc2\\x9b31m"},
                      escape_case{"utf8_from_no_break_space", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
                      escape_case{"utf8_japanese", "\xe8\xa1\xa8\xe7\xa4\xba.png", "\xe8\xa1\xa8\xe7\xa4\xba.png"},
                      escape_case{"utf8_four_bytes", "\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf",
                                  "\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf"},
                      escape_case{"latin1_byte", "caf\xe9.png", "caf\\xe9.png"},
                      escape_case{"shift_jis_bytes", "\x95\x5c\x8e\xa6", "\\x95\\\\x8e\\xa6"},
                      escape_case{"stray_continuation", "\x80", "\\x80"},
                      escape_case{"overlong_forms", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
                      escape_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      escape_case{"above_u10ffff", "\xf4\x90\x80\x80\xf5", "\\xf4\\x90\\x80\\x80\\xf5"},
                      escape_case{"cut_short_at_end", "a\xe3\x81", "a\\xe3\\x81"},
                      escape_case{"cut_short_by_ascii",
                                  "\xe3\x81"
                                  "a",
                                  "\\xe3\\x81a"},
                      escape_case{"cut_short_by_control", "\xc3\n", "\\xc3\\n"},
                      // One bad byte is escaped alone; the valid character after it passes.
                      escape_case{"resyncs_after_bad_byte", "\xff\xc3\xa9", "\\xff\xc3\xa9"}),
    [](const ::testing::TestParamInfo<escape_case> &param_info) { return std::string(param_info.param.name); });

} // namespace
