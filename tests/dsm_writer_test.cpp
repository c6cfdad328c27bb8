// The DSM writer's exact bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/texel_store.h"
#include "support/test_support.h"
#include "text/dsm_writer.h"

namespace {

std::string written(const std::string &path)
{
    EXPECT_EQ(write_dsm_file(path.c_str()), 0);
    return read_file_bytes(path);
}

struct data_case {
    const char *name;
    std::int32_t byte_count;
    std::string lines;
};

void PrintTo(const data_case &c, std::ostream *out)
{
    *out << c.name;
}

// Store words 0..11 hold 0x10 + index; the rest are 0.
class dsm_data_lines : public ::testing::TestWithParam<data_case> {};

TEST_P(dsm_data_lines, pair_words_later_first)
{
    reset_texel_store();
    for (std::uint32_t i = 0; i < 12; ++i) {
        texel_store[i] = 0x10 + i;
    }
    texel_store[11] = 0xDEADBEEFU;
    texel_byte_count = GetParam().byte_count;
    scratch_folder folder;
    folder.enter();
    EXPECT_EQ(written("wood_.dsm"), dsm_header("wood_.dsm", "wood_") + GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    table, dsm_data_lines,
    ::testing::Values(data_case{"empty", 0, ""}, data_case{"negative", -8, ""},
                      data_case{"two_pairs", 16, "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \n"},
                      // An odd count still ends on a whole pair, the second word as stored.
                      data_case{"odd_words", 12, "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \n"},
                      data_case{"odd_bytes", 9, "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \n"},
                      data_case{
                          "lower_case_hex", 48,
                          "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \niyx 0x00000015, 0x00000014 \n"
                          "iyx 0x00000017, 0x00000016 \niyx 0x00000019, 0x00000018 \niyx 0xdeadbeef, 0x0000001a \n"}),
    [](const ::testing::TestParamInfo<data_case> &param_info) { return std::string(param_info.param.name); });

TEST(dsm_writer, three_by_three_has_five_lines)
{
    reset_texel_store();
    for (std::uint32_t i = 0; i < 9; ++i) {
        texel_store[i] = i + 1;
    }
    texel_store[9] = 0xabcdef01U; // beyond the image, written as stored
    texel_byte_count = 36;
    scratch_folder folder;
    folder.enter();
    std::string text = written("t_.dsm");
    EXPECT_EQ(text.substr(dsm_header("t_.dsm", "t_").size()),
              "iyx 0x00000002, 0x00000001 \niyx 0x00000004, 0x00000003 \niyx 0x00000006, 0x00000005 \n"
              "iyx 0x00000008, 0x00000007 \niyx 0xabcdef01, 0x00000009 \n");
}

// The label is the path before its first ".", wherever it stands.
TEST(dsm_writer, label_is_path_before_first_dot)
{
    reset_texel_store();
    scratch_folder folder;
    folder.enter();
    ASSERT_TRUE(std::filesystem::create_directory("my.work"));
    ASSERT_TRUE(std::filesystem::create_directory("plain"));
    struct label_case {
        const char *path;
        const char *label;
    };
    for (label_case c : {label_case{"wood_.dsm", "wood_"}, label_case{"my.work/wood_.dsm", "my"},
                         label_case{"plain/nodot", "plain/nodot"}, label_case{"_.dsm", "_"}, label_case{".dsm", ""}}) {
        EXPECT_EQ(written(c.path), dsm_header(c.path, c.label)) << c.path;
    }
}

TEST(dsm_writer, full_store_ends_with_last_pair)
{
    reset_texel_store();
    texel_store[texel_store_words - 2] = 0x01020304U;
    texel_store[texel_store_words - 1] = 0xa0b0c0d0U;
    texel_byte_count = static_cast<std::int32_t>(texel_store_bytes);
    scratch_folder folder;
    folder.enter();
    std::string text = written("big_.dsm");
    EXPECT_EQ(text.size(), dsm_header("big_.dsm", "big_").size() + 131072 * 28);
    EXPECT_EQ(text.substr(text.size() - 28), "iyx 0xa0b0c0d0, 0x01020304 \n");
}

TEST(dsm_writer, replaces_existing_file_and_leaves_it_on_failure)
{
    reset_texel_store();
    texel_byte_count = 8;
    scratch_folder folder;
    folder.enter();
    write_file_bytes("old_.dsm", std::string(5000, 'z'));
    EXPECT_EQ(written("old_.dsm"), dsm_header("old_.dsm", "old_") + "iyx 0x00000000, 0x00000000 \n");

    EXPECT_EQ(write_dsm_file("missing/x_.dsm"), -1);
    ASSERT_TRUE(std::filesystem::create_directory("in_the_way_.dsm"));
    EXPECT_EQ(write_dsm_file("in_the_way_.dsm"), -1);
}

} // namespace
