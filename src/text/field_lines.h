// The reading loop that the CSV and DSM readers share: a text file, line
// piece by line piece, each accepted line's hexadecimal fields handed on as
// one image row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

// Where the fields of the line piece [begin, end) start, or nullptr when the
// line holds no row.
using field_start_rule = const char *(*)(const char *begin, const char *end);

// Puts `count` field values (in field order) of row `row` into the store,
// dropping whatever would fall beyond it.
using row_placement_rule = void (*)(std::uint64_t row, const std::uint32_t *values, std::uint64_t count);

// Reads `file` to its end. Every line piece that `fields_of` accepts becomes
// row image_height: its fields are read (a field without a number repeating
// the last value, across lines), placed, its field count becomes image_width,
// and image_height goes up by one. Returns 0, or -1 (with the failure reason
// noted) when a read fails: a file that cannot be read to its end (a folder,
// a failing disk) is not taken for a shorter one.
int read_field_lines(std::FILE *file, field_start_rule fields_of, row_placement_rule place);

// The rows of the last reading that are not what a careful hand writes: a
// field that is no texel word (is_texel_word), or a field count other than
// the first row's. The image is read from them all the same; this is what
// the dispatch says about them.
struct field_line_slips {
    std::uint64_t rows;            // rows the reading took
    std::uint64_t first_row_line;  // the file's line number of the first row
    std::uint64_t first_row_count; // its field count
    std::uint64_t lines;           // lines holding a slip (0: none)
    std::uint64_t first_line;      // the first of them, by its number in the file
    std::uint64_t count;           // that line's field count
    std::uint64_t loose_field;     // its first field that is no texel word, or `count` when all are
    std::string_view loose_text;   // that field, white space around it dropped, at most 40 bytes
    bool loose_text_cut;           // the field is longer than loose_text
};

const field_line_slips &last_field_line_slips();
