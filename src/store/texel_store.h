// The one image the program holds: a fixed array of texel words with the
// image's width, height and the number of bytes the PNG reader placed in it.
//
// A texel word is red in bits 0-7, green 8-15, blue 16-23, alpha 24-31. Its
// bytes in memory are red, green, blue, alpha, exactly one pixel of an 8-bit
// RGBA PNG row, which is why rows move between PNG files and the store
// without conversion. Texel (x, y) is word y * image_width + x, row 0 on top.
#pragma once

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the texel store's byte view assumes a little-endian machine");

inline constexpr std::uint32_t texel_store_words = 262144;
inline constexpr std::uint32_t texel_store_bytes = texel_store_words * 4; // 1 MiB, 512 x 512 texels

extern std::uint32_t texel_store[texel_store_words]; // all 0 at start
extern std::uint32_t image_width;                    // 32 at start
extern std::uint32_t image_height;                   // 32 at start
extern std::int32_t texel_byte_count;                // 0 at start; png route only

// How many whole rows of an image `width` texel words wide lie in the store:
// all `height` of them when width x height words fit, else as many as fit. An
// image 0 words wide has all its (empty) rows there.
std::uint32_t rows_in_store(std::uint32_t width, std::uint32_t height);

// Puts the store and its counters back to their starting values. The program
// itself never calls this (each run reads once); tests and fuzz targets do,
// before every input.
void reset_texel_store();
