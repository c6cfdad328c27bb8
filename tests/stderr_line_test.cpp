// What reaches the terminal of the program's own lines: file names with
// their control characters and stray bytes escaped, everything else as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "driver/dispatch.h"
#include "store/stderr_line.h"
#include "store/texel_store.h"
#include "support/test_support.h"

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

// The line that goes with each message box is the one standard error gets
// for the same event, whether the box comes after its line (usage, file
// error) or before it (the reader's width limit).
struct message_line_case {
    const char *name;
    const char *tail;
    std::uint32_t png_width; // of the one-row PNG the tail names; 0: none
};

void PrintTo(const message_line_case &c, std::ostream *out)
{
    *out << c.name;
}

class message_line_table : public ::testing::TestWithParam<message_line_case> {};

TEST_P(message_line_table, is_the_line_standard_error_gets)
{
    const message_line_case &c = GetParam();
    scratch_folder folder;
    if (c.png_width > 0) {
        write_rgba_png(folder.file(c.tail), c.png_width, 1, std::vector<std::uint32_t>(c.png_width, 0xff0000ff));
    }
    folder.enter();
    reset_texel_store();
    take_message_line();
    ::testing::internal::CaptureStderr();
    dispatch_conversion(c.tail);
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(take_message_line() + "\n", written);
    EXPECT_EQ(take_message_line(), "") << "a line goes with one box only";
}

INSTANTIATE_TEST_SUITE_P(table, message_line_table,
                         ::testing::Values(message_line_case{"usage", "tex.bmp", 0},
                                           message_line_case{"file_error", "missing.png", 0},
                                           message_line_case{"width_limit", "wide.png", 513},
                                           message_line_case{"width_limit_without_a_dot", "Png", 600}),
                         [](const ::testing::TestParamInfo<message_line_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

} // namespace
