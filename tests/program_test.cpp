// Whole runs of the program, headless: exit status, what it says on standard
// error, and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string usage_message = "形式不明: Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n";
const std::string file_error_message = "ファイルエラー: ファイルエラー\n";
const std::string width_limit_message = "ファイルエラー: 横幅が512を超えました\n";

// The 3 x 3 fixture's texel words, row after row.
const std::vector<std::uint32_t> f3x3 = {0xff0000ffU, 0xff0000ffU, 0xff00ff00U, 0xff0000ffU, 0x80ff0000U,
                                         0x00332211U, 0xff0000ffU, 0x78563412U, 0x98badcfeU};

std::string fixture(const std::string &name)
{
    return read_file_bytes(test_data_dir() + "/" + name);
}

std::string as_bytes(const std::vector<std::uint32_t> &words)
{
    return std::string(reinterpret_cast<const char *>(words.data()), words.size() * 4);
}

TEST(program, png_becomes_dsm_byte_for_byte)
{
    scratch_folder folder;
    write_file_bytes(folder.file("f3x3.png"), fixture("f3x3.png"));
    program_run run = run_program({"f3x3.png"}, folder.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_EQ(read_file_bytes(folder.file("f3x3_.dsm")), fixture("f3x3_.dsm"));
}

// The dsm and csv routes both give the same 3 x 3 RGBA PNG back.
TEST(program, dsm_and_csv_become_png)
{
    scratch_folder folder;
    write_file_bytes(folder.file("f3x3_.dsm"), fixture("f3x3_.dsm"));
    write_file_bytes(folder.file("f3x3.csv"), fixture("f3x3.csv"));
    for (const std::string &input : {std::string("f3x3_.dsm"), std::string("f3x3.csv")}) {
        program_run run = run_program({input}, folder.path());
        EXPECT_EQ(run.status, 0) << input;
        EXPECT_EQ(run.stderr_text, "") << input;
        std::string output = folder.file(input.substr(0, input.find('.')) + ".png");
        decoded_png png;
        ASSERT_TRUE(decode_png(output, png)) << output;
        EXPECT_EQ(png.width, 3U);
        EXPECT_EQ(png.height, 3U);
        EXPECT_EQ(png.color_type, 6);
        EXPECT_EQ(png.pixels, as_bytes(f3x3)) << input;
    }
}

// An input file of a run: its name, and its bytes or the folder it is.
struct input_file {
    std::string name;
    std::string bytes;
    bool is_folder = false;
};

input_file folder_named(const std::string &name)
{
    return {name, "", true};
}

struct message_case {
    const char *name;
    std::vector<input_file> inputs;
    std::vector<std::string> args;
    int status;
    std::string message;
};

void PrintTo(const message_case &c, std::ostream *out)
{
    *out << c.name;
}

class program_messages : public ::testing::TestWithParam<message_case> {};

// Runs that end with a message: status 255, and the folder holds the inputs
// alone, exactly as they were.
TEST_P(program_messages, end_with_message_and_no_output)
{
    const message_case &c = GetParam();
    scratch_folder folder;
    for (const input_file &input : c.inputs) {
        if (input.is_folder) {
            ASSERT_EQ(mkdir(folder.file(input.name).c_str(), 0755), 0);
        } else {
            write_file_bytes(folder.file(input.name), input.bytes);
        }
    }
    std::map<std::string, std::string> before = folder_snapshot(folder.path());

    program_run run = run_program(c.args, folder.path());

    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.stderr_text.find(c.message), std::string::npos) << run.stderr_text;
    EXPECT_EQ(folder_snapshot(folder.path()), before);
}

const std::string f3x3_png = fixture("f3x3.png");

