// Recording backend: every platform call the program makes is appended to
// `recorded_calls` with its arguments, so a test can check exact texts,
// values and the order of calls. Nothing is shown on screen.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

struct recorded_call {
    std::string name;                  // the Win32 function's name
    std::vector<std::intptr_t> values; // numeric and handle arguments, in order
    std::vector<std::string> texts;    // string arguments, their raw bytes, in order
};

extern std::vector<recorded_call> recorded_calls;

// Messages GetMessageA hands out, first to last, before the quit message.
// Empty at start: the loop then ends at once, as if the window had been
// closed. GetMessageA returns 0 when the script is used up.
extern std::deque<MSG> scripted_messages;

// What DefWindowProcA returns for a message; 0 for messages not listed.
// Whatever the scripted result, the default handling of WM_CLOSE sends
// WM_DESTROY to the window procedure at once, as destroying the window does.
extern std::map<UINT, LRESULT> scripted_default_results;

// The last StretchDIBits call's bitmap: its header, as far as the header's
// own size reaches, and a copy of every word the bitmap holds by that header
// (width x |height| words from the bits), read as a drawing call would.
extern BITMAPV4HEADER last_stretch_header;
extern std::vector<std::uint32_t> last_stretch_frame;

// The fake handles the backend hands out: the one window CreateWindowExA
// makes, its device context, and the icon and cursor LoadIconA and
// LoadCursorA load.
HWND recorded_window();
HDC recorded_dc();
HICON recorded_icon();
HCURSOR recorded_cursor();

// Forgets every recorded call and puts the scripted window state back to its
// starting values.
void clear_recorded_calls();

// The names of the recorded calls, in order.
std::vector<std::string> recorded_call_names();
