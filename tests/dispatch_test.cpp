// Route choice, output paths and messages of the dispatch, over the recording
// backend. Each case runs in a fresh scratch folder holding the input files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "driver/dispatch.h"
#include "driver/messages.h"
#include "driver/texel_store.h"
#include "platform/recording/recording_platform.h"
#include "support/test_support.h"

namespace {

enum class expect { converted, usage, file_error };

struct route_case {
    const char *name;
    std::string tail;
    expect outcome;
    std::string output; // the file the conversion must write
};

std::set<std::string> folder_entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string small_png_bytes(const std::string &dir)
{
    write_rgba_png(dir + "/.small", 2, 2, {0xff0000ffU, 0xff00ff00U, 0xffff0000U, 0x80808080U});
    std::string bytes = read_file_bytes(dir + "/.small");
    unlink((dir + "/.small").c_str());
    return bytes;
}

// Makes one input file whose contents suit the route its name will take.
void make_input(const std::string &dir, const std::string &name, const std::string &kind)
{
    if (kind == "png") {
        write_file_bytes(dir + "/" + name, small_png_bytes(dir));
    } else if (kind == "csv") {
        write_file_bytes(dir + "/" + name, "ff0000ff,ff00ff00\nffff0000,80808080\n");
    } else {
        write_file_bytes(dir + "/" + name, "iyx 0xff00ff00, 0xff0000ff \niyx 0x80808080, 0xffff0000 \n");
    }
}

struct input_file {
    std::string name;
    std::string kind;
};

const std::vector<std::pair<route_case, std::vector<input_file>>> &route_cases()
{
    static const std::vector<std::pair<route_case, std::vector<input_file>>> cases = {
        {{"empty_tail", "", expect::usage, ""}, {}},
        {{"png_route", "tex.png", expect::converted, "tex_.dsm"}, {{"tex.png", "png"}}},
        {{"upper_case_png", "TEX.PNG", expect::converted, "TEX_.dsm"}, {{"TEX.PNG", "png"}}},
        {{"upper_case_csv", "tex.CSV", expect::converted, "tex.png"}, {{"tex.CSV", "csv"}}},
        {{"dsm_route", "tex.dsm", expect::converted, "tex.png"}, {{"tex.dsm", "dsm"}}},
        {{"dsm_from_png_route", "tex_.dsm", expect::converted, "tex_.png"}, {{"tex_.dsm", "dsm"}}},
        {{"mixed_case_dsm", "tex.DsM", expect::converted, "tex.png"}, {{"tex.DsM", "dsm"}}},
        {{"dot_in_directory", "work.old/tex.png", expect::usage, ""}, {}},
        {{"dot_slash", "./tex.png", expect::usage, ""}, {{"tex.png", "png"}}},
        {{"two_extensions", "tex.tar.png", expect::usage, ""}, {{"tex.tar.png", "png"}}},
        {{"ends_in_dot", "tex.", expect::usage, ""}, {}},
        {{"quoted_path", "\"tex.png\"", expect::usage, ""}, {{"tex.png", "png"}}},
        {{"trailing_blank", "tex.png ", expect::usage, ""}, {{"tex.png", "png"}}},
        {{"second_word", "tex.png extra", expect::usage, ""}, {{"tex.png", "png"}}},
        {{"blank_inside_path", "my tex.png", expect::converted, "my tex_.dsm"}, {{"my tex.png", "png"}}},
        {{"no_dot_csv", "csv", expect::converted, "png"}, {{"csv", "csv"}}},
        {{"no_dot_upper_dsm", "DSM", expect::converted, "png"}, {{"DSM", "dsm"}}},
        {{"no_dot_png", "Png", expect::converted, "Png_.dsm"}, {{"Png", "png"}}},
        {{"only_dot_png", ".png", expect::converted, "_.dsm"}, {{".png", "png"}}},
        {{"only_dot_csv", ".csv", expect::converted, ".png"}, {{".csv", "csv"}}},
        {{"non_ascii_not_folded", "tex.\xd0sm", expect::usage, ""}, {}},
        {{"missing_png", "missing.png", expect::file_error, ""}, {}},
        {{"missing_csv", "missing.csv", expect::file_error, ""}, {}},
        {{"missing_dsm", "missing.dsm", expect::file_error, ""}, {}},
        {{"png_not_decodable", "bad.png", expect::file_error, ""}, {{"bad.png", "csv"}}},
    };
    return cases;
}

class dispatch_routes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(dispatch_routes, picks_route_output_and_message)
{
    const auto &[c, inputs] = route_cases()[GetParam()];
    std::string dir = make_scratch_dir();
    for (const input_file &input : inputs) {
        make_input(dir, input.name, input.kind);
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
    reset_texel_store();
    clear_recorded_calls();

    int result = dispatch_conversion(c.tail.c_str());

    switch (c.outcome) {
    case expect::converted:
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(recorded_calls.empty());
        EXPECT_TRUE(file_exists(c.output)) << c.output;
        break;
    case expect::usage:
        EXPECT_EQ(result, -1);
        ASSERT_EQ(recorded_calls.size(), 1U);
        EXPECT_EQ(recorded_calls[0].name, "MessageBoxA");
        EXPECT_EQ(recorded_calls[0].texts, (std::vector<std::string>{usage_text, usage_caption}));
        EXPECT_EQ(recorded_calls[0].values, (std::vector<std::intptr_t>{0, MB_OK}));
        break;
    case expect::file_error:
        EXPECT_EQ(result, -1);
        ASSERT_EQ(recorded_calls.size(), 1U);
        EXPECT_EQ(recorded_calls[0].texts, (std::vector<std::string>{file_error_text, file_error_text}));
        EXPECT_EQ(recorded_calls[0].values, (std::vector<std::intptr_t>{0, MB_OK}));
        break;
    }
    if (c.outcome != expect::converted) {
        // Nothing was written: the folder holds the inputs alone.
        std::set<std::string> names;
        for (const input_file &input : inputs) {
            names.insert(input.name);
        }
        EXPECT_EQ(folder_entries(dir), names);
    }
}

INSTANTIATE_TEST_SUITE_P(table, dispatch_routes, ::testing::Range<std::size_t>(0, route_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &param_info) {
                             return std::string(route_cases()[param_info.param].first.name);
                         });

TEST(dispatch, message_texts_are_code_page_932)
{
    EXPECT_EQ(std::string(usage_caption), "\x8c\x60\x8e\xae\x95\x73\x96\xbe");
    EXPECT_EQ(std::string(file_error_text), "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x47\x83\x89\x81\x5b");
    EXPECT_EQ(std::string(usage_text), "Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n");
}

TEST(dispatch, dsm_route_replaces_existing_png)
{
    std::string dir = make_scratch_dir();
    make_input(dir, "tex.dsm", "dsm");
    write_file_bytes(dir + "/tex.png", "old contents");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    reset_texel_store();
    clear_recorded_calls();
    ASSERT_EQ(dispatch_conversion("tex.dsm"), 0);
    decoded_png png;
    ASSERT_TRUE(decode_png(dir + "/tex.png", png));
    EXPECT_EQ(png.width, 2U);
    EXPECT_EQ(png.height, 2U);
}

// A writer that cannot write its output is reported instead of passing for a
// conversion, and nothing is left behind.
TEST(dispatch, unwritable_output_shows_file_error)
{
    std::string dir = make_scratch_dir();
    make_input(dir, "tex.png", "png");
    ASSERT_EQ(mkdir((dir + "/tex_.dsm").c_str(), 0755), 0); // a folder in the way
    make_input(dir, "sub.csv", "csv");
    ASSERT_EQ(mkdir((dir + "/sub.png").c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    for (const char *tail : {"tex.png", "sub.csv"}) {
        reset_texel_store();
        clear_recorded_calls();
        EXPECT_EQ(dispatch_conversion(tail), -1) << tail;
        ASSERT_EQ(recorded_calls.size(), 1U) << tail;
        EXPECT_EQ(recorded_calls[0].texts, (std::vector<std::string>{file_error_text, file_error_text}));
    }
}

} // namespace
