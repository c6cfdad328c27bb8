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

} // namespace
