// The DSM and CSV readers: placement of words, sizes, line pieces, the store's
// bounds, and files that cannot be opened or read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "store/texel_store.h"
#include "support/test_support.h"
#include "text/csv_reader.h"
#include "text/dsm_reader.h"
#include "text/dsm_writer.h"
#include "text/field_lines.h"
#include "text/line_reader.h"

using namespace std::string_literals;

namespace {

// Every word starts as this, so words that no line reaches can be told apart.
constexpr std::uint32_t untouched = 0xeeeeeeee;
constexpr std::int32_t byte_count_before = 1234;

struct word_at {
    std::uint32_t index;
    std::uint32_t word;
};

struct reader_case {
    const char *name;
    std::string text;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<word_at> words;
};

void PrintTo(const reader_case &c, std::ostream *out)
{
    *out << c.name;
}

void prepare_store()
{
    reset_texel_store();
    std::fill(std::begin(texel_store), std::end(texel_store), untouched);
    texel_byte_count = byte_count_before;
}

// One scratch folder for the whole program, removed when it exits.
const scratch_folder &scratch()
{
    static const scratch_folder folder;
    return folder;
}

std::string scratch_file(const std::string &name, const std::string &bytes)
{
    std::string path = scratch().file(name);
    write_file_bytes(path, bytes);
    return path;
}

std::string repeat(const std::string &text, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

void expect_read_result(int (*reader)(const char *), const reader_case &c)
{
    prepare_store();
    std::string path = scratch_file("case.txt", c.text);
    ASSERT_EQ(reader(path.c_str()), 0);
    EXPECT_EQ(image_width, c.width);
    EXPECT_EQ(image_height, c.height);
    EXPECT_EQ(texel_byte_count, byte_count_before);
    for (const word_at &w : c.words) {
        EXPECT_EQ(texel_store[w.index], w.word) << std::hex << "word " << w.index;
    }
}

std::string case_name(const testing::TestParamInfo<reader_case> &param_info)
{
    return param_info.param.name;
}

// ---- CSV ----

const reader_case csv_cases[] = {
    {"two_rows_of_three", "1,2,3\n4,5,6\n", 3, 2, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, untouched}}},
    {"last_line_without_lf", "1,2,3\n4,5,6", 3, 2, {{0, 1}, {5, 6}, {6, untouched}}},
    {"red_then_green", "ff0000ff,ff00ff00\n", 2, 1, {{0, 0xff0000ff}, {1, 0xff00ff00}}},
    {"prefixes", "0xff0000ff,0XFF00FF00\n", 2, 1, {{0, 0xff0000ff}, {1, 0xff00ff00}}},
    {"digits_are_hex", "10\n", 1, 1, {{0, 0x10}}},
    {"empty_file_keeps_width", "", 32, 0, {{0, untouched}}},
    {"cr_lf", "1,2,3\r\n4,5,6\r\n", 3, 2, {{0, 1}, {2, 3}, {3, 4}, {5, 6}}},
    {"spaces", "1, 2 ,3\n", 3, 1, {{0, 1}, {1, 2}, {2, 3}}},
    {"trailing_comma", "1,2,\n", 3, 1, {{0, 1}, {1, 2}, {2, 2}}},
    {"ragged_rows", "1,2,3,4\n5,6\n", 2, 2, {{0, 1}, {1, 2}, {2, 5}, {3, 6}, {4, untouched}}},
    {"empty_line_in_the_middle",
     "1,2,3\n4,5,6\n\n7,8,9\n",
     3,
     4,
     {{2, 6}, {6, untouched}, {7, untouched}, {8, untouched}, {9, 7}, {11, 9}}},
    {"empty_line_at_the_end", "1,2,3\n4,5,6\n\n", 1, 3, {{0, 1}, {2, 6}, {5, 6}}},
    {"no_number_before_any_is_zero", "x,\"1\",-,0x,5\n", 5, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 5}}},
    {"no_number_repeats_earlier_line", "5\n\"1\",2\n", 2, 2, {{0, 5}, {2, 5}, {3, 2}}},
    {"long_and_negative",
     "123456789abc,-1,+a,-ff\n",
     4,
     1,
     {{0, 0x56789abc}, {1, 0xffffffff}, {2, 0xa}, {3, 0xffffff01}}},
    {"nul_ends_the_line", "1,2\0,3\n4\n"s, 1, 2, {{0, 1}, {1, 4}, {2, untouched}}},
    {"line_of_exactly_16383", "f" + std::string(16381, ' ') + "\n7\n", 1, 2, {{0, 0xf}, {1, 7}, {2, untouched}}},
    {"line_of_16384_is_two_rows", "f" + std::string(16382, ' ') + "\n7\n", 1, 3, {{0, 0xf}, {1, 0xf}, {2, 7}}},
    {"number_straddling_the_cut",
     repeat("1,", 8191) + "23\n",
     1,
     2,
     {{0, 1}, {1, 3}, {2, 1}, {8190, 1}, {8191, 2}, {8192, untouched}}},
};

