// The PNG writer: what it writes, decoded again, and when it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png/png_reader.h"
#include "png/png_writer.h"
#include "store/texel_store.h"
#include "support/test_support.h"

namespace {

// An "F", 4 wide and 5 high, in four colours, with alpha 0 on one texel: a
// flipped, mirrored or channel-swapped image cannot pass for it.
const std::uint32_t red = 0xff0000ffU;
// Red is the lowest byte of a word and alpha the highest, so opaque green is 0xff00ff00 and opaque
// blue 0xffff0000.
const std::uint32_t green = 0xff00ff00U;
const std::uint32_t blue = 0xffff0000U;
const std::uint32_t clear = 0x00332211U; // alpha 0 keeps its colour
const std::vector<std::uint32_t> letter_f = {
    red, red,   red,   green, //
    red, clear, clear, clear, //
    red, blue,  blue,  clear, //
    red, clear, clear, clear, //
    red, clear, clear, green, //
};

// The words as they lie in memory, which on a little-endian machine is PNG's R, G, B, A order. The
// explicit length keeps zero bytes from ending the string.
std::string pixel_bytes(const std::vector<std::uint32_t> &texels)
{
    return std::string(reinterpret_cast<const char *>(texels.data()), texels.size() * 4);
}

TEST(png_writer, writes_rgba_rows_top_first_with_three_chunk_kinds)
{
    scratch_folder folder;
    std::string path = folder.file("f.png");
    ASSERT_EQ(write_png_file(path.c_str(), letter_f.data(), 4, 5), 0);

    decoded_png png;
    ASSERT_TRUE(decode_png(path, png));
    EXPECT_EQ(png.width, 4U);
    EXPECT_EQ(png.height, 5U);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.color_type, 6);
    EXPECT_EQ(png.interlace, 0);
    EXPECT_EQ(png.pixels, pixel_bytes(letter_f));
    // The exact list also rules out extra chunks, such as gamma or text, and a second IDAT for so
    // small an image.
    EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(png_writer, large_image_has_only_idat_between_ihdr_and_iend)
{
    // Noise hardly compresses, so the image data stays near its full megabyte and has to be split
    // over several IDAT chunks.
    std::vector<std::uint32_t> noise(512 * 512);
    std::uint32_t state = 12345;
    for (std::uint32_t &word : noise) {
        state = state * 1664525U + 1013904223U;
        word = state;
    }
    scratch_folder folder;
    std::string path = folder.file("noise.png");
    ASSERT_EQ(write_png_file(path.c_str(), noise.data(), 512, 512), 0);
    decoded_png png;
    ASSERT_TRUE(decode_png(path, png));
    EXPECT_EQ(png.pixels, pixel_bytes(noise));
    // IHDR, at least two IDAT and IEND make four; with fewer, the loop below would not show that
    // split data stays together.
    ASSERT_GE(png.chunks.size(), 4U);
    EXPECT_EQ(png.chunks.front(), "IHDR");
    EXPECT_EQ(png.chunks.back(), "IEND");
    for (std::size_t i = 1; i + 1 < png.chunks.size(); ++i) {
        EXPECT_EQ(png.chunks[i], "IDAT");
    }
}

TEST(png_writer, replaces_an_existing_file)
{
    scratch_folder folder;
    std::string path = folder.file("f.png");
    // The old content is no PNG and far longer than a 4 x 5 image needs, so the file decodes only
    // if the new image starts at its first byte.
    write_file_bytes(path, std::string(100000, 'x'));
    ASSERT_EQ(write_png_file(path.c_str(), letter_f.data(), 4, 5), 0);
    decoded_png png;
    ASSERT_TRUE(decode_png(path, png));
    EXPECT_EQ(png.pixels, pixel_bytes(letter_f));
}

// Sizes PNG cannot hold or the store cannot supply give -1 and leave the
// output path as it was.
TEST(png_writer, refuses_empty_and_oversize_images)
{
    scratch_folder folder;
    struct refused {
        std::uint32_t width;
        std::uint32_t height;
    };
    // The store has 262,144 texels: 513 x 512 is 262,656 and 262,145 x 1 is one too many. 65,536 x
    // 65,536 is 2^32, which wraps to 0 in 32 bits, so a size check on a 32-bit product would not
    // see it as too large.
    for (refused size :
         {refused{0, 0}, refused{32, 0}, refused{0, 5}, refused{513, 512}, refused{262145, 1}, refused{65536, 65536}}) {
        // Two paths for two effects: the fresh one shows that no file is created, the existing one
        // that none is emptied. A writer that opened its output before checking the size would
        // fail here.
        std::string fresh = folder.file("fresh.png");
        std::string existing = folder.file("existing.png");
        write_file_bytes(existing, "earlier output");
        EXPECT_EQ(write_png_file(fresh.c_str(), texel_store, size.width, size.height), -1) << size.width;
        EXPECT_EQ(write_png_file(existing.c_str(), texel_store, size.width, size.height), -1) << size.width;
        EXPECT_FALSE(file_exists(fresh));
        EXPECT_EQ(read_file_bytes(existing), "earlier output");
    }
    // The size is fine this time; the missing parent folder makes the output impossible to create,
    // which also gives -1.
    EXPECT_EQ(write_png_file(folder.file("no/such/folder/f.png").c_str(), letter_f.data(), 4, 5), -1);
}

TEST(png_writer, the_whole_store_round_trips_through_the_reader)
{
    reset_texel_store();
    for (std::uint32_t i = 0; i < texel_store_words; ++i) {
        // An odd multiplier gives every index its own word, alpha included, so a lost or moved
        // texel shows. Adding 7 keeps the first word from being zero like a cleared store.
        texel_store[i] = i * 2246822519U + 7;
    }
    // The store is both the source and the later target, so the comparison needs its own copy.
    std::vector<std::uint32_t> original(texel_store, texel_store + texel_store_words);
    scratch_folder folder;
    std::string path = folder.file("store.png");
    ASSERT_EQ(write_png_file(path.c_str(), texel_store, 512, 512), 0);

    // Without this reset the words written above would still be there, and a reader that stored
    // nothing would pass the final comparison.
    reset_texel_store();
    ASSERT_EQ(read_png_file(path.c_str(), reinterpret_cast<unsigned char *>(texel_store), texel_store_bytes,
                            &image_width, &image_height, &texel_byte_count),
              0);
    EXPECT_EQ(image_width, 512U);
    EXPECT_EQ(image_height, 512U);
    EXPECT_EQ(texel_byte_count, 1048576);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), texel_store));
}

} // namespace
