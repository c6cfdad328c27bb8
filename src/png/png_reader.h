// Loads a PNG file into the texel store through libpng, row by row, in the
// file's own pixel format (no transformation but interlace handling).
#pragma once

#include <cstdint>

// Reads the PNG file at `path` into `store` (at most `capacity` bytes).
// The file's width and height go to *width and *height as soon as its header
// is read; *byte_count receives the bytes stored, a whole number of rows.
// A file wider than 512 pixels shows the width-limit message and stores
// nothing (byte count 0). Returns 0 once the file has been read, -1 when it
// cannot be opened or libpng cannot decode it.
int read_png_file(const char *path, unsigned char *store, std::uint32_t capacity, std::uint32_t *width,
                  std::uint32_t *height, std::int32_t *byte_count);