class csv_reader : public testing::TestWithParam<reader_case> {};

TEST_P(csv_reader, places_each_line_with_its_own_field_count)
{
    expect_read_result(read_csv_file, GetParam());
}

INSTANTIATE_TEST_SUITE_P(table, csv_reader, testing::ValuesIn(csv_cases), case_name);

// ---- DSM ----

const reader_case dsm_cases[] = {
    {"empty_file", "", 0, 0, {{0, untouched}}},
    {"header_alone", "/* header */\n.data\n.align 4\nMy_texture_x:\n", 0, 0, {{0, untouched}}},
    {"two_words_reversed", "iyx 0x00000002, 0x00000001\n", 1, 1, {{0, 1}, {1, 2}, {2, untouched}}},
    {"three_words_reversed", "iyx 1, 2, 3\n", 1, 1, {{0, 3}, {1, 2}, {2, 1}}},
    {"one_word", "iyx 5\n", 1, 1, {{0, 5}, {1, untouched}}},
    {"two_lines_make_side_2", "iyx 2, 1\niyx 4, 3\n", 2, 2, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
    {"tab_after_iyx", "iyx\t0x00000002, 0x00000001\n", 1, 1, {{0, 1}, {1, 2}}},
    {"no_space_after_iyx", "iyx 7, 9\niyx0x00000002, 0x00000001\n", 2, 2, {{0, 9}, {1, 7}, {2, 1}, {3, 9}}},
    {"cr_lf", "iyx 0x00000002, 0x00000001\r\n", 1, 1, {{0, 1}, {1, 2}}},
    {"last_line_without_lf", "iyx 0x00000002, 0x00000001", 1, 1, {{0, 1}, {1, 2}}},
    {"trailing_comma", "iyx 1, 2,\n", 1, 1, {{0, 2}, {1, 2}, {2, 1}}},
    {"capitals_and_leading_space_skipped", "IYX 1, 2\n iyx 3, 4\nxiyx 5\n", 0, 0, {{0, untouched}}},
    {"ragged_lines", "iyx 1, 2, 3\niyx 4\n", 1, 1, {{0, 3}, {1, 4}, {2, 1}}},
    {"iyx_and_lf_only", "iyx\n", 1, 1, {{0, 0}, {1, untouched}}},
    {"iyx_alone_at_the_end_is_skipped", "iyx 1, 2\niyx 3\niyx", 1, 1, {{0, 2}, {1, 3}, {2, untouched}}},
    {"nul_ends_the_line", "iyx 1,\0 2\niyx\0 5\n"s, 1, 1, {{0, 1}, {1, 1}, {2, untouched}}},
    {"long_line_rest_skipped", "iyx " + std::string(16376, ' ') + "abcdef\n", 1, 1, {{0, 0xabc}, {1, untouched}}},
    {"long_line_rest_is_data_line", "iyx " + std::string(16376, ' ') + "abciyx 5\n", 1, 1, {{0, 0xabc}, {1, 5}}},
};

class dsm_reader : public testing::TestWithParam<reader_case> {};

TEST_P(dsm_reader, restores_words_and_squares_the_image)
{
    expect_read_result(read_dsm_file, GetParam());
}

INSTANTIATE_TEST_SUITE_P(table, dsm_reader, testing::ValuesIn(dsm_cases), case_name);

// ---- Slips in hand-written files ----

// What the reading noted of the lines that are not rows of texel words: how
// many, the first by its line number, its field count, its first field that
// is no texel word (the count when it only has another count of fields than
// the first row) and that field's text.
struct slip_case {
    const char *name;
    int (*reader)(const char *);
    std::string text;
    std::uint64_t lines;
    std::uint64_t first_line;
    std::uint64_t count;
    std::uint64_t loose_field;
    std::string loose_text;
};

void PrintTo(const slip_case &c, std::ostream *out)
{
    *out << c.name;
}

// Two pieces of line 1 (8192 fields, then 1) and line 2, the third piece.
const std::string two_piece_line = repeat("1,", 8191) + "23\n";

const slip_case slip_cases[] = {
    {"csv_clean", read_csv_file, "1,2\n0x3, 0X4 \r\n", 0, 0, 0, 0, ""},
    {"csv_semicolon_row", read_csv_file, "ff0000ff,ff00ff00\nff000080;ff008000\nff204060,ff604020\n", 1, 2, 1, 0,
     "ff000080;ff008000"},
    {"csv_row_short_of_a_field", read_csv_file, "1,2,3\n4,5\n6,7,8\n", 1, 2, 2, 2, ""},
    {"csv_trailing_comma", read_csv_file, "1,2,\n", 1, 1, 3, 2, ""},
    {"csv_empty_line_at_the_end", read_csv_file, "1,2\n3,4\n\n", 1, 3, 1, 0, ""},
    {"csv_sign_and_over_32_bits", read_csv_file, "1,-1\n2,123456789\n", 2, 1, 2, 1, "-1"},
    {"csv_leading_zeros_and_0x_alone", read_csv_file, "0x0ffffffff,000000001\n0x,1\n", 1, 2, 2, 0, "0x"},
    {"csv_every_line_counted", read_csv_file, "1;2\n3;4\n5,6\n", 3, 1, 1, 0, "1;2"},
    {"csv_long_line_counts_once", read_csv_file, two_piece_line + "1\n" + two_piece_line, 3, 1, 1, 1, ""},
    {"dsm_writer_lines_clean", read_dsm_file, "/* h */\n.data\niyx 0x00000002, 0x00000001 \n", 0, 0, 0, 0, ""},
    {"dsm_comma_left_out", read_dsm_file, "/* h */\n.data\niyx 0x1, 0x2 \niyx 0xffff0000 0xffffffff \n", 1, 4, 1, 0,
     "0xffff0000 0xffffffff"},
    {"dsm_one_word_lines_clean", read_dsm_file, "iyx 1\niyx 2\n", 0, 0, 0, 0, ""},
    {"dsm_no_space_after_iyx", read_dsm_file, "iyx0x00000002, 0x00000001\n", 1, 1, 2, 0, "x00000002"},
    {"dsm_line_short_of_a_word", read_dsm_file, "iyx 1, 2\n.data\niyx 3\n", 1, 3, 1, 1, ""},
    {"dsm_field_cut_at_40_bytes", read_dsm_file, "iyx 1, " + std::string(50, 'g') + "\n", 1, 1, 2, 1,
     std::string(40, 'g')},
};

class text_slips : public testing::TestWithParam<slip_case> {};

// The image is read as always; the slips are noted beside it.
TEST_P(text_slips, first_slip_and_count_noted)
{
    const slip_case &c = GetParam();
    prepare_store();
    std::string path = scratch_file("case.txt", c.text);
    ASSERT_EQ(c.reader(path.c_str()), 0);
    const field_line_slips &slips = last_field_line_slips();
    EXPECT_EQ(slips.lines, c.lines);
    if (c.lines != 0) {
        EXPECT_EQ(slips.first_line, c.first_line);
        EXPECT_EQ(slips.count, c.count);
        EXPECT_EQ(slips.loose_field, c.loose_field);
        EXPECT_EQ(std::string(slips.loose_text), c.loose_text);
        EXPECT_EQ(slips.loose_text_cut, c.loose_text.size() == 40);
    }
}

INSTANTIATE_TEST_SUITE_P(table, text_slips, testing::ValuesIn(slip_cases),
                         [](const testing::TestParamInfo<slip_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(dsm_reader, side_is_the_exact_integer_square_root)
{
    const std::uint32_t roots[][2] = {
        {0, 0},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 2},
        {2048, 45},
        {0xfffe0000, 65534},
        {0xfffe0001, 65535},
        {0xffffffff, 65535},
    };
    for (const auto &r : roots) {
        EXPECT_EQ(integer_square_root(r[0]), r[1]) << r[0];
    }
    for (std::uint32_t s = 1; s < 65536; ++s) {
        ASSERT_EQ(integer_square_root(s * s), s);
        ASSERT_EQ(integer_square_root(s * s - 1), s - 1);
    }
}

struct round_trip_case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t side;
};

void PrintTo(const round_trip_case &c, std::ostream *out)
{
    *out << c.width << "x" << c.height;
}

class dsm_round_trip : public testing::TestWithParam<round_trip_case> {};

TEST_P(dsm_round_trip, writer_output_comes_back)
{
    const round_trip_case &c = GetParam();
    std::uint32_t texels = c.width * c.height;
    std::uint32_t words_written = (texels + 1) / 2 * 2;
    reset_texel_store();
    for (std::uint32_t k = 0; k < words_written; ++k) {
        texel_store[k] = (k + 1) * 0x9e3779b1u;
    }
    texel_byte_count = static_cast<std::int32_t>(texels * 4);
    std::vector<std::uint32_t> written(texel_store, texel_store + words_written);
    std::string path = scratch().file("round_trip.dsm");
    ASSERT_EQ(write_dsm_file(path.c_str()), 0);

    reset_texel_store();
    ASSERT_EQ(read_dsm_file(path.c_str()), 0);
    EXPECT_EQ(image_width, c.side);
    EXPECT_EQ(image_height, c.side);
    EXPECT_EQ(std::vector<std::uint32_t>(texel_store, texel_store + words_written), written);
    EXPECT_EQ(texel_store[words_written], 0u);
}

INSTANTIATE_TEST_SUITE_P(images, dsm_round_trip,
                         testing::Values(round_trip_case{4, 4, 4}, round_trip_case{3, 3, 3},
                                         round_trip_case{64, 32, 45}),
                         [](const testing::TestParamInfo<round_trip_case> &param_info) {
                             return "size_" + std::to_string(param_info.param.width) + "x" +
                                    std::to_string(param_info.param.height);
                         });

// ---- Files that cannot be opened or read ----

struct reader_entry {
    const char *name;
    int (*read)(const char *);
};

const reader_entry readers[] = {{"csv", read_csv_file}, {"dsm", read_dsm_file}};

TEST(text_readers, file_that_cannot_be_opened_leaves_the_store_alone)
{
    for (const reader_entry &r : readers) {
        prepare_store();
        image_width = 7;
        image_height = 9;
        std::string path = scratch().file("no such folder/input." + std::string(r.name));
        EXPECT_EQ(r.read(path.c_str()), -1) << r.name;
        EXPECT_EQ(image_width, 7u) << r.name;
        EXPECT_EQ(image_height, 9u) << r.name;
        EXPECT_TRUE(std::all_of(std::begin(texel_store), std::end(texel_store), [](std::uint32_t w) {
            return w == untouched;
        })) << r.name;
    }
}

// The readers open their input as text, and the Windows build keeps what
// that means there: the C library turns CR LF into LF and ends the file at a
// Ctrl+Z byte (0x1A). On Linux both are ordinary bytes: CR is white space
// before a number, and a field that starts with Ctrl+Z holds no number.
// Plain LF and CR LF files read the same on both (the CrLf cases above).
TEST(text_readers, text_mode_is_the_platform_s)
{
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
#endif
    const std::string after_ctrl_z = "1,2\r\n3,4\r\n\x1a"
                                     "5,6\r\n";
    reader_case csv_ctrl_z = windows
                                 ? reader_case{"", after_ctrl_z, 2, 2, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, untouched}}}
                                 : reader_case{"", after_ctrl_z, 2, 3, {{0, 1}, {3, 4}, {4, 4}, {5, 6}}};
    expect_read_result(read_csv_file, csv_ctrl_z);

    // Side 1 from two words on Windows; side 2 from six words on Linux.
    const std::string dsm_ctrl_z = "iyx 1, 2\n\x1a\niyx 3, 4\niyx 5, 6\n";
    expect_read_result(read_dsm_file, windows ? reader_case{"", dsm_ctrl_z, 1, 1, {{0, 2}, {1, 1}, {2, untouched}}}
                                              : reader_case{"", dsm_ctrl_z, 2, 2, {{0, 2}, {1, 1}, {5, 5}}});

    // A line of 16,382 characters and CR LF: one piece on Windows, where the
    // CR is gone; on Linux the CR fills the piece and the LF is a row of its
    // own, repeating the last value.
    const std::string long_line = std::string(16381, ' ') + "7\r\n";
    expect_read_result(read_csv_file, windows ? reader_case{"", long_line, 1, 1, {{0, 7}, {1, untouched}}}
                                              : reader_case{"", long_line, 1, 2, {{0, 7}, {1, 7}}});
}

