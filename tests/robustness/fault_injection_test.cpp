// Writers under a failing file system, end to end: whatever the fault, the
// program shows the file-error message, ends with status 255, leaves no
// partial or temporary file and changes no file in the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "png/png_writer.h"
#include "robustness/private_mounts.h"
#include "store/texel_store.h"
#include "support/test_support.h"
#include "text/dsm_writer.h"

namespace {

// 64 x 64 texels of noise: every output is far larger than the size limit.
constexpr std::uint32_t side = 64;
// The texels alone are 64 * 64 * 4 = 16384 bytes of noise, which hardly compresses, so the PNG
// outputs cross this limit too.
constexpr long file_size_limit = 4096;

// Names relative to the scratch folder. Only the input is passed to the program; the output is the
// name the program is expected to derive from it.
struct conversion {
    const char *input;
    const char *output;
};

// The input file of each route, made from the same noise.
std::string input_text(const std::string &name, const std::vector<std::uint32_t> &words)
{
    std::string text;
    if (name.ends_with(".dsm")) {
        text = "/* made by the fault tests */\n.data\n";
        // Two words go on a line, the later one first: k = 0 passes words[1], then words[0]. The
        // 4096 words make 2048 lines; an odd last word would be dropped.
        for (std::size_t k = 0; k + 1 < words.size(); k += 2) {
            text += dsm_data_line(words[k + 1], words[k]);
        }
        return text;
    }
    // Eight hex digits, a comma or newline and the terminating zero take 10 bytes.
    char field[16];
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            std::snprintf(field, sizeof field, x + 1 < side ? "%08x," : "%08x\n",
                          static_cast<unsigned>(words[y * side + x]));
            text += field;
        }
    }
    return text;
}

// What arrange() sets up before the run. The value none is the control: it shows that the same
// input converts when nothing is in the way, so the other failures come from the fault.
enum class fault {
    none,
    output_is_folder,
    size_limit,
    read_only_output,
    folder_not_writable,
    input_is_folder,
    no_room
};

struct named_fault {
    const char *name;
    fault kind;
};

struct named_conversion {
    const char *name;
    conversion files;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const named_fault &f, std::ostream *out)
{
    *out << f.name;
}

void PrintTo(const named_conversion &c, std::ostream *out)
{
    *out << c.name;
}

using fault_case = std::tuple<named_conversion, named_fault>;

// SetUp() writes a good input for the route, then the test body calls arrange() to break something
// around it. That order matters, since some faults replace, hide or lock what SetUp() wrote.
class fault_injection : public ::testing::TestWithParam<fault_case> {
protected:
    void SetUp() override
    {
        const conversion &route = std::get<0>(GetParam()).files;
        input = folder.file(route.input);
        output = folder.file(route.output);
        std::vector<std::uint32_t> words = noise_words(side * side, 7);
        if (std::string(route.input).ends_with(".png")) {
            write_rgba_png(input, side, side, words);
        } else {
            write_file_bytes(input, input_text(route.input, words));
        }
    }

    // A small memory file system over the folder, with the input and an
    // earlier output on it and no room left beside them.
    void arrange_no_room()
    {
        // The skip returns from this function only, so the test body has to check for it after
        // arrange().
        if (getuid() != 0 || !enter_private_mount_namespace()) {
            GTEST_SKIP() << "needs root and a mount namespace of its own to mount a small file system";
        }
        // Read before mounting: the new file system hides the folder's contents, the input among
        // them.
        std::string input_bytes = read_file_bytes(input);
        full_disk = std::make_unique<test_mount>("quenvar-full", folder.path(), "tmpfs", 0, "size=256k,nr_inodes=16");
        ASSERT_TRUE(full_disk->mounted()) << std::strerror(errno);
        write_file_bytes(input, input_bytes);
        write_file_bytes(output, "an earlier output\n");
        // Filling comes last, because the two files above need room of their own.
        fill_file_system(folder.path());
    }

