// Route choice, output paths and messages of the dispatch, over the recording
// backend. Each case runs in a fresh scratch folder holding the input files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "driver/dispatch.h"
#include "platform/recording/recording_platform.h"
#include "store/texel_store.h"
#include "support/test_support.h"

namespace {

// The message texts' exact bytes, in code page 932, as the message box gets them.
const std::vector<std::string> usage_message = {"Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n",
                                                "\x8c\x60\x8e\xae\x95\x73\x96\xbe"};            // 形式不明
const std::string file_error_text = "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x47\x83\x89\x81\x5b"; // ファイルエラー
// The recorded call keeps its strings in one list, and this message shows the same text in both
// places, so the comparison covers both strings and their order.
const std::vector<std::string> file_error_message = {file_error_text, file_error_text};

// What a row must lead to: converted means result 0 and no message box; the other two mean result
// -1, exactly one message box and no new file.
enum class expect { converted, usage, file_error };

enum class content { png, csv, dsm };

struct input_file {
    std::string name;
    content kind;
};

// One row of the route table. The output is checked just for converted rows, so the others leave
// it empty; their inputs double as the complete list of files expected afterwards.
struct route_case {
    const char *name;
    std::string tail;
    std::vector<input_file> inputs; // made in the scratch folder before the dispatch
    expect outcome;
    std::string output; // the file the conversion must write
};

// Keeps the names of a folder snapshot and drops the bytes, so comparing two results shows files
// added or removed but not files changed.
std::set<std::string> folder_entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &[name, bytes] : folder_snapshot(dir)) {
        names.insert(name);
    }
    return names;
}

// Gets valid PNG bytes by writing a 2 x 2 image in a scratch folder of its own and reading it
// back, so the caller's folder receives nothing but the file it asked for.
std::string small_png_bytes()
{
    scratch_folder folder;
    write_rgba_png(folder.file("small.png"), 2, 2, {0xff0000ffU, 0xff00ff00U, 0xffff0000U, 0x80808080U});
    return read_file_bytes(folder.file("small.png"));
}

// Makes one input file whose contents suit the route its name will take.
void make_input(const scratch_folder &folder, const input_file &input)
{
    switch (input.kind) {
    case content::png:
        write_file_bytes(folder.file(input.name), small_png_bytes());
        break;
    case content::csv:
        write_file_bytes(folder.file(input.name), "ff0000ff,ff00ff00\nffff0000,80808080\n");
        break;
    case content::dsm:
        // Each line holds a pair with the later word first, as the DSM writer puts them, so these
        // are the CSV's four texels in the same order: ff0000ff, ff00ff00, ffff0000, 80808080.
        write_file_bytes(folder.file(input.name), "iyx 0xff00ff00, 0xff0000ff \niyx 0x80808080, 0xffff0000 \n");
        break;
    }
}

// The table is a function-local static, built on the first call, so the range's size, the test
// body and the name generator all index the same rows.
const std::vector<route_case> &route_cases()
{
    using enum content;
    // The rows expect the type to be what follows the first dot: "tex.tar.png" gives "tar.png" and
    // "./tex.png" gives "/tex.png", neither a known type. Without a dot the whole tail counts as
    // the type, so "csv" writes "png". A PNG's output gains an underscore, so converting
    // "tex_.dsm" back writes "tex_.png" and not the first "tex.png".
    static const std::vector<route_case> cases = {
        {"empty_tail", "", {}, expect::usage, ""},
        {"png_route", "tex.png", {{"tex.png", png}}, expect::converted, "tex_.dsm"},
        {"upper_case_png", "TEX.PNG", {{"TEX.PNG", png}}, expect::converted, "TEX_.dsm"},
        {"upper_case_csv", "tex.CSV", {{"tex.CSV", csv}}, expect::converted, "tex.png"},
        {"dsm_route", "tex.dsm", {{"tex.dsm", dsm}}, expect::converted, "tex.png"},
        {"dsm_from_png_route", "tex_.dsm", {{"tex_.dsm", dsm}}, expect::converted, "tex_.png"},
        {"mixed_case_dsm", "tex.DsM", {{"tex.DsM", dsm}}, expect::converted, "tex.png"},
        {"dot_in_directory", "work.old/tex.png", {}, expect::usage, ""},
        {"dot_slash", "./tex.png", {{"tex.png", png}}, expect::usage, ""},
        {"two_extensions", "tex.tar.png", {{"tex.tar.png", png}}, expect::usage, ""},
        {"ends_in_dot", "tex.", {}, expect::usage, ""},
        {"quoted_path", "\"tex.png\"", {{"tex.png", png}}, expect::usage, ""},
        {"trailing_blank", "tex.png ", {{"tex.png", png}}, expect::usage, ""},
        {"second_word", "tex.png extra", {{"tex.png", png}}, expect::usage, ""},
        {"blank_inside_path", "my tex.png", {{"my tex.png", png}}, expect::converted, "my tex_.dsm"},
        {"no_dot_csv", "csv", {{"csv", csv}}, expect::converted, "png"},
        {"no_dot_upper_dsm", "DSM", {{"DSM", dsm}}, expect::converted, "png"},
        {"no_dot_png", "Png", {{"Png", png}}, expect::converted, "Png_.dsm"},
        {"only_dot_png", ".png", {{".png", png}}, expect::converted, "_.dsm"},
        {"only_dot_csv", ".csv", {{".csv", csv}}, expect::converted, ".png"},
        {"non_ascii_not_folded", "tex.\xd0sm", {}, expect::usage, ""},
        {"missing_png", "missing.png", {}, expect::file_error, ""},
        {"missing_csv", "missing.csv", {}, expect::file_error, ""},
        {"missing_dsm", "missing.dsm", {}, expect::file_error, ""},
        {"png_not_decodable", "bad.png", {{"bad.png", csv}}, expect::file_error, ""},
    };
    return cases;
}

