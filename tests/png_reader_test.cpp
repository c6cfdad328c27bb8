// The PNG reader against the conformance images and the store's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/recording/recording_platform.h"
#include "png/png_reader.h"
#include "store/texel_store.h"
#include "support/test_support.h"

#include <zlib.h>

namespace {

// The store is an array of 32-bit words, while the reader and memcmp work in bytes. Viewing it
// through unsigned char is allowed for any object type.
unsigned char *store_bytes()
{
    return reinterpret_cast<unsigned char *>(texel_store);
}

// The size and byte count land in the store's own globals, which keep their values between tests.
// Callers therefore reset the store first and read the results from those globals afterwards.
int read_into_store(const std::string &path)
{
    return read_png_file(path.c_str(), store_bytes(), texel_store_bytes, &image_width, &image_height,
                         &texel_byte_count);
}

// Drops the four characters of ".png", because a GoogleTest name may hold only letters, digits and
// underscores: "basn0g01.png" becomes "basn0g01".
std::string test_name(const ::testing::TestParamInfo<std::string> &param_info)
{
    return param_info.param.substr(0, param_info.param.size() - 4);
}

// Every decodable image is stored as its raw scanlines, byte for byte, with
// the header's size and a byte count of whole rows.
class pngsuite_image : public ::testing::TestWithParam<std::string> {};

TEST_P(pngsuite_image, stores_raw_scanlines)
{
    std::string path = pngsuite_dir() + "/" + GetParam();
    decoded_png expected;
    ASSERT_TRUE(decode_png(path, expected));
    // The check for a zero byte after the image relies on a cleared store, and the check for no
    // messages on an empty call list.
    reset_texel_store();
    clear_recorded_calls();

    ASSERT_EQ(read_into_store(path), 0);

    EXPECT_EQ(image_width, expected.width);
    EXPECT_EQ(image_height, expected.height);
    // This has to stop the test on a mismatch: the memcmp below takes its length from the expected
    // pixels and would otherwise compare the wrong range.
    ASSERT_EQ(static_cast<std::size_t>(texel_byte_count), expected.pixels.size());
    EXPECT_EQ(std::memcmp(store_bytes(), expected.pixels.data(), expected.pixels.size()), 0);
    // Indexing one past the image is valid only while the image is smaller than the store; an
    // image that fills it would need this check left out.
    EXPECT_EQ(store_bytes()[texel_byte_count], 0) << "bytes after the last row are untouched";
    EXPECT_TRUE(recorded_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(pngsuite, pngsuite_image, ::testing::ValuesIn(pngsuite_files(false)), test_name);

// Every deliberately broken image fails cleanly: -1 and no message.
class pngsuite_broken_image : public ::testing::TestWithParam<std::string> {};

TEST_P(pngsuite_broken_image, fails_cleanly)
{
    reset_texel_store();
    clear_recorded_calls();
    EXPECT_EQ(read_into_store(pngsuite_dir() + "/" + GetParam()), -1);
    EXPECT_TRUE(recorded_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(pngsuite, pngsuite_broken_image, ::testing::ValuesIn(pngsuite_files(true)), test_name);

// An interlaced image ends up in the store exactly as its plain twin.
TEST(png_reader, interlaced_images_match_their_plain_twins)
{
    // Counts the comparisons made, so that a missing or renamed image set cannot pass by running
    // the loop body zero times.
    int pairs = 0;
    for (const std::string &name : pngsuite_files(false)) {
        // `rfind` with position 0 can match only at the start, which makes it a prefix test.
        // "basi0g01.png" is then paired with "basn0g01.png".
        if (name.rfind("basi", 0) != 0) {
            continue;
        }
        std::string twin = "basn" + name.substr(4);
        reset_texel_store();
        ASSERT_EQ(read_into_store(pngsuite_dir() + "/" + twin), 0);
        // The next read reuses the same store, so the plain image has to be copied out first.
        std::vector<unsigned char> plain(store_bytes(), store_bytes() + texel_byte_count);
        reset_texel_store();
        ASSERT_EQ(read_into_store(pngsuite_dir() + "/" + name), 0);
        EXPECT_EQ(std::vector<unsigned char>(store_bytes(), store_bytes() + texel_byte_count), plain) << name;
        ++pairs;
    }
    EXPECT_GT(pairs, 10);
}

TEST(png_reader, rgba_pixel_becomes_texel_word)
{
    scratch_folder folder;
    write_rgba_png(folder.file("p.png"), 1, 1, {0x44332211U});
    reset_texel_store();
    ASSERT_EQ(read_into_store(folder.file("p.png")), 0);
    // PNG keeps a pixel as R, G, B, A. In a little-endian word R is the lowest byte, so this texel
    // has R 0x11, G 0x22, B 0x33 and A 0x44.
    EXPECT_EQ(texel_store[0], 0x44332211U);
    EXPECT_EQ(texel_byte_count, 4);
}

TEST(png_reader, missing_file_changes_nothing)
{
    reset_texel_store();
    clear_recorded_calls();
    EXPECT_EQ(read_into_store("/nonexistent/quenvar/x.png"), -1);
    // 32 x 32 with no bytes is the state the reset leaves, so these checks show that a failed read
    // wrote none of the three results.
    EXPECT_EQ(image_width, 32U);
    EXPECT_EQ(image_height, 32U);
    EXPECT_EQ(texel_byte_count, 0);
    EXPECT_TRUE(recorded_calls.empty());
}

// The multiplier is odd, so the products modulo 2^32 differ for every index. A shifted, swapped or
// repeated row therefore cannot match, and only texel 0 is zero.
std::vector<std::uint32_t> numbered_texels(std::uint32_t count)
{
    std::vector<std::uint32_t> texels(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        texels[i] = i * 2654435761U;
    }
    return texels;
}

struct size_case {
    const char *name;
    std::uint32_t width;
    std::uint32_t height;
    bool interlaced;
    std::int32_t byte_count;  // expected
    bool width_limit_message; // expected
};

void PrintTo(const size_case &c, std::ostream *out)
{
    *out << c.name;
}

// "横幅が512を超えました" (the width exceeds 512) under "ファイルエラー" (file
// error), in code page 932.
const std::vector<std::string> width_limit_message = {"\x89\xa1\x95\x9d\x82\xaa"
                                                      "512"
                                                      "\x82\xf0\x92\xb4\x82\xa6\x82\xdc\x82\xb5\x82\xbd",
                                                      "\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x47\x83\x89\x81\x5b"};

class png_reader_sizes : public ::testing::TestWithParam<size_case> {};

// The width limit and the store's capacity: only whole rows inside the store
// are written, and a file wider than 512 stores nothing.
TEST_P(png_reader_sizes, keeps_within_width_limit_and_capacity)
{
    const size_case &c = GetParam();
    scratch_folder folder;
    std::vector<std::uint32_t> texels = numbered_texels(c.width * c.height);
    write_rgba_png(folder.file("s.png"), c.width, c.height, texels, c.interlaced);
    reset_texel_store();
    clear_recorded_calls();

    // Too wide or too tall is not a failure: the call still returns 0 and reports the size from
    // the header. Only the byte count tells how much was stored.
    ASSERT_EQ(read_into_store(folder.file("s.png")), 0);

    EXPECT_EQ(image_width, c.width);
    EXPECT_EQ(image_height, c.height);
    EXPECT_EQ(texel_byte_count, c.byte_count);
    std::size_t words = static_cast<std::size_t>(c.byte_count) / 4;
    EXPECT_TRUE(std::equal(texels.begin(), texels.begin() + static_cast<std::ptrdiff_t>(words), texel_store));
    // The rest of the store must still be zero. For an interlaced image, whose rows are filled
    // over several passes, this also catches texels written for rows past the capacity.
    EXPECT_TRUE(
        std::all_of(texel_store + words, texel_store + texel_store_words, [](std::uint32_t w) { return w == 0; }));
    if (c.width_limit_message) {
        // Stops the test when there is no call, since the next lines index the first one.
        ASSERT_EQ(recorded_calls.size(), 1U);
        EXPECT_EQ(recorded_calls[0].texts, width_limit_message);
        EXPECT_EQ(recorded_calls[0].values, (std::vector<std::intptr_t>{0, MB_OK}));
    } else {
        EXPECT_TRUE(recorded_calls.empty());
    }
}

// A row of 300 texels takes 1,200 bytes, and 1,048,576 / 1,200 is 873.8, so 873 whole rows are
// kept and the last 976 bytes stay zero. At width 512 a row takes 2,048 bytes and exactly 512 rows
// fit.
INSTANTIATE_TEST_SUITE_P(
    table, png_reader_sizes,
    ::testing::Values(size_case{"width_512", 512, 4, false, 512 * 4 * 4, false},
                      size_case{"width_513", 513, 4, false, 0, true},
                      size_case{"interlaced_width_600", 600, 2, true, 0, true},
                      size_case{"whole_store", 512, 512, false, 1048576, false},
                      size_case{"taller_than_store", 512, 600, false, 1048576, false},
                      size_case{"interlaced_taller_than_store", 512, 600, true, 1048576, false},
                      size_case{"interlaced_rows_past_capacity", 300, 1000, true, 873 * 300 * 4, false},
                      size_case{"interlaced_one_texel", 1, 1, true, 4, false}),
    [](const ::testing::TestParamInfo<size_case> &param_info) { return std::string(param_info.param.name); });

// 16-bit RGBA at the width limit: 4,096-byte rows, at most 256 of them.
TEST(png_reader, sixteen_bit_rows_stop_at_capacity)
{
    scratch_folder folder;
    // Made from an 8-bit image twice as wide, which has rows of the same size.
    std::vector<std::uint32_t> texels = numbered_texels(1024 * 300);
    // 1,024 texels of 4 bytes and 512 texels of 8 bytes both make rows of 4,096 bytes, so the
    // compressed data still has the right length once the header is changed.
    write_rgba_png(folder.file("wide.png"), 1024, 300, texels);
    std::string bytes = read_file_bytes(folder.file("wide.png"));
    // Rewrite IHDR: width 512, bit depth 16, and fix its CRC.
    bytes[16 + 2] = 0x02;
    // The width is a big-endian number at offset 16, after the 8-byte signature, the chunk length
    // and the chunk type. 1,024 is 00 00 04 00 and 512 is 00 00 02 00. The height follows at 20
    // and the bit depth at 24.
    bytes[16 + 3] = 0x00;
    bytes[24] = 16;
    // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
    // The CRC itself follows at 12 + 17 = 29, highest byte first.
    std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const unsigned char *>(bytes.data()) + 12, 17));
    for (int i = 0; i < 4; ++i) {
        bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    write_file_bytes(folder.file("deep.png"), bytes);
    // The expected bytes come from decoding the patched file, not from `texels`: row filters reach
    // back one pixel, which is now 8 bytes instead of 4, so the same data can unfilter to other
    // values.
    decoded_png expected;
    ASSERT_TRUE(decode_png(folder.file("deep.png"), expected));
    ASSERT_EQ(expected.row_bytes, 4096U);
    reset_texel_store();
    ASSERT_EQ(read_into_store(folder.file("deep.png")), 0);
    EXPECT_EQ(image_width, 512U);
    EXPECT_EQ(image_height, 300U);
    // 1,048,576 / 4,096 gives 256 rows, while the reported height stays at the header's 300.
    EXPECT_EQ(texel_byte_count, 256 * 4096);
    EXPECT_EQ(std::memcmp(store_bytes(), expected.pixels.data(), 256 * 4096), 0);
}

} // namespace
