#include "preview/preview_window.h"

#include "store/texel_store.h"

namespace {

constexpr char class_name[] = "Quenvar";
constexpr DWORD window_style = WS_CAPTION | WS_SYSMENU;
constexpr int window_x = 99;
constexpr int window_y = 99;

// A 32-bit bottom-up bitmap whose masks are the texel word layout, so the
// store is drawn without conversion. Its rows are the image's rows that lie
// in the store: all of them, unless image_width x image_height words exceed
// the store (a PNG wider than 512 with nothing stored, a PNG of pixels smaller
// than a word, a CSV table whose last line is its longest). Then only the
// rows that fit are drawn, at the top, so nothing beyond the store is ever
// read.
BITMAPV4HEADER preview_bitmap_header()
{
    BITMAPV4HEADER header{};
    header.bV4Size = sizeof(BITMAPV4HEADER);
    header.bV4Width = static_cast<LONG>(image_width);
    header.bV4Height = static_cast<LONG>(rows_in_store(image_width, image_height));
    header.bV4Planes = 1;
    header.bV4BitCount = 32;
    header.bV4V4Compression = BI_BITFIELDS;
    header.bV4RedMask = 0x000000FF;
    header.bV4GreenMask = 0x0000FF00;
    header.bV4BlueMask = 0x00FF0000;
    header.bV4AlphaMask = 0xFF000000;
    return header;
}

// Draws the store at twice its size. The positive header height makes the
// rows bottom-up and the negative source height mirrors them back, so row 0
// lands at the top of the client area.
void draw_store(HWND window, const BITMAPV4HEADER &header)
{
    HDC dc = GetDC(window);
    int width = static_cast<int>(image_width);
    int height = static_cast<int>(header.bV4Height);
    StretchDIBits(dc, 0, 0, 2 * width, 2 * height, 0, height + 1, width, -height, texel_store,
                  reinterpret_cast<const BITMAPINFO *>(&header), DIB_RGB_COLORS, SRCCOPY);
    InvalidateRect(window, nullptr, FALSE);
    ReleaseDC(window, dc);
}

} // namespace

LRESULT CALLBACK preview_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    BITMAPV4HEADER header = preview_bitmap_header();
    LRESULT default_result = DefWindowProcA(window, message, wparam, lparam);
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return default_result;
    }
    if (message == WM_NCPAINT) {
        draw_store(window, header);
        return 0;
    }
    return default_result;
}

void run_preview_window(HINSTANCE instance, int show_command)
{
    WNDCLASSA window_class{};
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = preview_window_proc;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconA(instance, "IDI_MAIN_ICON");
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.lpszClassName = class_name;
    RegisterClassA(&window_class);

    RECT frame;
    SetRect(&frame, 0, 0, 2 * static_cast<int>(image_width), 2 * static_cast<int>(image_height));
    AdjustWindowRect(&frame, window_style, FALSE);
    HWND window = CreateWindowExA(0, class_name, class_name, window_style, window_x, window_y, frame.right - frame.left,
                                  frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    ShowWindow(window, show_command);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) != 0) {
        DispatchMessageA(&message);
    }
}
