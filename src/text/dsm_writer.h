// Writes the filled part of the texel store as a DSM texture source.
#pragma once

// Writes the fifteen header lines and one "iyx 0x%08x, 0x%08x \n" line per
// pair of texel words covering the first `texel_byte_count` bytes of the
// store. Returns 0 when the whole file has been written, -1 otherwise; on -1
// no file is left at `path` (an earlier file there is kept as it was).
int write_dsm_file(const char *path);
