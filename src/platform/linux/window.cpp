// The preview window's calls on Linux, through SDL.
//
// The window system's events become the messages a window procedure expects:
// the window being shown or exposed sends WM_NCPAINT, the close box WM_CLOSE,
// whose default handling destroys the window and sends WM_DESTROY, and
// GetMessageA returns 0 once PostQuitMessage has been called. Without a
// display no window is made and the message loop ends at once.
//
// The program never destroys its window itself and never shuts SDL down:
// the process ends right after the loop, and its end closes the display
// connection.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/dib_stretch.h"
#include "platform/linux/cp932_text.h"
#include "platform/linux/desktop.h"
#include "platform/linux/main_icon.h"
#include "platform/platform.h"

namespace {

// The frame this layer reckons around a client area: a 1-pixel border on
// every side and a 20-pixel caption. AdjustWindowRect adds it and
// CreateWindowExA takes it off again; the window system draws its own frame
// outside the SDL window.
constexpr int frame_border = 1;
constexpr int frame_caption = 20;

// SDL refuses windows without pixels and windows larger than this.
constexpr int largest_client_side = 16384;

// The narrowest client area of a captioned window: room in the window
// manager's title bar for the icon, a little of the title and the close box,
// as the system that the window calls come from widens narrow windows too.
// The image stays at the top left; the rest of the client area is black.
constexpr int narrowest_captioned_client = 120;

// The one window class and the one window the program makes.
struct window_class_record {
    std::string name;
    WNDPROC procedure = nullptr;
    HICON icon = nullptr;
};

struct window_record {
    SDL_Window *sdl_window = nullptr;
    SDL_Renderer *renderer = nullptr;
    Uint32 id = 0;
    WNDPROC procedure = nullptr;
};

window_class_record registered_class;
window_record preview;
bool quit_posted = false;
int quit_code = 0;
bool drawing_first_frame = false; // the drawing belongs to the display's start

// Handles are addresses of the records, so each kind of handle is distinct.
HWND preview_handle()
{
    return reinterpret_cast<HWND>(&preview);
}
HDC preview_dc()
{
    return reinterpret_cast<HDC>(&preview.renderer);
}
HICON main_icon_handle()
{
    return reinterpret_cast<HICON>(const_cast<std::uint8_t *>(main_icon_rgba));
}
HCURSOR arrow_cursor_handle()
{
    return reinterpret_cast<HCURSOR>(&registered_class);
}

bool window_exists()
{
    return preview.sdl_window != nullptr;
}

bool is_preview(HWND window)
{
    return window != nullptr && window == preview_handle() && window_exists();
}

int client_side(int whole_side, int frame)
{
    int side = whole_side - frame;
    if (side < 1) {
        return 1;
    }
    return side > largest_client_side ? largest_client_side : side;
}

void set_window_icon(const sdl_functions &sdl, SDL_Window *window)
{
    SDL_Surface *icon =
        sdl.CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t *>(main_icon_rgba), main_icon_size, main_icon_size,
                                           32, main_icon_size * 4, SDL_PIXELFORMAT_RGBA32);
    if (icon != nullptr) {
        sdl.SetWindowIcon(window, icon);
        sdl.FreeSurface(icon);
    }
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
    const sdl_functions *sdl = desktop_sdl();
    send_to_preview(WM_DESTROY, 0, 0);
    sdl->DestroyRenderer(preview.renderer);
    sdl->DestroyWindow(preview.sdl_window);
    preview = window_record{};
}

// The message an SDL event stands for; false for events the window does not
// get a message for.
bool message_from_event(const SDL_Event &event, MSG &message)
{
    message = MSG{};
    message.hwnd = preview_handle();
    message.time = event.common.timestamp;
    if (event.type == SDL_WINDOWEVENT && event.window.windowID == preview.id) {
        switch (event.window.event) {
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
            message.message = WM_NCPAINT;
            message.wParam = 1; // the whole frame
            return true;
        case SDL_WINDOWEVENT_CLOSE:
            message.message = WM_CLOSE;
            return true;
        default:
            return false;
        }
    }
    if (event.type == SDL_KEYDOWN && event.key.windowID == preview.id) {
        message.message = WM_KEYDOWN;
        message.wParam = static_cast<WPARAM>(event.key.keysym.sym);
        return true;
    }
    return false;
}

