// Reads a CSV texel table (hexadecimal texel words, one image row per line)
// into the texel store.
#pragma once

// Returns 0 once the file has been read, -1 when it cannot be opened or read
// to its end.
int read_csv_file(const char *path);
