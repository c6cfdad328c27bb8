// The reading loop that the CSV and DSM readers share: a text file, line
// piece by line piece, each accepted line's hexadecimal fields handed on as
// one image row.
#pragma once

#include <cstdint>
#include <cstdio>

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
