// The DSM writer's exact bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "store/failure_reason.h"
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
    ::testing::Values(
        data_case{"empty", 0, ""}, data_case{"negative", -8, ""},
        data_case{"two_pairs", 16, "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \n"},
        // An odd count still ends on a whole pair, the second word as stored.
        data_case{"odd_words", 12, "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \n"},
        data_case{"odd_bytes", 9, "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \n"},
        // A 3 x 3 image: five lines, the fifth carrying word 9, beyond the
        // image, as stored, then word 8.
        data_case{"three_by_three", 36,
                  "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \niyx 0x00000015, 0x00000014 \n"
                  "iyx 0x00000017, 0x00000016 \niyx 0x00000019, 0x00000018 \n"},
        data_case{"lower_case_hex", 48,
                  "iyx 0x00000011, 0x00000010 \niyx 0x00000013, 0x00000012 \niyx 0x00000015, 0x00000014 \n"
                  "iyx 0x00000017, 0x00000016 \niyx 0x00000019, 0x00000018 \niyx 0xdeadbeef, 0x0000001a \n"}),
    [](const ::testing::TestParamInfo<data_case> &param_info) { return std::string(param_info.param.name); });

// The label is the path before its first ".", wherever it stands, and the
// path and label go into the header as they are whatever else they hold.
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
    std::vector<label_case> cases = {
        {"wood_.dsm", "wood_"}, {"my.work/wood_.dsm", "my"}, {"plain/nodot", "plain/nodot"},    {"_.dsm", "_"},
        {".dsm", ""},           {"my tex_.dsm", "my tex_"},  {"semi;colon_.dsm", "semi;colon_"}};
#ifndef _WIN32
    // Names that are bytes: no control byte, so nothing is changed, not even
    // a lone 0x9b or a comment's end.
    cases.push_back({"\xe8\xa1\xa8_.dsm", "\xe8\xa1\xa8_"});
    cases.push_back({"\x9b"
                     "c1_.dsm",
                     "\x9b"
                     "c1_"});
    cases.push_back({"\xc2\x85nel_.dsm", "\xc2\x85nel_"});
    ASSERT_TRUE(std::filesystem::create_directory("end*"));
    cases.push_back({"end*/comment_.dsm", "end*/comment_"});
#endif
    for (label_case c : cases) {
        EXPECT_EQ(written(c.path), dsm_header(c.path, c.label)) << c.path;
    }
}

// A control byte in the path would end header line 3 or the label lines
// early, or hide in them: such a path is refused before anything is opened,
// and an earlier file of that name is kept.
TEST(dsm_writer, path_with_control_byte_is_refused)
{
    reset_texel_store();
    texel_byte_count = 8;
    scratch_folder folder;
    folder.enter();
    const std::vector<std::string> paths = {"a\niyx 0xdeadbeef, 0x00000000\nb_.dsm",
                                            "tab\t_.dsm",
                                            "cr\r_.dsm",
                                            "esc\x1b[31m_.dsm",
                                            "del\x7f_.dsm",
                                            "\x01_.dsm",
                                            "\x1f_.dsm"};
#ifndef _WIN32
    for (const std::string &path : paths) {
        write_file_bytes(path, "earlier " + path);
    }
#endif
    std::map<std::string, std::string> before = folder_snapshot(folder.path());
    for (const std::string &path : paths) {
        clear_failure_reason();
        EXPECT_EQ(write_dsm_file(path.c_str()), -1) << path;
        EXPECT_NE(std::string(failure_reason()).find("control character"), std::string::npos) << failure_reason();
    }
    EXPECT_EQ(folder_snapshot(folder.path()), before);
    // A folder name counts as much as the file's own.
    EXPECT_EQ(write_dsm_file("sub\n/x_.dsm"), -1);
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

#ifndef _WIN32
// A file-size limit for this process, so that a write fails part way; put
// back when the object goes.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lower = saved;
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
        saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, saved_handler);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;

private:
    rlimit saved{};
    void (*saved_handler)(int) = SIG_DFL;
};
#endif

TEST(dsm_writer, replaces_existing_file_and_leaves_it_on_failure)
{
    reset_texel_store();
    texel_byte_count = 8;
    scratch_folder folder;
    folder.enter();
    const std::string earlier(5000, 'z');
    write_file_bytes("old_.dsm", earlier);
#ifndef _WIN32
    {
        // The new text (about 300 bytes) cannot be written whole: the earlier
        // file stays as it was, and nothing else is left in the folder.
        file_size_limit limit(100);
        EXPECT_EQ(write_dsm_file("old_.dsm"), -1);
    }
    EXPECT_EQ(folder_snapshot(folder.path()), (std::map<std::string, std::string>{{"old_.dsm", earlier}}));
#endif
    EXPECT_EQ(written("old_.dsm"), dsm_header("old_.dsm", "old_") + "iyx 0x00000000, 0x00000000 \n");

    EXPECT_EQ(write_dsm_file("missing/x_.dsm"), -1);
    ASSERT_TRUE(std::filesystem::create_directory("in_the_way_.dsm"));
    EXPECT_EQ(write_dsm_file("in_the_way_.dsm"), -1);
    // The folder in the way is left as it was, empty.
    EXPECT_EQ(folder_snapshot("in_the_way_.dsm").size(), 0U);
    EXPECT_EQ(read_file_bytes("old_.dsm"), dsm_header("old_.dsm", "old_") + "iyx 0x00000000, 0x00000000 \n");
}

} // namespace
