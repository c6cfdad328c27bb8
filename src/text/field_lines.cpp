#include "text/field_lines.h"

#include <cerrno>
#include <cstring>

#include "store/failure_reason.h"
#include "store/texel_store.h"
#include "text/hex_field.h"
#include "text/line_reader.h"

namespace {

// The values of one line's fields, in field order.
std::uint32_t field_values[line_piece_limit + 1];

line_reader reader; // a global: its 64 KiB block stays off the stack

field_line_slips slips;
std::uint64_t last_slip_line; // the line of the latest slip, so a long line's pieces count once
constexpr std::size_t loose_text_limit = 40;
char loose_text[loose_text_limit];

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Keeps the first slip's field, trimmed and cut to the limit.
void keep_loose_text(const char *begin, const char *end)
{
    while (begin != end && is_blank(*begin)) {
        ++begin;
    }
    while (end != begin && is_blank(end[-1])) {
        --end;
    }
    auto length = static_cast<std::size_t>(end - begin);
    slips.loose_text_cut = length > loose_text_limit;
    length = slips.loose_text_cut ? loose_text_limit : length;
    std::memcpy(loose_text, begin, length);
    slips.loose_text = std::string_view(loose_text, length);
}

// Counts the row's line as a slip when a field is no texel word or its
// field count is not the first row's; the pieces of one long line count once.
void note_slips(std::uint64_t line, std::uint64_t count, std::size_t loose, const char *loose_begin,
                const char *loose_end)
{
    if (slips.rows++ == 0) {
        slips.first_row_line = line;
        slips.first_row_count = count;
    }
    bool slip = loose < count || count != slips.first_row_count;
    if (!slip || (slips.lines != 0 && line == last_slip_line)) {
        return;
    }
    if (slips.lines == 0) {
        slips.first_line = line;
        slips.count = count;
        slips.loose_field = loose;
        if (loose < count) {
            keep_loose_text(loose_begin, loose_end);
        }
    }
    last_slip_line = line;
    ++slips.lines;
}

} // namespace

const field_line_slips &last_field_line_slips()
{
    return slips;
}

int read_field_lines(std::FILE *file, field_start_rule fields_of, row_placement_rule place)
{
    start_line_reader(&reader, file);
    slips = field_line_slips{};
    last_slip_line = 0;
    std::uint32_t last_value = 0;
    const char *begin = nullptr;
    const char *end = nullptr;
    while (next_line_piece(&reader, &begin, &end)) {
        const char *fields = fields_of(begin, end);
        if (fields == nullptr) {
            continue;
        }
        std::size_t loose = 0;
        const char *loose_begin = nullptr;
        const char *loose_end = nullptr;
        std::size_t count = read_hex_fields(fields, end, &last_value, field_values, &loose, &loose_begin, &loose_end);
        note_slips(reader.line_number, count, loose, loose_begin, loose_end);
        image_width = static_cast<std::uint32_t>(count);
        place(image_height, field_values, count);
        ++image_height;
    }
    if (std::ferror(file) != 0) {
        note_failure_error(errno);
        return -1;
    }
    return 0;
}
