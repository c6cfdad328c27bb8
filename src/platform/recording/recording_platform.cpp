/*
 * Stands in for the window system with plain in-memory state: a call is logged on entry, then
 * answered with a fixed value, a script entry or a small piece of simulated behaviour.
 * RegisterClassA keeps the window procedure, and DispatchMessageA and DefWindowProcA call back
 * into it directly, so whatever the procedure calls in turn is logged after the entry that
 * triggered it. PostQuitMessage and GetMessageA work together through one flag that ends the
 * message loop. This state is global and lasts until clear_recorded_calls, so runs that are to be
 * independent need that call between them.
 */
#include "recording_platform.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

std::vector<recorded_call> recorded_calls;
std::deque<MSG> scripted_messages;
std::map<UINT, LRESULT> scripted_default_results;
BITMAPV4HEADER last_stretch_header{};
std::vector<std::uint32_t> last_stretch_frame;

namespace {

std::intptr_t as_value(const void *handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

// Window procedure registered with the last RegisterClassA, so that
// DispatchMessageA can reach it.
WNDPROC registered_proc = nullptr;
// Set by PostQuitMessage and lowered only by clear_recorded_calls; while it is set, GetMessageA
// ignores whatever is left in the script.
bool quit_posted = false;

} // namespace

HWND recorded_window()
{
    // The fake handles are distinct nonzero numbers, so they pass null checks and a mixed-up
    // handle shows in the log. They point at nothing and must not be dereferenced.
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1001));
}

HDC recorded_dc()
{
    return reinterpret_cast<HDC>(static_cast<std::uintptr_t>(0x2002));
}

HICON recorded_icon()
{
    return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x3003));
}

HCURSOR recorded_cursor()
{
    return reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(0x4004));
}

void clear_recorded_calls()
{
    recorded_calls.clear();
    // With the procedure forgotten, DispatchMessageA returns 0 and WM_CLOSE sends nothing until a
    // class is registered again.
    registered_proc = nullptr;
    quit_posted = false;
    scripted_messages.clear();
    scripted_default_results.clear();
    last_stretch_header = BITMAPV4HEADER{};
    last_stretch_frame.clear();
}

std::vector<std::string> recorded_call_names()
{
    std::vector<std::string> names;
    names.reserve(recorded_calls.size());
    for (const recorded_call &call : recorded_calls) {
        names.push_back(call.name);
    }
    return names;
}

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    // A null text is logged as an empty string, since std::string cannot be built from a null
    // pointer; the log does not tell the two apart.
    recorded_calls.push_back({"MessageBoxA",
                              {as_value(hWnd), static_cast<std::intptr_t>(uType)},
                              {lpText ? lpText : "", lpCaption ? lpCaption : ""}});
    return IDOK;
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName)
{
    // The name is read as text, so it must be a real string or null, not a MAKEINTRESOURCEA value.
    recorded_calls.push_back({"LoadIconA", {as_value(hInstance)}, {lpIconName ? lpIconName : ""}});
    return recorded_icon();
}

HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName)
{
    // The name is logged as a number because IDC_ARROW is an integer cast to a pointer; reading it
    // as text would access an invalid address.
    recorded_calls.push_back({"LoadCursorA", {as_value(hInstance), as_value(lpCursorName)}, {}});
    return recorded_cursor();
}

WORD WINAPI RegisterClassA(const WNDCLASSA *lpWndClass)
{
    registered_proc = lpWndClass->lpfnWndProc;
    recorded_calls.push_back(
        {"RegisterClassA",
         {static_cast<std::intptr_t>(lpWndClass->style), lpWndClass->cbClsExtra, lpWndClass->cbWndExtra,
          as_value(lpWndClass->hInstance), as_value(lpWndClass->hIcon), as_value(lpWndClass->hCursor),
          as_value(lpWndClass->hbrBackground), as_value(lpWndClass->lpszMenuName)},
         {lpWndClass->lpszClassName ? lpWndClass->lpszClassName : ""}});
    return 1;
}