// On Linux a folder opens for reading but every read of it fails: a file
// that cannot be read to its end is not taken for a shorter one. On Windows
// a folder does not open at all. Either way the reader fails.
TEST(text_readers, read_error_fails_the_reading)
{
    std::string folder = scratch().file("a folder");
    std::filesystem::create_directory(folder);

    prepare_store();
    EXPECT_EQ(read_csv_file(folder.c_str()), -1);
    EXPECT_EQ(texel_store[0], untouched);

    prepare_store();
    EXPECT_EQ(read_dsm_file(folder.c_str()), -1);
    EXPECT_EQ(texel_store[0], untouched);
}

// ---- The store's bounds: words past its end are dropped, counting goes on ----

std::string hex_line(const char *start, const std::vector<std::uint32_t> &words)
{
    std::string line = start;
    char number[16];
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::snprintf(number, sizeof number, i == 0 ? "%x" : ",%x", words[i]);
        line += number;
    }
    return line + "\n";
}

bool store_holds_its_own_indices()
{
    for (std::uint32_t k = 0; k < texel_store_words; ++k) {
        if (texel_store[k] != k) {
            return false;
        }
    }
    return true;
}

TEST(text_readers, csv_rows_past_the_store_are_dropped)
{
    std::string table;
    for (std::uint32_t r = 0; r < 600; ++r) {
        std::vector<std::uint32_t> row(512);
        for (std::uint32_t i = 0; i < 512; ++i) {
            row[i] = r * 512 + i;
        }
        table += hex_line("", row);
    }
    prepare_store();
    ASSERT_EQ(read_csv_file(scratch_file("big.csv", table).c_str()), 0);
    EXPECT_EQ(image_width, 512u);
    EXPECT_EQ(image_height, 600u);
    EXPECT_TRUE(store_holds_its_own_indices());

    // The last row that fits only in part: its first word at the last index.
    prepare_store();
    ASSERT_EQ(read_csv_file(scratch_file("edge.csv", repeat("1,2,3\n", 87382)).c_str()), 0);
    EXPECT_EQ(image_width, 3u);
    EXPECT_EQ(image_height, 87382u);
    EXPECT_EQ(texel_store[texel_store_words - 2], 3u);
    EXPECT_EQ(texel_store[texel_store_words - 1], 1u);
}

