// On X11 SDL draws the window through shared memory whenever the server has
// the extension for it; a server that refuses it to this connection (as it
// refuses it to ssh's forwarded ones, which it does not count as local)
// gets no pixels, and SDL does not fall back. Here the window's pixels go
// with plain requests instead, in the display's process only.
#pragma once

#include <SDL.h>

// After each present: when the server has refused shared memory, the
// window's pixels put with plain requests.
void put_window_pixels_if_refused(SDL_Window *window);
