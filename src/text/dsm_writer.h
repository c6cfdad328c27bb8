// Writes the filled part of the texel store as a DSM texture source.
#pragma once

#include <string_view>

// Writes the fifteen header lines and one "iyx 0x%08x, 0x%08x \n" line per
// pair of texel words covering the first `texel_byte_count` bytes of the
// store. Returns 0 when the whole file has been written, -1 otherwise; on -1
// no file is left at `path` (an earlier file there is kept as it was). A path
// holding a control byte (0 to 31, 127) is refused with -1 before anything is
// opened, since it would add lines to the header.
int write_dsm_file(const char *path);

// The texture label's name part: the output path before its first ".", the
// whole path when it holds none. The header's label is "My_texture_" and this.
std::string_view texture_label(std::string_view path);