TEST(text_readers, dsm_words_past_the_store_are_dropped)
{
    std::string source;
    for (std::uint32_t r = 0; r < 600; ++r) {
        std::vector<std::uint32_t> line(512);
        for (std::uint32_t i = 0; i < 512; ++i) {
            line[i] = (r + 1) * 512 - 1 - i;
        }
        source += hex_line("iyx ", line);
    }
    prepare_store();
    ASSERT_EQ(read_dsm_file(scratch_file("big.dsm", source).c_str()), 0);
    EXPECT_EQ(image_width, 554u); // n = 512 * 600 = 307,200
    EXPECT_EQ(image_height, 554u);
    EXPECT_TRUE(store_holds_its_own_indices());

    // The last data line fits only in part: its last field at the last index.
    prepare_store();
    ASSERT_EQ(read_dsm_file(scratch_file("edge.dsm", repeat("iyx 1, 2, 3\n", 87382)).c_str()), 0);
    EXPECT_EQ(image_width, 512u); // n = 3 * 87,382 = 262,146
    EXPECT_EQ(texel_store[texel_store_words - 2], 1u);
    EXPECT_EQ(texel_store[texel_store_words - 1], 3u);
}

// ---- Line pieces ----

std::vector<std::string> pieces_by_fgets(const std::string &path)
{
    std::vector<std::string> pieces;
    std::FILE *file = std::fopen(path.c_str(), "r");
    static char buffer[16384];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        pieces.emplace_back(buffer);
    }
    std::fclose(file);
    return pieces;
}

