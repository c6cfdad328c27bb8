#include "text/dsm_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/output_file.h"
#include "store/failure_reason.h"
#include "store/texel_store.h"
#include "text/field_lines.h"

namespace {

// A data line begins with exactly "iyx"; its fourth character, whatever it
// is, is dropped and its data part follows. A line of "iyx" alone (only
// possible as a last line without LF) has no data part and is skipped.
const char *data_part(const char *begin, const char *end)
{
    bool data_line = end - begin >= 4 && std::memcmp(begin, "iyx", 3) == 0;
    return data_line ? begin + 4 : nullptr;
}

// Field i of data line r goes to word (r + 1) * c - 1 - i, so the line's
// first field lands at the highest index: this undoes the writer's order of
// the later word first. Words that would fall beyond the store are dropped.
void store_data_line(std::uint64_t row, const std::uint32_t *values, std::uint64_t count)
{
    std::uint64_t top = (row + 1) * count - 1;
    std::uint64_t first = top >= texel_store_words ? top - texel_store_words + 1 : 0;
    for (std::uint64_t i = first; i < count; ++i) {
        texel_store[top - i] = values[i];
    }
}

} // namespace

std::uint32_t integer_square_root(std::uint32_t n)
{
    // Decides the root one bit at a time, from bit 15 down.
    std::uint32_t root = 0;
    for (std::uint32_t bit = 1u << 15; bit != 0; bit >>= 1) {
        std::uint32_t trial = root | bit;
        if (static_cast<std::uint64_t>(trial) * trial <= n) {
            root = trial;
        }
    }
    return root;
}

int read_dsm_file(const char *path)
{
    std::FILE *file = open_input_file(path, "r");
    if (file == nullptr) {
        note_failure_error(errno);
        return -1;
    }
    image_width = 0;
    image_height = 0;
    if (read_field_lines(file, data_part, store_data_line) == -1) {
        std::fclose(file);
        return -1;
    }
    std::uint32_t side = integer_square_root(image_width * image_height);
    image_width = side;
    image_height = side;
    std::fclose(file);
    return 0;
}
