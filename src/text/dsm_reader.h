// Reads a DSM texture source back into the texel store.
#pragma once

#include <cstdint>

// Reads every line that begins with "iyx" as a data line; the image comes out
// square. Returns 0 once the file has been read, -1 when it cannot be opened
// or read to its end.
int read_dsm_file(const char *path);

// The number of texel words the last reading found: its data lines times the
// field count of the last one (the image's side is its square root).
std::uint32_t dsm_texel_words_read();

// The largest whole number whose square does not exceed n.
std::uint32_t integer_square_root(std::uint32_t n);