std::vector<std::string> pieces_by_line_reader(const std::string &path)
{
    std::vector<std::string> pieces;
    std::FILE *file = std::fopen(path.c_str(), "r");
    static line_reader reader;
    start_line_reader(&reader, file);
    const char *begin = nullptr;
    const char *end = nullptr;
    while (next_line_piece(&reader, &begin, &end)) {
        pieces.emplace_back(begin, end);
    }
    std::fclose(file);
    return pieces;
}

// Lines of every length class (short, about one piece, several pieces), made
// of bytes that matter to the readers and of any byte at all, NUL included.
std::string random_text(std::mt19937 &random)
{
    static const char common[] = "iyx iyx 0x1,2,ff,\r\t\"-+";
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof common - 2);
    std::string text;
    int lines = 1 + percent(random) % 40;
    for (int l = 0; l < lines; ++l) {
        int kind = percent(random);
        std::size_t length = kind < 60   ? static_cast<std::size_t>(percent(random) % 40)
                             : kind < 85 ? line_piece_limit - 3 + static_cast<std::size_t>(percent(random) % 7)
                                         : static_cast<std::size_t>(percent(random)) * 500;
        for (std::size_t i = 0; i < length; ++i) {
            text += percent(random) < 90 ? common[pick(random)] : static_cast<char>(any_byte(random));
        }
        if (l + 1 < lines || percent(random) < 50) {
            text += '\n';
        }
    }
    return text;
}

TEST(text_readers, line_pieces_match_fgets_and_garbage_is_harmless)
{
    std::mt19937 random(42);
    for (int round = 0; round < 40; ++round) {
        std::string path = scratch_file("random.txt", random_text(random));
        ASSERT_EQ(pieces_by_line_reader(path), pieces_by_fgets(path)) << "round " << round;

        prepare_store();
        EXPECT_EQ(read_csv_file(path.c_str()), 0);
        prepare_store();
        EXPECT_EQ(read_dsm_file(path.c_str()), 0);
        EXPECT_EQ(image_width, image_height);
    }
}

} // namespace
