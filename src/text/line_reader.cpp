#include "text/line_reader.h"

#include <cstring>

namespace {

// Where the first NUL at or after `from` is, or `fill` if there is none.
std::size_t find_nul(const line_reader *reader, std::size_t from)
{
    const void *nul = std::memchr(reader->block + from, '\0', reader->fill - from);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - reader->block) : reader->fill;
}

// Moves the unread bytes to the front of the block and fills the rest from
// the file. A short read means the end of the file or a read error.
void refill_block(line_reader *reader)
{
    std::size_t unread = reader->fill - reader->start;
    std::memmove(reader->block, reader->block + reader->start, unread);
    reader->start = 0;
    reader->fill = unread;
    std::size_t wanted = line_block_size - unread;
    std::size_t got = std::fread(reader->block + unread, 1, wanted, reader->file);
    reader->fill += got;
    // One search per block: most text has no NUL, and each piece then needs
    // no search of its own.
    reader->nul = find_nul(reader, 0);
    if (got < wanted) {
        reader->file_done = true;
        reader->read_failed = std::ferror(reader->file) != 0;
    }
}

// The length of the next piece among the unread bytes, or 0 when the block
// does not hold a whole one yet (or, once the file is done, none is left).
std::size_t next_piece_length(const line_reader *reader)
{
    const char *unread = reader->block + reader->start;
    std::size_t available = reader->fill - reader->start;
    std::size_t window = available < line_piece_limit ? available : line_piece_limit;
    const void *line_feed = std::memchr(unread, '\n', window);
    if (line_feed != nullptr) {
        return static_cast<std::size_t>(static_cast<const char *>(line_feed) - unread) + 1;
    }
    if (available >= line_piece_limit) {
        return line_piece_limit;
    }
    if (reader->file_done && !reader->read_failed) {
        return available;
    }
    return 0;
}

} // namespace

void start_line_reader(line_reader *reader, std::FILE *file)
{
    // The block is the buffer: unbuffered, each fread is one read of the
    // file straight into it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    reader->file = file;
    reader->start = 0;
    reader->fill = 0;
    reader->nul = 0;
    reader->file_done = false;
    reader->read_failed = false;
    reader->line_number = 0;
    reader->at_line_start = true;
}

bool next_line_piece(line_reader *reader, const char **begin, const char **end)
{
    std::size_t length = next_piece_length(reader);
    while (length == 0 && !reader->file_done) {
        refill_block(reader);
        length = next_piece_length(reader);
    }
    if (length == 0) {
        return false;
    }
    const char *piece = reader->block + reader->start;
    reader->start += length;
    if (reader->at_line_start) {
        ++reader->line_number;
    }
    reader->at_line_start = piece[length - 1] == '\n';
    *begin = piece;
    *end = piece + length;
    if (reader->nul < reader->start) {
        *end = reader->block + reader->nul;
        reader->nul = find_nul(reader, reader->start);
    }
    return true;
}
