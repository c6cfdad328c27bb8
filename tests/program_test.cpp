// Whole runs of the program, headless, on images made at random. The runs on
// fixed inputs, with their standard error, status and files, are the golden
// cases (golden_test.cpp, tests/golden/).
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string as_bytes(const std::vector<std::uint32_t> &words)
{
    return std::string(reinterpret_cast<const char *>(words.data()), words.size() * 4);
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

// A PNG with more rows than the store holds is converted as far as the store
// goes, and the run says which rows its DSM leaves out.
TEST(program, png_taller_than_the_store_says_what_it_leaves_out)
{
    struct tall_case {
        std::uint32_t width;
        std::uint32_t height;
        std::string line;
    };
    for (const tall_case &c : {tall_case{512, 513,
                                         "quenvar: t.png: 513 rows, more than the store's 1 MiB holds: t_.dsm "
                                         "holds the first 512 and leaves out the last 1\n"},
                               tall_case{512, 512, ""},
                               tall_case{1, 262146,
                                         "quenvar: t.png: 262146 rows, more than "
                                         "the store's 1 MiB holds: t_.dsm holds the first "
                                         "262144 and leaves out the last 2\n"}}) {
        scratch_folder folder;
        write_rgba_png(folder.file("t.png"), c.width, c.height,
                       std::vector<std::uint32_t>(static_cast<std::size_t>(c.width) * c.height, 0xff204060U));
        program_run result = run_program({"t.png"}, folder.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.stderr_text, c.line) << c.width << "x" << c.height;
    }
}

} // namespace
