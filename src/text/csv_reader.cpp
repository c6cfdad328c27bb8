#include "text/csv_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/failure_reason.h"
#include "driver/texel_store.h"
#include "text/hex_field.h"
#include "text/line_reader.h"

namespace {

// The values of one line's fields, in field order.
std::uint32_t field_values[line_piece_limit + 1];

// Field i of line r goes to word c * r + i, the line's own field count being
// the row stride. Words that would fall beyond the store are dropped.
void store_row(std::uint64_t row, std::uint64_t count)
{
    std::uint64_t first = row * count;
    if (first >= texel_store_words) {
        return;
    }
    std::uint64_t room = texel_store_words - first;
    std::uint64_t kept = count < room ? count : room;
    std::memcpy(texel_store + first, field_values, kept * sizeof field_values[0]);
}

void read_rows(std::FILE *file)
{
    static line_reader reader; // static: its 64 KiB block stays off the stack
    start_line_reader(&reader, file);
    std::uint32_t last_value = 0;
    const char *begin = nullptr;
    const char *end = nullptr;
    while (next_line_piece(&reader, &begin, &end)) {
        std::size_t count = read_hex_fields(begin, end, &last_value, field_values);
        image_width = static_cast<std::uint32_t>(count);
        store_row(image_height, count);
        ++image_height;
    }
}

} // namespace

int read_csv_file(const char *path)
{
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        note_failure_error(errno);
        return -1;
    }
    image_height = 0;
    read_rows(file);
    if (std::ferror(file) != 0) {
        // A file that cannot be read to its end (a folder, a failing disk)
        // is not taken for a shorter one.
        note_failure_error(errno);
        std::fclose(file);
        return -1;
    }
    std::fclose(file);
    return 0;
}
