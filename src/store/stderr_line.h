// The program's own lines on standard error: "quenvar: FILE: WHAT", one line
// whatever bytes the file name holds.
#pragma once

#include <string>
#include <string_view>

// `text` with every control byte (0-31 and 127) written as a C escape:
// "\n", "\t", "\r", or "\x1b" and the like, so it cannot break a line or
// reach a terminal as a command. Other bytes pass unchanged.
std::string escape_control_bytes(std::string_view text);

// Writes "quenvar: " + file + ": " + what + "\n" with control bytes escaped,
// or "quenvar: " + what + "\n" when `file` is empty. A line that cannot be
// written (no reader left on a pipe) changes nothing.
void write_stderr_line(std::string_view file, std::string_view what);
