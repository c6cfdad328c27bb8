/*
 * Keeps one global image's state; the reset restores exactly the values the variables start with.
 */
#include "texel_store.h"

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
