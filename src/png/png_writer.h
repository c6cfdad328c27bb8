// Writes the texel store out as an 8-bit RGBA, non-interlaced PNG file
// (chunks IHDR, IDAT and IEND only) through libpng.
#pragma once

#include <cstdint>

// Writes `height` rows of `width` texel words from `texels` to `path`.
// Returns 0 when the whole file has been written, -1 otherwise: the file
// cannot be created, the size is empty or reaches beyond the store, or
// libpng or the file system fails. On -1 no file is left at `path` (an
// earlier file there is kept as it was).
int write_png_file(const char *path, const std::uint32_t *texels, std::uint32_t width, std::uint32_t height);