// The parameter is a row's index, not the row itself.
class dispatch_routes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(dispatch_routes, picks_route_output_and_message)
{
    const route_case &c = route_cases()[GetParam()];
    scratch_folder folder;
    for (const input_file &input : c.inputs) {
        make_input(folder, input);
    }
    // The tails and expected outputs are relative names, so the scratch folder must be the current
    // one before the dispatch and while the output is looked for.
    folder.enter();
    // The texel store and the recorded calls are shared by all tests in the process; without these
    // resets an earlier case's message would upset the counts below.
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
        // This must be an ASSERT: with no recorded call, indexing element 0 below would be
        // undefined behaviour.
        ASSERT_EQ(recorded_calls.size(), 1U);
        EXPECT_EQ(recorded_calls[0].name, "MessageBoxA");
        EXPECT_EQ(recorded_calls[0].texts, usage_message);
        // The arguments of the message box that are not text: a null owner window and the plain OK
        // style.
        EXPECT_EQ(recorded_calls[0].values, (std::vector<std::intptr_t>{0, MB_OK}));
        break;
    case expect::file_error:
        EXPECT_EQ(result, -1);
        ASSERT_EQ(recorded_calls.size(), 1U);
        EXPECT_EQ(recorded_calls[0].texts, file_error_message);
        EXPECT_EQ(recorded_calls[0].values, (std::vector<std::intptr_t>{0, MB_OK}));
        break;
    }
    if (c.outcome != expect::converted) {
        // Nothing was written: the folder holds the inputs alone.
        std::set<std::string> names;
        for (const input_file &input : c.inputs) {
            names.insert(input.name);
        }
        // Where a row has no inputs, as in missing_png, the expected set is empty, so even a
        // zero-length output file would fail here.
        EXPECT_EQ(folder_entries(folder.path()), names);
    }
}

// The range excludes its end, so it runs from row 0 to the last one and a new row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(table, dispatch_routes, ::testing::Range<std::size_t>(0, route_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &param_info) {
                             // Row names become test names, so they must be unique and hold only
                             // letters, digits and underscores.
                             return std::string(route_cases()[param_info.param].name);
                         });

TEST(dispatch, dsm_route_replaces_existing_png)
{
    scratch_folder folder;
    make_input(folder, {"tex.dsm", content::dsm});
    write_file_bytes(folder.file("tex.png"), "old contents");
    folder.enter();
    reset_texel_store();
    clear_recorded_calls();
    ASSERT_EQ(dispatch_conversion("tex.dsm"), 0);
    decoded_png png;
    // The old contents are no PNG, so decoding succeeds only if the file was really replaced.
    ASSERT_TRUE(decode_png(folder.file("tex.png"), png));
    EXPECT_EQ(png.width, 2U);
    EXPECT_EQ(png.height, 2U);
}

// A DSM without a data line has no texel to write: the file-error message,
// and a PNG already at the output's name is kept as it was.
TEST(dispatch, dsm_without_data_lines_keeps_existing_png)
{
    scratch_folder folder;
    write_file_bytes(folder.file("tex.dsm"), "/* header */\n.data\nMy_texture_tex_:\n");
    write_file_bytes(folder.file("tex.png"), "old contents");
    folder.enter();
    reset_texel_store();
    clear_recorded_calls();
    EXPECT_EQ(dispatch_conversion("tex.dsm"), -1);
    ASSERT_EQ(recorded_calls.size(), 1U);
    EXPECT_EQ(recorded_calls[0].texts, file_error_message);
    EXPECT_EQ(read_file_bytes(folder.file("tex.png")), "old contents");
}

// A writer that cannot write its output is reported instead of passing for a
// conversion, and nothing is left behind.
TEST(dispatch, unwritable_output_shows_file_error)
{
    scratch_folder folder;
    make_input(folder, {"tex.png", content::png});
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("tex_.dsm"))); // a folder in the way
    make_input(folder, {"sub.csv", content::csv});
    // The CSV route writes sub.png, so this folder blocks the PNG output as the one above blocks
    // the DSM output.
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("sub.png")));
    folder.enter();

    for (const char *tail : {"tex.png", "sub.csv"}) {
        // Both runs share one process, so the reset belongs inside the loop; otherwise the second
        // run would find two recorded calls instead of one.
        reset_texel_store();
        clear_recorded_calls();
        EXPECT_EQ(dispatch_conversion(tail), -1) << tail;
        ASSERT_EQ(recorded_calls.size(), 1U) << tail;
        EXPECT_EQ(recorded_calls[0].texts, file_error_message);
    }
}

} // namespace
