// Xlib's own words in the display's process. Xlib writes a block of text for
// every protocol error (a window destroyed by another client gives
// BadWindow) and a line with a carriage return when the server goes, then
// ends the process with exit(); libXext writes a line for every extension
// the server lacks (an untrusted ssh forward hides RANDR, among others).
// Here the errors and the missing extensions are left unsaid, and the loss
// of the server is said once, as the program's own line, and ends the
// process through its own end: the window's or dialog's close.
#pragma once

#include <SDL.h>

// On X11, before SDL opens the display: libX11 and libXext loaded as SDL
// loads them (the same copies, so SDL's requests meet these handlers), and
// the program's handlers in place of their defaults.
void install_xlib_handlers();

// The major opcode of the latest request the X server refused as unknown
// (BadRequest); 0 when it has refused none.
unsigned char refused_request_code();

// On X11, the preview's window: when another client destroys it, the
// display's process ends as if it had been closed.
void note_preview_window(SDL_Window *window);
