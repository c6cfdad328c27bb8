// The text of a dialog, shaped to fit the screen.
#pragma once

#include <string>

// The widest line of a dialog, in columns: an 800 x 600 screen holds the
// dialog and its OK button whole with lines of this length.
inline constexpr int dialog_columns = 60;

// `text` (UTF-8) with every line longer than `dialog_columns` broken: after
// its last blank or "/" within the limit, or, with none there (a long file
// name), at the limit itself, between characters; the blanks at a break
// are dropped, nothing else is. A character of the wide East Asian ranges
// counts two columns. Line feeds already there stay.
std::string wrapped_for_dialog(const std::string &text);
