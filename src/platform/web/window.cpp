// The preview window's calls in the page.
//
// The window is the page's canvas. Its client area is a pixel buffer here,
// kept only for the rows that StretchDIBits has drawn into (from the top of
// the client area down to the lowest row drawn), so a huge window over a
// store with few rows costs no more than those rows; every drawing is handed
// to the page. The pixels keep the bitmap's alpha byte, for the page's
// transparency view; the preview itself is opaque. The page cannot wait for a close box while the program runs,
// so the run goes on as if the preview were closed at once: once the frame
// has been drawn, GetMessageA delivers WM_CLOSE, whose default handling
// destroys the window and sends WM_DESTROY, and returns 0 after
// PostQuitMessage. The canvas keeps the last frame until the next file. The
// class, the message routing and the checks of StretchDIBits are
// window_bookkeeping.cpp's.
#include <cstdint>
#include <string>
#include <vector>

#include <emscripten.h>

#include "platform/dib_stretch.h"
#include "platform/platform.h"
#include "platform/web/preview_state.h"
#include "platform/window_bookkeeping.h"

namespace {

// The canvas side of the one window the program makes.
struct canvas_window {
    bool close_sent = false;
    std::string title; // code page 932, as given
    int width = 0;     // the client area
    int height = 0;
    int rows = 0;                     // rows drawn from the top so far; the pixels hold these
    std::vector<std::uint8_t> pixels; // red, green, blue, alpha; rows from the top
};

canvas_window canvas;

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

// The red, green and blue fields of the given masks, then the alpha field:
// the 8 bits the colours leave, invalid (opaque) when they leave other bits.
// False unless each colour is 8 contiguous bits.
bool colour_fields_of(const DWORD masks[3], colour_field fields[4])
{
    for (int colour = 0; colour < 3; ++colour) {
        fields[colour] = field_of(masks[colour]);
        if (!fields[colour].valid) {
            return false;
        }
    }
    fields[3] = field_of(~(masks[0] | masks[1] | masks[2]));
    return true;
}

// Grows the pixels to the client area's rows down to `bottom` (at most the
// client area's height); new rows are opaque black, as the client area
// before any drawing.
void cover_rows(std::int64_t bottom)
{
    int rows = static_cast<int>(bottom < canvas.height ? bottom : canvas.height);
    if (rows <= canvas.rows) {
        return;
    }
    std::size_t old_size = canvas.pixels.size();
    canvas.pixels.resize(static_cast<std::size_t>(canvas.width) * rows * 4, 0);
    for (std::size_t alpha = old_size + 3; alpha < canvas.pixels.size(); alpha += 4) {
        canvas.pixels[alpha] = 0xFF;
    }
    canvas.rows = rows;
}

// Copies the planned part of the bitmap into the client area: destination
// pixel k of the planned rectangle shows source pixel k * S / D of the planned
// source, counted from the far end on a mirrored axis. Pixels outside the
// client area are left out.
void draw_dib(const dib_stretch &plan, const void *bits, LONG bitmap_width, const colour_field fields[4])
{
    const auto *words = static_cast<const std::uint32_t *>(bits);
    cover_rows(static_cast<std::int64_t>(plan.dest_y) + plan.dest_height);
    for (int j = 0; j < plan.dest_height; ++j) {
        int y = plan.dest_y + j;
        if (y < 0 || y >= canvas.rows) {
            continue;
        }
        std::int64_t step_y = static_cast<std::int64_t>(j) * plan.source_rows / plan.dest_height;
        std::int64_t row = plan.source_row + (plan.mirror_y ? plan.source_rows - 1 - step_y : step_y);
        const std::uint32_t *source_row = words + row * bitmap_width;
        for (int i = 0; i < plan.dest_width; ++i) {
            int x = plan.dest_x + i;
            if (x < 0 || x >= canvas.width) {
                continue;
            }
            std::int64_t step_x = static_cast<std::int64_t>(i) * plan.source_width / plan.dest_width;
            std::uint32_t word = source_row[plan.source_x + (plan.mirror_x ? plan.source_width - 1 - step_x : step_x)];
            std::uint8_t *pixel = &canvas.pixels[(static_cast<std::size_t>(y) * canvas.width + x) * 4];
            for (int colour = 0; colour < 3; ++colour) {
                pixel[colour] = static_cast<std::uint8_t>(word >> fields[colour].shift);
            }
            pixel[3] = fields[3].valid ? static_cast<std::uint8_t>(word >> fields[3].shift) : 0xFF;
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
    forget_window_bookkeeping();
    canvas = canvas_window{};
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

// Makes the window with the client area that the given whole-window size
// leaves inside this layer's frame; the page shows it once it is drawn.
HWND WINAPI CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int, int, int nWidth,
                            int nHeight, HWND, HMENU, HINSTANCE, LPVOID)
{
    if (!preview_can_be_made(lpClassName)) {
        return nullptr;
    }
    client_area client = client_area_of(nWidth, nHeight, dwStyle);
    canvas.width = client.width;
    canvas.height = client.height;
    canvas.title = lpWindowName != nullptr ? lpWindowName : "";
    return preview_made();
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
    if (message_loop_over() || canvas.close_sent) {
        return quit_message(lpMsg);
    }
    canvas.close_sent = true;
    *lpMsg = MSG{};
    lpMsg->hwnd = preview_handle();
    lpMsg->message = WM_CLOSE;
    return TRUE;
}

// The close request destroys the window; the page keeps its last frame.
void release_backend_window()
{
    canvas = canvas_window{};
}

// Nearest pixels into the client area, then the rows drawn so far to the
// page (none when nothing has been drawn).
bool draw_into_preview(const dib_stretch &plan, const void *bits, LONG bitmap_width, const DWORD masks[3])
{
    colour_field fields[4];
    if (!colour_fields_of(masks, fields)) {
        return false;
    }
    draw_dib(plan, bits, bitmap_width, fields);
    if (canvas.width > 0 && canvas.rows > 0) {
        page_preview_hook(canvas.title.data(), static_cast<int>(canvas.title.size()), canvas.pixels.data(),
                          canvas.width, canvas.rows);
    }
    return true;
}
