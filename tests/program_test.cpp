// Whole runs of the program, headless: exit status, what it says on standard
// error, and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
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
    std::string dir = make_scratch_dir();
    write_file_bytes(dir + "/f3x3.png", fixture("f3x3.png"));
    program_run run = run_program({"f3x3.png"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_EQ(read_file_bytes(dir + "/f3x3_.dsm"), fixture("f3x3_.dsm"));
}

// The dsm and csv routes both give the same 3 x 3 RGBA PNG back.
TEST(program, dsm_and_csv_become_png)
{
    std::string dir = make_scratch_dir();
    write_file_bytes(dir + "/f3x3_.dsm", fixture("f3x3_.dsm"));
    write_file_bytes(dir + "/f3x3.csv", fixture("f3x3.csv"));
    for (const std::string &input : {std::string("f3x3_.dsm"), std::string("f3x3.csv")}) {
        program_run run = run_program({input}, dir);
        EXPECT_EQ(run.status, 0) << input;
        EXPECT_EQ(run.stderr_text, "") << input;
        std::string output = dir + "/" + input.substr(0, input.find('.')) + ".png";
        decoded_png png;
        ASSERT_TRUE(decode_png(output, png)) << output;
        EXPECT_EQ(png.width, 3U);
        EXPECT_EQ(png.height, 3U);
        EXPECT_EQ(png.color_type, 6);
        EXPECT_EQ(png.pixels, as_bytes(f3x3)) << input;
    }
}

struct message_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
};

void PrintTo(const message_case &c, std::ostream *out)
{
    *out << c.name;
}

class program_messages : public ::testing::TestWithParam<message_case> {};

// Runs that end with a message: status 255 and nothing written.
TEST_P(program_messages, end_with_message_and_no_output)
{
    const message_case &c = GetParam();
    std::string dir = make_scratch_dir();
    write_file_bytes(dir + "/f3x3.png", fixture("f3x3.png"));
    write_file_bytes(dir + "/empty.csv", "");
    write_file_bytes(dir + "/header_only.dsm", "/* no data lines */\n.data\n");
    write_file_bytes(dir + "/not_png.png", "plain text, not a PNG\n");
    write_file_bytes(dir + "/cut.png", fixture("f3x3.png").substr(0, 50));
    ASSERT_EQ(mkdir((dir + "/blocked.csv").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/in_the_way_.dsm").c_str(), 0755), 0);
    write_file_bytes(dir + "/in_the_way.png", fixture("f3x3.png"));

    program_run run = run_program(c.args, dir);

    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.stderr_text.find(c.message), std::string::npos) << run.stderr_text;
    for (const char *output : {"f3x3_.dsm", "empty.png", "header_only.png", "not_png_.dsm", "cut_.dsm", "png",
                               "blocked.png", "missing_.dsm"}) {
        EXPECT_FALSE(file_exists(dir + "/" + output)) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, program_messages,
    ::testing::Values(message_case{"no_argument", {}, 255, usage_message},
                      message_case{"blank_argument", {"   "}, 255, usage_message},
                      message_case{"second_word", {"f3x3.png", "extra"}, 255, usage_message},
                      message_case{"trailing_blank", {"f3x3.png "}, 255, usage_message},
                      message_case{"unknown_extension", {"f3x3.bmp"}, 255, usage_message},
                      message_case{"missing_file", {"missing.png"}, 255, file_error_message},
                      message_case{"input_is_a_folder", {"blocked.csv"}, 255, file_error_message},
                      message_case{"not_a_png", {"not_png.png"}, 255, file_error_message},
                      message_case{"truncated_png", {"cut.png"}, 255, file_error_message},
                      message_case{"empty_csv", {"empty.csv"}, 255, file_error_message},
                      message_case{"dsm_without_data", {"header_only.dsm"}, 255, file_error_message},
                      message_case{"output_blocked_by_folder", {"in_the_way.png"}, 255, file_error_message}),
    [](const ::testing::TestParamInfo<message_case> &param_info) { return std::string(param_info.param.name); });

TEST(program, command_tail_joins_arguments_and_skips_leading_blanks)
{
    std::string dir = make_scratch_dir();
    write_file_bytes(dir + "/my tex.png", fixture("f3x3.png"));
    EXPECT_EQ(run_program({"my", "tex.png"}, dir).status, 0);
    EXPECT_TRUE(file_exists(dir + "/my tex_.dsm"));
    write_file_bytes(dir + "/lead.png", fixture("f3x3.png"));
    EXPECT_EQ(run_program({"  \tlead.png"}, dir).status, 0);
    EXPECT_TRUE(file_exists(dir + "/lead_.dsm"));
}

// A PNG wider than 512 is announced, stores nothing and gives a DSM of the
// header alone.
TEST(program, width_limit_message_then_empty_dsm)
{
    std::string dir = make_scratch_dir();
    write_rgba_png(dir + "/wide.png", 513, 2, std::vector<std::uint32_t>(513 * 2, 0x12345678U));
    program_run run = run_program({"wide.png"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderr_text, width_limit_message);
    std::string dsm = read_file_bytes(dir + "/wide_.dsm");
    EXPECT_EQ(dsm.find("iyx"), std::string::npos);
    std::string last_line = "\nMy_texture_wide_:\n";
    ASSERT_GE(dsm.size(), last_line.size());
    EXPECT_EQ(dsm.substr(dsm.size() - last_line.size()), last_line);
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
        std::string dir = make_scratch_dir();
        write_rgba_png(dir + "/r.png", s.width, s.height, texels);
        ASSERT_EQ(run_program({"r.png"}, dir).status, 0);
        ASSERT_EQ(run_program({"r_.dsm"}, dir).status, 0);
        decoded_png back;
        ASSERT_TRUE(decode_png(dir + "/r_.png", back));
        EXPECT_EQ(back.width, s.side);
        EXPECT_EQ(back.height, s.side);
        texels.resize(static_cast<std::size_t>(s.side) * s.side);
        EXPECT_EQ(back.pixels, as_bytes(texels)) << s.width << "x" << s.height;
    }
}

} // namespace