BOOL WINAPI SetRect(RECT *lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    recorded_calls.push_back({"SetRect", {xLeft, yTop, xRight, yBottom}, {}});
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

// Logs the rectangle before growing it, so the entry holds the caller's client area. For example,
// 0, 0, 640, 480 is logged as such and becomes -1, -21, 641, 481, an outer size of 642 x 502.
BOOL WINAPI AdjustWindowRect(RECT *lpRect, DWORD dwStyle, BOOL bMenu)
{
    recorded_calls.push_back(
        {"AdjustWindowRect",
         {lpRect->left, lpRect->top, lpRect->right, lpRect->bottom, static_cast<std::intptr_t>(dwStyle), bMenu},
         {}});
    // Fixed frame metrics: 1 pixel at the sides and bottom, a 20-pixel caption.
    lpRect->left -= 1;
    lpRect->top -= 21;
    lpRect->right += 1;
    lpRect->bottom += 1;
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam)
{
    recorded_calls.push_back({"CreateWindowExA",
                              {static_cast<std::intptr_t>(dwExStyle), static_cast<std::intptr_t>(dwStyle), X, Y, nWidth,
                               nHeight, as_value(hWndParent), as_value(hMenu), as_value(hInstance), as_value(lpParam)},
                              {lpClassName ? lpClassName : "", lpWindowName ? lpWindowName : ""}});
    // No creation message reaches the window procedure, and a second window would get the same
    // handle.
    return recorded_window();
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    recorded_calls.push_back({"ShowWindow", {as_value(hWnd), nCmdShow}, {}});
    // FALSE is Win32's answer for a window that was hidden before, not an error.
    return FALSE;
}

BOOL WINAPI GetMessageA(MSG *lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    recorded_calls.push_back(
        {"GetMessageA",
         {as_value(hWnd), static_cast<std::intptr_t>(wMsgFilterMin), static_cast<std::intptr_t>(wMsgFilterMax)},
         {}});
    // The scripted messages come first, until the quit message has been
    // posted; without (more of) them the window counts as closed and the loop
    // ends.
    if (!quit_posted && !scripted_messages.empty()) {
        *lpMsg = scripted_messages.front();
        scripted_messages.pop_front();
        return TRUE;
    }
    *lpMsg = MSG{};
    lpMsg->message = WM_QUIT;
    return 0;
}

LRESULT WINAPI DispatchMessageA(const MSG *lpMsg)
{
    recorded_calls.push_back({"DispatchMessageA", {static_cast<std::intptr_t>(lpMsg->message)}, {}});
    if (registered_proc != nullptr) {
        return registered_proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
    }
    return 0;
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    recorded_calls.push_back(
        {"DefWindowProcA",
         {as_value(hWnd), static_cast<std::intptr_t>(Msg), static_cast<std::intptr_t>(wParam), lParam},
         {}});
    // WM_DESTROY runs inside this call, before the result is looked up. If the procedure answers
    // it with PostQuitMessage, the next GetMessageA already ends the loop.
    if (Msg == WM_CLOSE && registered_proc != nullptr) {
        registered_proc(hWnd, WM_DESTROY, 0, 0);
    }
    // Uses find rather than operator[], so asking about an unlisted message does not add it to the
    // script.
    auto scripted = scripted_default_results.find(Msg);
    return scripted == scripted_default_results.end() ? 0 : scripted->second;
}

void WINAPI PostQuitMessage(int nExitCode)
{
    recorded_calls.push_back({"PostQuitMessage", {nExitCode}, {}});
    quit_posted = true;
}

HDC WINAPI GetDC(HWND hWnd)
{
    recorded_calls.push_back({"GetDC", {as_value(hWnd)}, {}});
    return recorded_dc();
}

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *lpRect, BOOL bErase)
{
    // Only the rectangle's address is logged, and no WM_PAINT follows; a paint message has to come
    // from the script.
    recorded_calls.push_back({"InvalidateRect", {as_value(hWnd), as_value(lpRect), bErase}, {}});
    return TRUE;
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC)
{
    recorded_calls.push_back({"ReleaseDC", {as_value(hWnd), as_value(hDC)}, {}});
    return 1;
}

int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                         int SrcHeight, const void *lpBits, const BITMAPINFO *lpbmi, UINT iUsage, DWORD rop)
{
    recorded_calls.push_back(
        {"StretchDIBits",
         {as_value(hdc), xDest, yDest, DestWidth, DestHeight, xSrc, ySrc, SrcWidth, SrcHeight, as_value(lpBits),
          as_value(lpbmi), static_cast<std::intptr_t>(iUsage), static_cast<std::intptr_t>(rop)},
         {}});
    // Cleared first so that a header shorter than BITMAPV4HEADER leaves zeros, not fields from an
    // earlier call. A 40-byte BITMAPINFOHEADER fills the first 40 of the 108 bytes, which both
    // layouts share; a larger size is cut to 108.
    last_stretch_header = BITMAPV4HEADER{};
    std::size_t header_size =
        lpbmi->bmiHeader.biSize < sizeof last_stretch_header ? lpbmi->bmiHeader.biSize : sizeof last_stretch_header;
    std::memcpy(&last_stretch_header, lpbmi, header_size);
    // A negative height marks a top-down bitmap, so the size uses absolute values: 640 by -480
    // gives 307200 words. Widening to long long first keeps the absolute value of the smallest
    // 32-bit number from overflowing.
    std::size_t words = static_cast<std::size_t>(std::abs(static_cast<long long>(lpbmi->bmiHeader.biWidth))) *
                        static_cast<std::size_t>(std::abs(static_cast<long long>(lpbmi->bmiHeader.biHeight)));
    const std::uint32_t *bits = static_cast<const std::uint32_t *>(lpBits);
    // Copies one 32-bit word per pixel, whatever biBitCount says, so lpBits must hold that many
    // words. The copy stays valid after the caller reuses its buffer.
    last_stretch_frame.assign(bits, bits + words);
    return DestHeight;
}
