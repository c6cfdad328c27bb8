// The program's own lines on standard error: "quenvar: FILE: WHAT", one line
// whatever bytes the file name holds.
#pragma once

#include <string>
#include <string_view>

// `text` with everything a terminal could act on written as C escapes, so it
// cannot break a line or reach a terminal as a command: the control bytes 0
// to 31 and 127 ("\n", "\t", "\r", or "\x1b" and the like), the C1 controls
// U+0080 to U+009F in UTF-8 (both bytes, "\xc2\x9b"), and every byte that is
// not part of valid UTF-8 ("\x9b", "\xff"). Printable ASCII and valid UTF-8
// from U+00A0 up pass unchanged.
std::string escape_control_bytes(std::string_view text);

// Writes "quenvar: " + file + ": " + what + "\n" with control bytes escaped,
// or "quenvar: " + what + "\n" when `file` is empty. A line that cannot be
// written (no reader left on a pipe) changes nothing.
void write_stderr_line(std::string_view file, std::string_view what);

// The same line as written, without its line feed.
std::string stderr_line_text(std::string_view file, std::string_view what);

// The program's line for the event a message box shows: which file, and why.
// A message box that comes after its line takes the latest line written
// since the last box; one that comes before its line (the reader's width
// limit) has the line announced ahead. Taking it forgets both, so no line
// goes with two boxes.
void announce_message_line(std::string_view file, std::string_view what);
std::string take_message_line();