INSTANTIATE_TEST_SUITE_P(
    table, program_messages,
    ::testing::Values(
        message_case{"no_argument", {{"f3x3.png", f3x3_png}}, {}, 255, usage_message},
        message_case{"blank_argument", {{"f3x3.png", f3x3_png}}, {"   "}, 255, usage_message},
        message_case{"second_word", {{"f3x3.png", f3x3_png}}, {"f3x3.png", "extra"}, 255, usage_message},
        message_case{"trailing_blank", {{"f3x3.png", f3x3_png}}, {"f3x3.png "}, 255, usage_message},
        message_case{"unknown_extension", {{"f3x3.png", f3x3_png}}, {"f3x3.bmp"}, 255, usage_message},
        message_case{"missing_file", {}, {"missing.png"}, 255, file_error_message},
        message_case{"input_is_a_folder", {folder_named("blocked.csv")}, {"blocked.csv"}, 255, file_error_message},
        message_case{
            "not_a_png", {{"not_png.png", "plain text, not a PNG\n"}}, {"not_png.png"}, 255, file_error_message},
        message_case{"truncated_png", {{"cut.png", f3x3_png.substr(0, 50)}}, {"cut.png"}, 255, file_error_message},
        message_case{"empty_csv", {{"empty.csv", ""}}, {"empty.csv"}, 255, file_error_message},
        message_case{"dsm_without_data",
                     {{"header_only.dsm", "/* no data lines */\n.data\n"}},
                     {"header_only.dsm"},
                     255,
                     file_error_message},
        message_case{"output_blocked_by_folder",
                     {{"in_the_way.png", f3x3_png}, folder_named("in_the_way_.dsm")},
                     {"in_the_way.png"},
                     255,
                     file_error_message}),
    [](const ::testing::TestParamInfo<message_case> &param_info) { return std::string(param_info.param.name); });

TEST(program, command_tail_joins_arguments_and_skips_leading_blanks)
{
    scratch_folder folder;
    write_file_bytes(folder.file("my tex.png"), fixture("f3x3.png"));
    EXPECT_EQ(run_program({"my", "tex.png"}, folder.path()).status, 0);
    EXPECT_TRUE(file_exists(folder.file("my tex_.dsm")));
    write_file_bytes(folder.file("lead.png"), fixture("f3x3.png"));
    EXPECT_EQ(run_program({"  \tlead.png"}, folder.path()).status, 0);
    EXPECT_TRUE(file_exists(folder.file("lead_.dsm")));
}

// A PNG wider than 512 is announced, stores nothing and gives a DSM of the
// header alone.
TEST(program, width_limit_message_then_empty_dsm)
{
    scratch_folder folder;
    write_rgba_png(folder.file("wide.png"), 513, 2, std::vector<std::uint32_t>(513 * 2, 0x12345678U));
    program_run run = run_program({"wide.png"}, folder.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderr_text,
              width_limit_message +
                  "quenvar: wide.png: 513 pixels wide, over the 512 limit: wide_.dsm holds no texels\n");
    EXPECT_EQ(read_file_bytes(folder.file("wide_.dsm")), dsm_header("wide_.dsm", "wide_"));
}

// PNG -> DSM -> PNG gives the same texels back for square images, and a
// non-square one as the square whose side comes from the word count.
TEST(program, random_images_round_trip)
{
    std::mt19937 random(20261214);
    struct size {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t side; // of the image that comes back
    };
    for (size s : {size{1, 1, 1}, size{3, 3, 3}, size{17, 17, 17}, size{64, 64, 64}, size{255, 255, 255},
                   size{512, 512, 512}, size{64, 32, 45}}) {
        std::vector<std::uint32_t> texels(s.width * s.height);
        for (std::uint32_t &word : texels) {
            word = static_cast<std::uint32_t>(random());
        }
        scratch_folder folder;
        write_rgba_png(folder.file("r.png"), s.width, s.height, texels);
        ASSERT_EQ(run_program({"r.png"}, folder.path()).status, 0);
        ASSERT_EQ(run_program({"r_.dsm"}, folder.path()).status, 0);
        decoded_png back;
        ASSERT_TRUE(decode_png(folder.file("r_.png"), back));
        EXPECT_EQ(back.width, s.side);
        EXPECT_EQ(back.height, s.side);
        texels.resize(static_cast<std::size_t>(s.side) * s.side);
        EXPECT_EQ(back.pixels, as_bytes(texels)) << s.width << "x" << s.height;
    }
}

} // namespace
