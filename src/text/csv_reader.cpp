#include "text/csv_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/output_file.h"
#include "store/failure_reason.h"
#include "store/texel_store.h"
#include "text/field_lines.h"

namespace {

// Every line is a row, all of it fields.
const char *whole_line(const char *begin, const char *)
{
    return begin;
}

// Field i of line r goes to word c * r + i, the line's own field count being
// the row stride. Words that would fall beyond the store are dropped.
void store_row(std::uint64_t row, const std::uint32_t *values, std::uint64_t count)
{
    std::uint64_t first = row * count;
    if (first >= texel_store_words) {
        return;
    }
    std::uint64_t room = texel_store_words - first;
    std::uint64_t kept = count < room ? count : room;
    std::memcpy(texel_store + first, values, kept * sizeof values[0]);
}

} // namespace

int read_csv_file(const char *path)
{
    std::FILE *file = open_input_file(path, "r");
    if (file == nullptr) {
        note_failure_error(errno);
        return -1;
    }
    image_height = 0;
    if (read_field_lines(file, whole_line, store_row) == -1) {
        std::fclose(file);
        return -1;
    }
    std::fclose(file);
    return 0;
}
