#include "platform/window_bookkeeping.h"

#include <cstring>
#include <string>

namespace {

// The frame this layer reckons around a client area: a 1-pixel border on
// every side and a 20-pixel caption. AdjustWindowRect adds it and the
// backends' CreateWindowExA takes it off again through client_area_of.
constexpr int frame_border = 1;
constexpr int frame_caption = 20;

constexpr int largest_client_side = 16384;

// The one window class and the one window the program makes.
struct window_class_record {
    std::string name;
    WNDPROC procedure = nullptr;
    HICON icon = nullptr;
};

struct window_record {
    bool exists = false;
    WNDPROC procedure = nullptr;
    char device_context = 0; // its address is the window's DC
};

window_class_record registered_class;
window_record preview;
bool quit_posted = false;
int quit_code = 0;

int client_side(int whole_side, int frame)
{
    int side = whole_side - frame;
    if (side < 1) {
        return 1;
    }
    return side > largest_client_side ? largest_client_side : side;
}

// The default handling of the close request: WM_DESTROY reaches the window
// procedure while the window still exists, then the window goes.
void destroy_preview()
{
    send_to_preview(WM_DESTROY, 0, 0);
    release_backend_window();
    preview = window_record{};
}

// The red, green and blue masks of a 32-bit DIB: its bit fields, or the fixed
// layout of BI_RGB. Alpha is never taken from the bitmap (a plain copy of a
// 32-bit bitmap ignores it). False for any other bitmap.
bool dib_colour_masks(const BITMAPINFO *info, DWORD masks[3])
{
    const BITMAPINFOHEADER &header = info->bmiHeader;
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biPlanes != 1 || header.biBitCount != 32) {
        return false;
    }
    if (header.biCompression == BI_RGB) {
        masks[0] = 0x00FF0000;
        masks[1] = 0x0000FF00;
        masks[2] = 0x000000FF;
        return true;
    }
    if (header.biCompression == BI_BITFIELDS) {
        // The masks follow the 40-byte header, where the larger headers keep
        // them too.
        std::memcpy(masks, reinterpret_cast<const BYTE *>(info) + sizeof(BITMAPINFOHEADER), 3 * sizeof(DWORD));
        return true;
    }
    return false;
}

} // namespace

client_area client_area_of(int window_width, int window_height, DWORD style)
{
    int caption = (style & WS_CAPTION) == WS_CAPTION ? frame_caption : 0;
    return client_area{client_side(window_width, 2 * frame_border),
                       client_side(window_height, 2 * frame_border + caption)};
}

bool preview_can_be_made(LPCSTR class_name)
{
    return !preview.exists && class_name != nullptr && registered_class.name == class_name;
}

HICON registered_class_icon()
{
    return registered_class.icon;
}

HWND preview_made()
{
    preview.exists = true;
    preview.procedure = registered_class.procedure;
    return preview_handle();
}

bool preview_exists()
{
    return preview.exists;
}

bool is_preview(HWND window)
{
    return window != nullptr && window == preview_handle() && preview.exists;
}

// Handles are addresses in the window's record, so each kind is distinct.
HWND preview_handle()
{
    return reinterpret_cast<HWND>(&preview);
}

HDC preview_dc()
{
    return reinterpret_cast<HDC>(&preview.device_context);
}

LRESULT send_to_preview(UINT message, WPARAM wparam, LPARAM lparam)
{
    if (preview.procedure == nullptr) {
        return 0;
    }
    return preview.procedure(preview_handle(), message, wparam, lparam);
}

void forget_preview()
{
    preview = window_record{};
}

bool message_loop_over()
{
    return quit_posted || !preview.exists;
}

BOOL quit_message(MSG *message)
{
    *message = MSG{};
    message->message = WM_QUIT;
    message->wParam = static_cast<WPARAM>(quit_code);
    return 0;
}

void forget_window_bookkeeping()
{
    registered_class = window_class_record{};
    preview = window_record{};
    quit_posted = false;
    quit_code = 0;
}

WORD WINAPI RegisterClassA(const WNDCLASSA *lpWndClass)
{
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr) {
        return 0;
    }
    registered_class.name = lpWndClass->lpszClassName;
    registered_class.procedure = lpWndClass->lpfnWndProc;
    registered_class.icon = lpWndClass->hIcon;
    return 1;
}

BOOL WINAPI SetRect(RECT *lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL WINAPI AdjustWindowRect(RECT *lpRect, DWORD dwStyle, BOOL)
{
    lpRect->left -= frame_border;
    lpRect->right += frame_border;
    lpRect->top -= frame_border + ((dwStyle & WS_CAPTION) == WS_CAPTION ? frame_caption : 0);
    lpRect->bottom += frame_border;
    return TRUE;
}

LRESULT WINAPI DispatchMessageA(const MSG *lpMsg)
{
    if (!is_preview(lpMsg->hwnd)) {
        return 0;
    }
    return send_to_preview(lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// The frame is not the program's to paint; the close request destroys the
// window.
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM, LPARAM)
{
    if (Msg == WM_CLOSE && is_preview(hWnd)) {
        destroy_preview();
    }
    return 0;
}

void WINAPI PostQuitMessage(int nExitCode)
{
    quit_posted = true;
    quit_code = nExitCode;
}

HDC WINAPI GetDC(HWND hWnd)
{
    return is_preview(hWnd) ? preview_dc() : nullptr;
}

// Nothing erases the client area and the window procedure draws only for
// WM_NCPAINT, so there is nothing to repaint later.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *, BOOL)
{
    return is_preview(hWnd) ? TRUE : FALSE;
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC)
{
    return is_preview(hWnd) && hDC == preview_dc() ? 1 : 0;
}

// A plain copy (SRCCOPY) of a 32-bit bitmap into the client area, stretched
// and mirrored as GDI does it (see dib_stretch.h), drawn by the backend.
// Reads only the rows and columns that it draws. Returns the bitmap's number
// of rows, or 0 when nothing could be drawn.
int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                         int SrcHeight, const void *lpBits, const BITMAPINFO *lpbmi, UINT iUsage, DWORD rop)
{
    DWORD masks[3];
    if (hdc != preview_dc() || !preview.exists || lpBits == nullptr || lpbmi == nullptr || iUsage != DIB_RGB_COLORS ||
        rop != SRCCOPY || !dib_colour_masks(lpbmi, masks)) {
        return 0;
    }
    dib_stretch plan;
    if (!plan_dib_stretch(xDest, yDest, DestWidth, DestHeight, xSrc, ySrc, SrcWidth, SrcHeight,
                          lpbmi->bmiHeader.biWidth, lpbmi->bmiHeader.biHeight, plan) ||
        !draw_into_preview(plan, lpBits, lpbmi->bmiHeader.biWidth, masks)) {
        return 0;
    }
    LONG rows = lpbmi->bmiHeader.biHeight;
    return rows < 0 ? -rows : rows;
}
