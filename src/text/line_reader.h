// Reads a text file in the pieces that fgets with a 16,384-byte buffer gives:
// a piece ends after an LF or after 16,383 characters, and a last line without
// an LF is still a piece. The file is read in large blocks and cut here, which
// is much faster than one library call per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::size_t line_piece_limit = 16383;
inline constexpr std::size_t line_block_size = 65536; // at least twice line_piece_limit

struct line_reader {
    std::FILE *file;
    std::size_t start; // the first byte of `block` not yet handed out
    std::size_t fill;  // how many bytes `block` holds
    std::size_t nul;   // the first NUL at or after `start`, or `fill` if none
    bool file_done;    // the file has no more to give (its end, or a read error)
    bool read_failed;
    std::uint64_t line_number; // the file's line the last piece handed out belongs to, 1 on
    bool at_line_start;        // the next piece begins a line of its own
    char block[line_block_size];
};

// Starts reading `file`, which must not have been read from yet. The stream
// is made unbuffered: the reader's block takes the place of its buffer.
void start_line_reader(line_reader *reader, std::FILE *file);

// Hands out the next piece as [*begin, *end), cut at its first NUL as a C
// string would be, and counts it in `line_number` (the pieces of one long
// line share its number). Returns false at the end of the file; a read error ends the
// reading in the same way, and the unfinished line it interrupted is dropped.
bool next_line_piece(line_reader *reader, const char **begin, const char **end);