// The SDL pixel format of a 32-bit DIB: its bit fields, or the fixed layout
// of BI_RGB. Alpha is never taken from the bitmap (a plain copy of a 32-bit
// bitmap ignores it), so the format has none.
Uint32 dib_pixel_format(const sdl_functions &sdl, const BITMAPINFO *info)
{
    const BITMAPINFOHEADER &header = info->bmiHeader;
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biPlanes != 1 || header.biBitCount != 32) {
        return SDL_PIXELFORMAT_UNKNOWN;
    }
    if (header.biCompression == BI_RGB) {
        return sdl.MasksToPixelFormatEnum(32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    }
    if (header.biCompression == BI_BITFIELDS) {
        // The red, green and blue masks follow the 40-byte header, where the
        // larger headers keep them too.
        DWORD masks[3];
        std::memcpy(masks, reinterpret_cast<const BYTE *>(info) + sizeof(BITMAPINFOHEADER), sizeof masks);
        return sdl.MasksToPixelFormatEnum(32, masks[0], masks[1], masks[2], 0);
    }
    return SDL_PIXELFORMAT_UNKNOWN;
}

// Copies the planned part of the bitmap into a texture and draws it.
bool draw_dib(const sdl_functions &sdl, SDL_Renderer *renderer, const dib_stretch &plan, const BYTE *first, int pitch,
              Uint32 format)
{
    SDL_Texture *texture =
        sdl.CreateTexture(renderer, format, SDL_TEXTUREACCESS_STATIC, plan.source_width, plan.source_rows);
    if (texture == nullptr) {
        return false;
    }
    sdl.SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    sdl.SetTextureScaleMode(texture, SDL_ScaleModeNearest);
    SDL_Rect destination{plan.dest_x, plan.dest_y, plan.dest_width, plan.dest_height};
    int flip = (plan.mirror_x ? SDL_FLIP_HORIZONTAL : 0) | (plan.mirror_y ? SDL_FLIP_VERTICAL : 0);
    bool drawn = sdl.UpdateTexture(texture, nullptr, first, pitch) == 0 &&
                 sdl.RenderCopyEx(renderer, texture, nullptr, &destination, 0.0, nullptr,
                                  static_cast<SDL_RendererFlip>(flip)) == 0;
    sdl.RenderPresent(renderer);
    sdl.DestroyTexture(texture);
    return drawn;
}

// The window and renderer made for the preview, or why they could not be.
struct made_window {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    Uint32 id = 0;
    std::string failure;
};

// Makes the hidden window with a software renderer; a client area widened
// past `image_width` is painted black beyond it.
void make_window(const sdl_functions &sdl, const std::string &title, SDL_Rect place, int image_width, bool with_icon,
                 made_window &made)
{
    made.window = sdl.CreateWindow(title.c_str(), place.x, place.y, place.w, place.h, SDL_WINDOW_HIDDEN);
    if (made.window == nullptr) {
        made.failure = sdl.GetError();
        return;
    }
    made.renderer = sdl.CreateRenderer(made.window, -1, SDL_RENDERER_SOFTWARE);
    if (made.renderer == nullptr) {
        // The hidden window stays with SDL until the process ends, soon after.
        made.failure = sdl.GetError();
        made.window = nullptr;
        return;
    }
    if (with_icon) {
        set_window_icon(sdl, made.window);
    }
    if (place.w > image_width) {
        SDL_Rect beyond{image_width, 0, place.w - image_width, place.h};
        sdl.SetRenderDrawColor(made.renderer, 0, 0, 0, 255);
        sdl.RenderFillRect(made.renderer, &beyond);
    }
    made.id = sdl.GetWindowID(made.window);
}

void say_no_preview(const std::string &reason)
{
    std::string line = "quenvar: no preview: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The display stopped answering while the window was being shown: the window
// is left as it is and the run goes on as without a display.
void abandon_preview()
{
    preview = window_record{};
}

} // namespace

HICON WINAPI LoadIconA(HINSTANCE, LPCSTR lpIconName)
{
    if (lpIconName != nullptr && reinterpret_cast<std::uintptr_t>(lpIconName) > 0xFFFF &&
        std::strcmp(lpIconName, "IDI_MAIN_ICON") == 0) {
        return main_icon_handle();
    }
    return nullptr;
}

