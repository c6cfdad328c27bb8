// Writers under a failing file system, end to end: whatever the fault, the
// program shows the file-error message, ends with status 255, leaves no
// partial or temporary file and changes no file in the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver/texel_store.h"
#include "png/png_writer.h"
#include "robustness/robustness_support.h"
#include "support/test_support.h"
#include "text/dsm_writer.h"

namespace {

// 64 x 64 texels of noise: every output is far larger than the size limit.
constexpr std::uint32_t side = 64;
constexpr long file_size_limit = 4096;

struct conversion {
    const char *input;
    const char *output;
};

// The input file of each route, made from the same noise.
std::string input_text(const std::string &name, const std::vector<std::uint32_t> &words)
{
    std::string text;
    char field[16];
    if (name.ends_with(".dsm")) {
        text = "/* made by the fault tests */\n.data\n";
        for (std::size_t k = 0; k + 1 < words.size(); k += 2) {
            std::snprintf(field, sizeof field, "%08x", static_cast<unsigned>(words[k + 1]));
            text += std::string("iyx 0x") + field;
            std::snprintf(field, sizeof field, "%08x", static_cast<unsigned>(words[k]));
            text += std::string(", 0x") + field + " \n";
        }
        return text;
    }
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            std::snprintf(field, sizeof field, x + 1 < side ? "%08x," : "%08x\n",
                          static_cast<unsigned>(words[y * side + x]));
            text += field;
        }
    }
    return text;
}

enum class fault { none, output_is_folder, size_limit, read_only_output, folder_not_writable, input_is_folder };

struct fault_case {
    const char *name;
    conversion route;
    fault kind;
};

void PrintTo(const fault_case &c, std::ostream *out)
{
    *out << c.name;
}

class fault_injection : public ::testing::TestWithParam<fault_case> {
protected:
    void SetUp() override
    {
        folder = make_scratch_dir();
        const conversion &route = GetParam().route;
        input = folder + "/" + route.input;
        output = folder + "/" + route.output;
        std::vector<std::uint32_t> words = noise_words(side * side, 7);
        if (std::string(route.input).ends_with(".png")) {
            write_rgba_png(input, side, side, words);
        } else {
            write_file_bytes(input, input_text(route.input, words));
        }
    }
    void TearDown() override { remove_scratch(folder); }

    // Sets the fault up in the folder; returns the options of the run.
    program_options arrange(fault kind)
    {
        program_options options;
        bool root = getuid() == 0;
        switch (kind) {
        case fault::none:
            break;
        case fault::output_is_folder:
            mkdir(output.c_str(), 0755);
            write_file_bytes(output + "/kept", "kept");
            break;
        case fault::size_limit:
            write_file_bytes(output, "an earlier output\n");
            options.file_size_limit = file_size_limit;
            break;
        case fault::read_only_output:
            write_file_bytes(output, "an earlier output\n");
            chmod(output.c_str(), 0444);
            chmod(folder.c_str(), 0777); // the folder itself is writable: only the file is read-only
            options.as_nobody = root;
            break;
        case fault::folder_not_writable:
            chmod(folder.c_str(), 0555);
            options.as_nobody = root;
            break;
        case fault::input_is_folder:
            std::remove(input.c_str());
            mkdir(input.c_str(), 0755);
            break;
        }
        return options;
    }

    std::string folder;
    std::string input;
    std::string output;
};

TEST_P(fault_injection, fails_with_the_file_error_and_changes_nothing)
{
    const fault_case &c = GetParam();
    program_options options = arrange(c.kind);
    std::map<std::string, std::string> before = folder_snapshot(folder);
    program_run run = run_program({c.route.input}, folder, options);
    if (run.status == 125) {
        GTEST_SKIP() << "cannot run the program as the user nobody here";
    }
    if (c.kind == fault::none) {
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        if (std::string(c.route.output).ends_with(".dsm")) {
            EXPECT_TRUE(is_whole_dsm(read_file_bytes(output), c.route.output, side * side / 2));
        } else {
            decoded_png png;
            ASSERT_TRUE(decode_png(output, png));
            EXPECT_EQ(png.width, side);
            EXPECT_EQ(png.height, side);
        }
        EXPECT_EQ(folder_snapshot(folder).size(), 2u);
        return;
    }
    EXPECT_EQ(run.status, 255) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("ファイルエラー"), std::string::npos) << run.stderr_text;
    EXPECT_EQ(folder_snapshot(folder), before);
}

constexpr conversion png_to_dsm{"in.png", "in_.dsm"};
constexpr conversion dsm_to_png{"in.dsm", "in.png"};
constexpr conversion csv_to_png{"in.csv", "in.png"};

INSTANTIATE_TEST_SUITE_P(
    writers, fault_injection,
    ::testing::Values(fault_case{"png_baseline", png_to_dsm, fault::none},
                      fault_case{"png_output_is_folder", png_to_dsm, fault::output_is_folder},
                      fault_case{"png_size_limit", png_to_dsm, fault::size_limit},
                      fault_case{"png_read_only_output", png_to_dsm, fault::read_only_output},
                      fault_case{"png_folder_not_writable", png_to_dsm, fault::folder_not_writable},
                      fault_case{"png_input_is_folder", png_to_dsm, fault::input_is_folder},
                      fault_case{"dsm_baseline", dsm_to_png, fault::none},
                      fault_case{"dsm_output_is_folder", dsm_to_png, fault::output_is_folder},
                      fault_case{"dsm_size_limit", dsm_to_png, fault::size_limit},
                      fault_case{"dsm_read_only_output", dsm_to_png, fault::read_only_output},
                      fault_case{"dsm_folder_not_writable", dsm_to_png, fault::folder_not_writable},
                      fault_case{"dsm_input_is_folder", dsm_to_png, fault::input_is_folder},
                      fault_case{"csv_baseline", csv_to_png, fault::none},
                      fault_case{"csv_output_is_folder", csv_to_png, fault::output_is_folder},
                      fault_case{"csv_size_limit", csv_to_png, fault::size_limit},
                      fault_case{"csv_read_only_output", csv_to_png, fault::read_only_output},
                      fault_case{"csv_folder_not_writable", csv_to_png, fault::folder_not_writable},
                      fault_case{"csv_input_is_folder", csv_to_png, fault::input_is_folder}),
    [](const ::testing::TestParamInfo<fault_case> &param) { return std::string(param.param.name); });

// An output folder that does not exist, for both writers: -1 and nothing
// created (the program cannot reach this, as its output lies beside its
// input).
TEST(missing_output_folder, both_writers_fail_and_create_nothing)
{
    std::string folder = make_scratch_dir();
    reset_texel_store();
    texel_byte_count = 64;
    EXPECT_EQ(write_dsm_file((folder + "/missing/in_.dsm").c_str()), -1);
    EXPECT_EQ(write_png_file((folder + "/missing/in.png").c_str(), texel_store, 4, 4), -1);
    EXPECT_TRUE(folder_snapshot(folder).empty());
    remove_scratch(folder);
    reset_texel_store();
}

} // namespace
