// What the PNG reader saw in the file's header, kept for the dispatch's
// lines on standard error: the pixel format, and whether the width limit
// kept every row out of the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Files wider than this are refused by the PNG reader.
inline constexpr std::uint32_t png_width_limit = 512;

struct png_header_facts {
    bool read = false; // a header has been read since the last clear
    int bit_depth = 0;
    int color_type = 0; // the file's IHDR colour type: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    bool over_width_limit = false;
    bool rows_counted = false; // the reader decided how many rows the store takes
    std::uint32_t rows_stored = 0;
};

// Kept by the reader once the header is read, and when it refuses the width.
// Plain stores: safe between libpng's setjmp and its long jump.
void note_png_header(int bit_depth, int color_type);
void note_png_over_width_limit();
void note_png_rows_stored(std::uint32_t rows);

png_header_facts png_header();

void clear_png_header();

// "8-bit RGBA", "1-bit palette", "16-bit grey with alpha", ...
const char *png_color_type_name(int color_type);

// What the line on standard error says of a PNG over the width limit, whose
// DSM `output` is written without texels.
std::string over_width_limit_what(std::uint32_t width, std::string_view output);

// The DSM the PNG being read becomes, named by the dispatch before the read,
// so the reader's width-limit message can carry the same line as standard
// error. Cleared with the header facts.
void note_png_output(std::string_view output);
const std::string &png_output();
