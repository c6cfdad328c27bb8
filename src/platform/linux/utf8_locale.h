// The character-type locale of the dialogs, in the display's process.
#pragma once

// SDL's X11 dialogs draw text other than ASCII only when the character-type
// locale named in the environment is a UTF-8 one (the dialog sets its locale
// from the environment itself), and the dialog program on Wayland reads it
// too. If it is not, the dialogs get C.UTF-8; the program uses no other
// locale-dependent function.
void use_utf8_character_locale();