    // Sets the fault up in the folder; returns the options of the run.
    child_options arrange(fault kind)
    {
        child_options options;
        // Root passes over permission bits, so the permission faults run the program as nobody
        // when the tests run as root.
        bool root = getuid() == 0;
        switch (kind) {
        case fault::none:
            break;
        case fault::output_is_folder:
            mkdir(output.c_str(), 0755);
            // A folder with something in it can be neither removed by rmdir nor replaced by a
            // rename.
            write_file_bytes(output + "/kept", "kept");
            break;
        case fault::size_limit:
            write_file_bytes(output, "an earlier output\n");
            options.file_size_limit = file_size_limit;
            break;
        case fault::read_only_output:
            write_file_bytes(output, "an earlier output\n");
            chmod(output.c_str(), 0444);
            // With a writable folder a rename could still replace the read-only file, so this case
            // demands that the file's own mode is respected.
            chmod(folder.path().c_str(), 0777); // the folder itself is writable: only the file is read-only
            options.as_nobody = root;
            break;
        case fault::folder_not_writable:
            // Reading and entering stay allowed, so the input can still be opened and only
            // creating the output is refused.
            chmod(folder.path().c_str(), 0555);
            options.as_nobody = root;
            break;
        case fault::input_is_folder:
            // The path must be free first, or mkdir would fail and leave the good input in place.
            std::remove(input.c_str());
            mkdir(input.c_str(), 0755);
            break;
        case fault::no_room:
            arrange_no_room();
            break;
        }
        return options;
    }

    // Members are destroyed in reverse order, so this has to stay declared above the mount that
    // lies over it.
    scratch_folder folder;
    std::unique_ptr<test_mount> full_disk; // unmounted before the folder goes
    std::string input;
    std::string output;
};

TEST_P(fault_injection, fails_with_the_file_error_and_changes_nothing)
{
    const conversion &route = std::get<0>(GetParam()).files;
    fault kind = std::get<1>(GetParam()).kind;
    child_options options = arrange(kind);
    // A skip or fatal failure inside arrange() ends only the helper; without this check the
    // program would run with the fault half set up.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // Taken after arrange(), so the fault's own changes count as the starting state.
    std::map<std::string, std::string> before = folder_snapshot(folder.path());
    program_run run = run_program({route.input}, folder.path(), options);
    if (run.status == 125) {
        GTEST_SKIP() << "cannot run the program as the user nobody here";
    }
    if (kind == fault::none) {
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        if (std::string(route.output).ends_with(".dsm")) {
            // Two texels to a line: 64 * 64 / 2 = 2048 lines.
            EXPECT_TRUE(is_whole_dsm(read_file_bytes(output), route.output, side * side / 2));
        } else {
            decoded_png png;
            ASSERT_TRUE(decode_png(output, png));
            EXPECT_EQ(png.width, side);
            EXPECT_EQ(png.height, side);
        }
        // Just the input and the output: a temporary file left behind would make it three.
        EXPECT_EQ(folder_snapshot(folder.path()).size(), 2u);
        return;
    }
    EXPECT_EQ(run.status, 255) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("ファイルエラー"), std::string::npos) << run.stderr_text;
    EXPECT_EQ(folder_snapshot(folder.path()), before);
}

// Every route under every fault.
INSTANTIATE_TEST_SUITE_P(writers, fault_injection,
                         ::testing::Combine(::testing::Values(named_conversion{"png", {"in.png", "in_.dsm"}},
                                                              named_conversion{"dsm", {"in.dsm", "in.png"}},
                                                              named_conversion{"csv", {"in.csv", "in.png"}}),
                                            ::testing::Values(named_fault{"baseline", fault::none},
                                                              named_fault{"output_is_folder", fault::output_is_folder},
                                                              named_fault{"size_limit", fault::size_limit},
                                                              named_fault{"read_only_output", fault::read_only_output},
                                                              named_fault{"folder_not_writable",
                                                                          fault::folder_not_writable},
                                                              named_fault{"input_is_folder", fault::input_is_folder},
                                                              named_fault{"no_room", fault::no_room})),
                         [](const ::testing::TestParamInfo<fault_case> &param) {
                             // Gives names such as png_size_limit. GoogleTest wants them unique
                             // and made of letters, digits and underscores.
                             return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
                         });

// An output folder that does not exist, for both writers: -1 and nothing
// created (the program cannot reach this, as its output lies beside its
// input).
TEST(missing_output_folder, both_writers_fail_and_create_nothing)
{
    scratch_folder folder;
    reset_texel_store();
    // 64 bytes are 16 words, matching the 4 x 4 image given to the PNG writer below.
    texel_byte_count = 64;
    EXPECT_EQ(write_dsm_file(folder.file("missing/in_.dsm").c_str()), -1);
    EXPECT_EQ(write_png_file(folder.file("missing/in.png").c_str(), texel_store, 4, 4), -1);
    EXPECT_TRUE(folder_snapshot(folder.path()).empty());
    // The store and its byte count are globals, so they are cleared for later tests in the same
    // process.
    reset_texel_store();
}

} // namespace
