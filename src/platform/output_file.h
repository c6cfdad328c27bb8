// Output files that appear whole or not at all.
//
// The writers write into a temporary file beside the output path and rename
// it over the path only once every byte has been written and the file has
// been closed without error. A failure anywhere removes the temporary file,
// so the output path either holds the whole new file or is as it was.
#pragma once

#include <cstdio>

struct output_file {
    std::FILE *file;  // open for binary writing while the output is being written
    char *temp_path;  // the temporary file's path (malloc'd)
    char *final_path; // the output path (malloc'd)
};

// Starts an output file for `path`. Fails (-1, nothing created) when the
// path cannot be written: its folder is missing or not writable, or an
// existing file there cannot be opened for writing (a folder, a read-only
// file). Returns 0 and fills `out` otherwise.
int open_output_file(const char *path, output_file *out);

// Flushes and closes the file and moves it to the output path. Returns 0 on
// success; -1 when any write, the close or the move failed, in which case
// nothing is left behind. `out` is released either way.
int finish_output_file(output_file *out);

// Closes and removes the temporary file, leaving the output path untouched.
void abandon_output_file(output_file *out);
