// A store content in which every texel differs from its neighbours in red,
// green and blue, with alpha running through all values, so a flip, a
// mirror, a shift or a channel swap shows in any screenshot.
#pragma once

#include <cstdint>

inline std::uint32_t pattern_texel(std::uint32_t index)
{
    std::uint32_t red = (index * 37 + 11) & 0xFF;
    std::uint32_t green = (index * 91 + 5) & 0xFF;
    std::uint32_t blue = (index * 13 + 200) & 0xFF;
    std::uint32_t alpha = (index * 7) & 0xFF;
    return red | green << 8 | blue << 16 | alpha << 24;
}
