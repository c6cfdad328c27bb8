// The texts of the Windows message boxes, made wide for MessageBoxW: the
// program's own texts come in code page 932, its lines for standard error in
// UTF-8 (escape_control_bytes keeps them so).
#pragma once

#include <string>
#include <string_view>

// `text` (code page 932) as UTF-16, the same characters on every Windows
// whatever its ANSI code page. Where the system has no code page 932, it is
// read in the ANSI code page, as the narrow message box would read it.
std::wstring wide_from_cp932(std::string_view text);

// `text` (UTF-8) as UTF-16.
std::wstring wide_from_utf8(std::string_view text);

// A message box's text: the message's own (code page 932), then, after an
// empty line, the program's line for the same event (UTF-8), which says in
// English which file and why; the message alone when there is no line.
std::wstring dialog_text(std::string_view text, std::string_view line);