// The window system's own arrow is every window's cursor.
HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR lpCursorName)
{
    return lpCursorName == IDC_ARROW ? arrow_cursor_handle() : nullptr;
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

// Makes the window, hidden, with the client area that the given whole-window
// size leaves inside this layer's frame; (X, Y) is where the whole window
// goes. The window system's own frame takes the place of the reckoned one.
HWND WINAPI CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                            int nHeight, HWND, HMENU, HINSTANCE, LPVOID)
{
    if (window_exists() || lpClassName == nullptr || registered_class.name != lpClassName) {
        return nullptr;
    }
    const sdl_functions *sdl = desktop_sdl();
    if (sdl == nullptr) {
        if (!desktop_failure().empty()) {
            say_no_preview(desktop_failure());
        }
        return nullptr;
    }
    bool captioned = (dwStyle & WS_CAPTION) == WS_CAPTION;
    int image_width = client_side(nWidth, 2 * frame_border);
    SDL_Rect place{X, Y, captioned ? std::max(image_width, narrowest_captioned_client) : image_width,
                   client_side(nHeight, 2 * frame_border + (captioned ? frame_caption : 0))};
    std::string title = utf8_from_cp932(lpWindowName);
    bool with_icon = registered_class.icon == main_icon_handle();
    auto made = std::make_shared<made_window>();
    if (!during_display_start([sdl, title, place, image_width, with_icon, made] {
            make_window(*sdl, title, place, image_width, with_icon, *made);
        })) {
        return nullptr;
    }
    if (made->window == nullptr) {
        say_no_preview(made->failure);
        return nullptr;
    }
    preview.sdl_window = made->window;
    preview.renderer = made->renderer;
    preview.id = made->id;
    preview.procedure = registered_class.procedure;
    return preview_handle();
}

// Showing the window has its frame painted: WM_NCPAINT is sent at once. The
// first frame ends the display's start.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    if (!is_preview(hWnd)) {
        return FALSE;
    }
    const sdl_functions *sdl = desktop_sdl();
    SDL_Window *window = preview.sdl_window;
    if (nCmdShow == SW_HIDE) {
        sdl->HideWindow(window);
        return FALSE;
    }
    if (!during_display_start([sdl, window] { sdl->ShowWindow(window); })) {
        abandon_preview();
        return FALSE;
    }
    drawing_first_frame = true;
    send_to_preview(WM_NCPAINT, 1, 0);
    drawing_first_frame = false;
    end_display_start();
    return FALSE;
}

// Waits for the next message for the window. Returns 0 with WM_QUIT once the
// quit message has been posted, and also when there is no window, since then
// nothing could ever end the loop.
BOOL WINAPI GetMessageA(MSG *lpMsg, HWND, UINT, UINT)
{
    const sdl_functions *sdl = desktop_sdl();
    for (;;) {
        if (quit_posted || !window_exists()) {
            *lpMsg = MSG{};
            lpMsg->message = WM_QUIT;
            lpMsg->wParam = static_cast<WPARAM>(quit_code);
            return 0;
        }
        SDL_Event event;
        if (sdl->WaitEvent(&event) == 0) {
            quit_posted = true; // the event queue failed: nothing more can arrive
            continue;
        }
        if (message_from_event(event, *lpMsg)) {
            return TRUE;
        }
    }
}

LRESULT WINAPI DispatchMessageA(const MSG *lpMsg)
{
    if (!is_preview(lpMsg->hwnd)) {
        return 0;
    }
    return send_to_preview(lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// The frame is the window system's to paint; the close request destroys the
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
// and mirrored as GDI does it (see dib_stretch.h). Reads only the rows and
// columns that it draws. Returns the bitmap's number of rows, or 0 when
// nothing could be drawn.
int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                         int SrcHeight, const void *lpBits, const BITMAPINFO *lpbmi, UINT iUsage, DWORD rop)
{
    const sdl_functions *sdl = desktop_sdl();
    if (sdl == nullptr || hdc != preview_dc() || !window_exists() || lpBits == nullptr || lpbmi == nullptr ||
        iUsage != DIB_RGB_COLORS || rop != SRCCOPY) {
        return 0;
    }
    Uint32 format = dib_pixel_format(*sdl, lpbmi);
    if (format == SDL_PIXELFORMAT_UNKNOWN) {
        return 0;
    }
    dib_stretch plan;
    if (!plan_dib_stretch(xDest, yDest, DestWidth, DestHeight, xSrc, ySrc, SrcWidth, SrcHeight,
                          lpbmi->bmiHeader.biWidth, lpbmi->bmiHeader.biHeight, plan)) {
        return 0;
    }
    int pitch = lpbmi->bmiHeader.biWidth * 4;
    const BYTE *first = static_cast<const BYTE *>(lpBits) + static_cast<std::int64_t>(plan.source_row) * pitch +
                        static_cast<std::int64_t>(plan.source_x) * 4;
    SDL_Renderer *renderer = preview.renderer;
    bool drawn = false;
    if (!drawing_first_frame) {
        drawn = draw_dib(*sdl, renderer, plan, first, pitch, format);
    } else {
        auto first_frame = std::make_shared<bool>(false);
        if (!during_display_start([sdl, renderer, plan, first, pitch, format, first_frame] {
                *first_frame = draw_dib(*sdl, renderer, plan, first, pitch, format);
            })) {
            abandon_preview();
            return 0;
        }
        drawn = *first_frame;
    }
    if (!drawn) {
        return 0;
    }
    LONG rows = lpbmi->bmiHeader.biHeight;
    return rows < 0 ? -rows : rows;
}
