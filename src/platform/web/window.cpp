// The preview window's calls in the page.
//
// The window is the page's canvas. Its client area is a pixel buffer here,
// opaque black until StretchDIBits draws into it, and every drawing is handed
// to the page. The page cannot wait for a close box while the program runs,
// so the run goes on as if the preview were closed at once: once the frame
// has been drawn, GetMessageA delivers WM_CLOSE, whose default handling
// destroys the window and sends WM_DESTROY, and returns 0 after
// PostQuitMessage. The canvas keeps the last frame until the next file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <emscripten.h>

#include "platform/dib_stretch.h"
#include "platform/platform.h"
#include "platform/web/preview_state.h"

namespace {

// The frame this layer reckons around a client area, as on the desktop: a
// 1-pixel border on every side and a 20-pixel caption. AdjustWindowRect adds
// it and CreateWindowExA takes it off again; the canvas has no frame.
constexpr int frame_border = 1;
constexpr int frame_caption = 20;

// The largest canvas side the page is given.
constexpr int largest_client_side = 16384;

struct window_class_record {
    std::string name;
    WNDPROC procedure = nullptr;
};

struct window_record {
    bool exists = false;
    bool close_sent = false;
    WNDPROC procedure = nullptr;
    std::string title; // code page 932, as given
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // red, green, blue, alpha; rows from the top
};

window_class_record registered_class;
window_record preview;
bool quit_posted = false;
int quit_code = 0;

// Handles are addresses of the records, so each kind of handle is distinct.
HWND preview_handle()
{
    return reinterpret_cast<HWND>(&preview);
}
HDC preview_dc()
{
    return reinterpret_cast<HDC>(&preview.pixels);
}

bool is_preview(HWND window)
{
    return window != nullptr && window == preview_handle() && preview.exists;
}

int client_side(int whole_side, int frame)
{
    int side = whole_side - frame;
    if (side < 1) {
        return 1;
    }
    return side > largest_client_side ? largest_client_side : side;
}

LRESULT send_to_preview(UINT message, WPARAM wparam, LPARAM lparam)
{
    if (preview.procedure == nullptr) {
        return 0;
    }
    return preview.procedure(preview_handle(), message, wparam, lparam);
}

// The default handling of the close request: WM_DESTROY reaches the window
// procedure while the window still exists, then the window goes.
void destroy_preview()
{
    send_to_preview(WM_DESTROY, 0, 0);
    preview = window_record{};
}

// Where one colour of a 32-bit pixel sits: 8 contiguous bits.
struct colour_field {
    int shift = 0;
    bool valid = false;
};

colour_field field_of(DWORD mask)
{
    colour_field field;
    if (mask == 0) {
        return field;
    }
    while ((mask & 1U) == 0) {
        mask >>= 1;
        ++field.shift;
    }
    field.valid = mask == 0xFFU;
    return field;
}

// The red, green and blue fields of a 32-bit DIB: its bit fields, or the
// fixed layout of BI_RGB. Alpha is never taken from the bitmap (a plain copy
// of a 32-bit bitmap ignores it). False for any other bitmap.
bool dib_colour_fields(const BITMAPINFO *info, colour_field fields[3])
{
    const BITMAPINFOHEADER &header = info->bmiHeader;
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biPlanes != 1 || header.biBitCount != 32) {
        return false;
    }
    DWORD masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
    if (header.biCompression == BI_BITFIELDS) {
        // The masks follow the 40-byte header, where the larger headers keep
        // them too.
        std::memcpy(masks, reinterpret_cast<const BYTE *>(info) + sizeof(BITMAPINFOHEADER), sizeof masks);
    } else if (header.biCompression != BI_RGB) {
        return false;
    }
    for (int colour = 0; colour < 3; ++colour) {
        fields[colour] = field_of(masks[colour]);
        if (!fields[colour].valid) {
            return false;
        }
    }
    return true;
}

// Copies the planned part of the bitmap into the client area: destination
// pixel k of the planned rectangle shows source pixel k * S / D of the planned
// source, counted from the far end on a mirrored axis. Pixels outside the
// client area are left out.
void draw_dib(const dib_stretch &plan, const void *bits, LONG bitmap_width, const colour_field fields[3])
{
    const auto *words = static_cast<const std::uint32_t *>(bits);
    for (int j = 0; j < plan.dest_height; ++j) {
        int y = plan.dest_y + j;
        if (y < 0 || y >= preview.height) {
            continue;
        }
        std::int64_t step_y = static_cast<std::int64_t>(j) * plan.source_rows / plan.dest_height;
        std::int64_t row = plan.source_row + (plan.mirror_y ? plan.source_rows - 1 - step_y : step_y);
        const std::uint32_t *source_row = words + row * bitmap_width;
        for (int i = 0; i < plan.dest_width; ++i) {
            int x = plan.dest_x + i;
            if (x < 0 || x >= preview.width) {
                continue;
            }
            std::int64_t step_x = static_cast<std::int64_t>(i) * plan.source_width / plan.dest_width;
            std::uint32_t word = source_row[plan.source_x + (plan.mirror_x ? plan.source_width - 1 - step_x : step_x)];
            std::uint8_t *pixel = &preview.pixels[(static_cast<std::size_t>(y) * preview.width + x) * 4];
            for (int colour = 0; colour < 3; ++colour) {
                pixel[colour] = static_cast<std::uint8_t>(word >> fields[colour].shift);
            }
            pixel[3] = 0xFF;
        }
    }
}

} // namespace

