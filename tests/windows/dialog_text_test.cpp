// The Windows message boxes' texts as MessageBoxW receives them: the
// program's code page 932 texts made wide, the same characters whatever the
// system's ANSI code page (ci-windows.sh runs this under an English locale
// too), with the program's line under the text.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/dialog_text.h"
#include "store/messages.h"

namespace {

struct dialog_case {
    const char *name;
    std::string text;
    std::string line;
    std::wstring shown;
};

void PrintTo(const dialog_case &c, std::ostream *out)
{
    *out << c.name;
}

class dialog_text_table : public ::testing::TestWithParam<dialog_case> {};

TEST_P(dialog_text_table, is_the_message_then_its_line)
{
    const dialog_case &c = GetParam();
    EXPECT_EQ(dialog_text(c.text, c.line), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    table, dialog_text_table,
    ::testing::Values(
        dialog_case{"file_error", file_error_text, "quenvar: missing.png: No such file or directory",
                    L"ファイルエラー\n\nquenvar: missing.png: No such file or directory"},
        // The usage text ends with its line feed: one more makes the empty line.
        dialog_case{"usage", usage_text, "quenvar: tex.txt: the extension is not csv, dsm or png",
                    L"Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n\nquenvar: tex.txt: the extension is not csv, dsm "
                    L"or png"},
        dialog_case{"width_limit", width_limit_text, "quenvar: wide.png: 600 pixels wide",
                    L"横幅が512を超えました\n\nquenvar: wide.png: 600 pixels wide"},
        // A line names the file as escape_control_bytes left it: valid UTF-8
        // as it is, any other byte as \xNN.
        dialog_case{"line_in_utf8", file_error_text, "quenvar: 表示.png: \\x95\\x5c.png",
                    L"ファイルエラー\n\nquenvar: 表示.png: \\x95\\x5c.png"},
        dialog_case{"no_line", file_error_text, "", L"ファイルエラー"}),
    [](const ::testing::TestParamInfo<dialog_case> &case_info) { return std::string(case_info.param.name); });

TEST(dialog_caption, is_the_text_made_wide)
{
    EXPECT_EQ(wide_from_cp932(usage_caption), L"形式不明");
    EXPECT_EQ(wide_from_cp932(file_error_text), L"ファイルエラー");
    EXPECT_EQ(wide_from_cp932(""), L"");
}

// Code page 932's own characters, not the ANSI code page's: the yen sign's
// byte 0x5c stays a backslash, and half-width katakana are single bytes.
TEST(dialog_caption, reads_code_page_932_whatever_the_system_uses)
{
    EXPECT_EQ(wide_from_cp932("\x95\x5c\x8e\xa6"), L"表示");
    EXPECT_EQ(wide_from_cp932("\xb6\xc5"), L"ｶﾅ");
    EXPECT_EQ(wide_from_cp932("a\\b"), L"a\\b");
}

} // namespace
