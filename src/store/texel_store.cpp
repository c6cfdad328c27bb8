/*
 * Defines the image globals and works out how many whole rows fit the store.
 */
#include "store/texel_store.h"

#include <cstring>

std::uint32_t texel_store[texel_store_words];
std::uint32_t image_width = 32;
std::uint32_t image_height = 32;
std::int32_t texel_byte_count = 0;

void reset_texel_store()
{
    std::memset(texel_store, 0, sizeof texel_store);
    image_width = 32;
    image_height = 32;
    texel_byte_count = 0;
}

std::uint32_t rows_in_store(std::uint32_t width, std::uint32_t height)
{
    if (width == 0) {
        return height;
    }
    // Dividing avoids width * height, which could wrap in 32 bits; width 1000 gives 262 rows.
    std::uint32_t fitting_rows = texel_store_words / width;
    return height < fitting_rows ? height : fitting_rows;
}