// The page's canvas takes the client area as it stands, and its title (code
// page 932, as TextDecoder's Shift_JIS reads it).
EM_JS(void, page_preview_hook, (const char *title, int title_size, const std::uint8_t *pixels, int width, int height), {
    var show = Module['quenvarShowPreview'];
    if (show) {
        show(new TextDecoder('shift_jis').decode(HEAPU8.slice(title, title + title_size)),
             new Uint8ClampedArray(HEAPU8.slice(pixels, pixels + width * height * 4).buffer), width, height);
    }
});

void forget_preview_window()
{
    registered_class = window_class_record{};
    preview = window_record{};
    quit_posted = false;
    quit_code = 0;
}

// The page has no icons of the program's and the cursor is the browser's.
HICON WINAPI LoadIconA(HINSTANCE, LPCSTR)
{
    return nullptr;
}

HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR)
{
    return nullptr;
}

WORD WINAPI RegisterClassA(const WNDCLASSA *lpWndClass)
{
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr) {
        return 0;
    }
    registered_class.name = lpWndClass->lpszClassName;
    registered_class.procedure = lpWndClass->lpfnWndProc;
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

// Makes the window with the client area that the given whole-window size
// leaves inside this layer's frame; the page shows it once it is drawn.
HWND WINAPI CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int, int, int nWidth,
                            int nHeight, HWND, HMENU, HINSTANCE, LPVOID)
{
    if (preview.exists || lpClassName == nullptr || registered_class.name != lpClassName) {
        return nullptr;
    }
    int caption = (dwStyle & WS_CAPTION) == WS_CAPTION ? frame_caption : 0;
    preview.width = client_side(nWidth, 2 * frame_border);
    preview.height = client_side(nHeight, 2 * frame_border + caption);
    preview.pixels.assign(static_cast<std::size_t>(preview.width) * preview.height * 4, 0);
    for (std::size_t alpha = 3; alpha < preview.pixels.size(); alpha += 4) {
        preview.pixels[alpha] = 0xFF;
    }
    preview.procedure = registered_class.procedure;
    preview.title = lpWindowName != nullptr ? lpWindowName : "";
    preview.exists = true;
    return preview_handle();
}

// Showing the window has its frame painted: WM_NCPAINT is sent at once.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    if (!is_preview(hWnd) || nCmdShow == SW_HIDE) {
        return FALSE;
    }
    send_to_preview(WM_NCPAINT, 1, 0);
    return FALSE;
}

// The first message is the close request; 0 with WM_QUIT once the quit
// message has been posted, or when there is no window.
BOOL WINAPI GetMessageA(MSG *lpMsg, HWND, UINT, UINT)
{
    *lpMsg = MSG{};
    if (quit_posted || !preview.exists || preview.close_sent) {
        lpMsg->message = WM_QUIT;
        lpMsg->wParam = static_cast<WPARAM>(quit_code);
        return 0;
    }
    preview.close_sent = true;
    lpMsg->hwnd = preview_handle();
    lpMsg->message = WM_CLOSE;
    return TRUE;
}

LRESULT WINAPI DispatchMessageA(const MSG *lpMsg)
{
    if (!is_preview(lpMsg->hwnd)) {
        return 0;
    }
    return send_to_preview(lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// The close request destroys the window.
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

// The window procedure draws only for WM_NCPAINT, so there is nothing to
// repaint later.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *, BOOL)
{
    return is_preview(hWnd) ? TRUE : FALSE;
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC)
{
    return is_preview(hWnd) && hDC == preview_dc() ? 1 : 0;
}

// A plain copy (SRCCOPY) of a 32-bit bitmap into the client area, stretched
// and mirrored as GDI does it (see dib_stretch.h), then shown in the page.
// Reads only the rows and columns that it draws. Returns the bitmap's number
// of rows, or 0 when nothing could be drawn.
int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                         int SrcHeight, const void *lpBits, const BITMAPINFO *lpbmi, UINT iUsage, DWORD rop)
{
    colour_field fields[3];
    if (hdc != preview_dc() || !preview.exists || lpBits == nullptr || lpbmi == nullptr || iUsage != DIB_RGB_COLORS ||
        rop != SRCCOPY || !dib_colour_fields(lpbmi, fields)) {
        return 0;
    }
    dib_stretch plan;
    if (!plan_dib_stretch(xDest, yDest, DestWidth, DestHeight, xSrc, ySrc, SrcWidth, SrcHeight,
                          lpbmi->bmiHeader.biWidth, lpbmi->bmiHeader.biHeight, plan)) {
        return 0;
    }
    draw_dib(plan, lpBits, lpbmi->bmiHeader.biWidth, fields);
    page_preview_hook(preview.title.data(), static_cast<int>(preview.title.size()), preview.pixels.data(),
                      preview.width, preview.height);
    LONG rows = lpbmi->bmiHeader.biHeight;
    return rows < 0 ? -rows : rows;
}
