// The one window that shows the texel store at twice its size.
#pragma once

#include "platform/platform.h"

// Registers the "Quenvar" class, creates and shows the window at (99, 99)
// with a client area of 2 * image_width by 2 * image_height, and runs the
// message loop until the window has been destroyed.
void run_preview_window(HINSTANCE instance, int show_command);

// The class's window procedure: default handling first for every message;
// WM_NCPAINT draws the store, WM_DESTROY ends the message loop.
LRESULT CALLBACK preview_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
