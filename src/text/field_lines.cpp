/*
 * Drives one reading: fields_of picks where a piece's fields start, read_hex_fields parses them
 * into a shared buffer, and place puts them in the store. Reader and buffer are globals, so
 * readings cannot overlap.
 */
#include "text/field_lines.h"

#include <cerrno>

#include "store/failure_reason.h"
#include "store/texel_store.h"
#include "text/hex_field.h"
#include "text/line_reader.h"

namespace {

// The values of one line's fields, in field order.
std::uint32_t field_values[line_piece_limit + 1];

line_reader reader; // a global: its 64 KiB block stays off the stack

} // namespace

// Rows are numbered from the current image_height, so callers set it to 0 first.
int read_field_lines(std::FILE *file, field_start_rule fields_of, row_placement_rule place)
{
    start_line_reader(&reader, file);
    std::uint32_t last_value = 0;
    const char *begin = nullptr;
    const char *end = nullptr;
    while (next_line_piece(&reader, &begin, &end)) {
        const char *fields = fields_of(begin, end);
        if (fields == nullptr) {
            continue;
        }
        std::size_t count = read_hex_fields(fields, end, &last_value, field_values);
        image_width = static_cast<std::uint32_t>(count);
        place(image_height, field_values, count);
        ++image_height;
    }
    // The loop ends alike at end of file and on a failed read; only ferror tells them apart.
    if (std::ferror(file) != 0) {
        note_failure_error(errno);
        return -1;
    }
    return 0;
}
