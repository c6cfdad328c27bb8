// The dialog program on Wayland, in the display's process. No other client
// of a compositor sees a window mapped, so a dialog there counts by the
// program's own word: zenity, started here as SDL starts it on Wayland, its
// exit status saying whether the user saw the dialog and dismissed it.
#pragma once

#include <string>

enum class dialog_outcome {
    dismissed, // shown, then dismissed by the user (OK, Escape or the close box)
    not_shown, // the program is missing, or it could not show the dialog
};

// Runs the dialog program for this caption and text (UTF-8, wrapped already)
// and waits for its end, telling the run meanwhile that the start goes on.
// The program's own output (GTK's warnings among it) goes nowhere.
dialog_outcome run_dialog_program(const std::string &caption, const std::string &text);
