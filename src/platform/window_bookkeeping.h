// The window calls of the backends that make their preview window themselves
// (the desktop's and the page's): the one registered class, the one window,
// the frame reckoned around its client area, the calls that only route a
// message to the window procedure, the end of the message loop, and the
// checks and plan of StretchDIBits. Each backend makes the window, turns what
// happens to it into messages and draws; the two functions at the end are
// its part of the bargain.
#pragma once

#include "platform/dib_stretch.h"
#include "platform/platform.h"

// The client area that a whole window of the given size and style leaves
// inside the frame this layer reckons: a 1-pixel border on every side and a
// 20-pixel caption, as AdjustWindowRect adds it. Each side is at least 1 and
// at most 16,384 pixels (SDL refuses larger windows, and the page is given no
// larger canvas).
struct client_area {
    int width;
    int height;
};
client_area client_area_of(int window_width, int window_height, DWORD style);

// True when `class_name` names the registered class and no window exists yet.
bool preview_can_be_made(LPCSTR class_name);
// The icon the registered class was given.
HICON registered_class_icon();

// Records the window the backend has just made, with the registered class's
// window procedure, and returns its handle.
HWND preview_made();
bool preview_exists();
bool is_preview(HWND window);
HWND preview_handle();
HDC preview_dc();
// Calls the window's procedure; 0 when there is none.
LRESULT send_to_preview(UINT message, WPARAM wparam, LPARAM lparam);
// Forgets the window without a message: the backend has lost it.
void forget_preview();

// True once the quit message has been posted, and also when there is no
// window, since then nothing could ever end the message loop.
bool message_loop_over();
// Fills `message` with WM_QUIT and the quit message's code, and returns 0,
// what GetMessageA returns with it.
BOOL quit_message(MSG *message);

// No class, no window, no quit message: as at the start of a process.
void forget_window_bookkeeping();

// Defined by the backend: releases its own part of the window once the close
// request's default handling has sent WM_DESTROY.
void release_backend_window();
// Defined by the backend: draws the planned part of a 32-bit bitmap, whose
// red, green and blue bits are given by `masks`, into the window's client
// area. False when nothing could be drawn.
bool draw_into_preview(const dib_stretch &plan, const void *bits, LONG bitmap_width, const DWORD masks[3]);
