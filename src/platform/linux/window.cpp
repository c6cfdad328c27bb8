// The preview window's calls on Linux, through SDL: the window made and
// shown, its events, and its drawing. The class, the message routing and the
// checks of StretchDIBits are window_bookkeeping.cpp's.
//
// The window system's events become the messages a window procedure expects:
// the window being shown or exposed sends WM_NCPAINT, the close box WM_CLOSE,
// whose default handling destroys the window and sends WM_DESTROY, and
// GetMessageA returns 0 once PostQuitMessage has been called. Without a
// display no window is made and the message loop ends at once.
//
// The window lives in the display's own process (display_run_side.h), forked by
// CreateWindowExA with the texel store as it is then: that process
// (`show_preview`) makes the window, shows it, draws it and runs the message
// loop, all on its one thread, and ends when the loop ends, which closes the
// display connection. In the run's own process ShowWindow waits, within the
// bound on the start's silence, until the window is mapped, and GetMessageA
// until the display's process has ended, whatever ended it, or the display
// stopped answering; then it returns the quit message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/dib_stretch.h"
#include "platform/linux/cp932_text.h"
#include "platform/linux/display_run_side.h"
#include "platform/linux/main_icon.h"
#include "platform/linux/plain_put.h"
#include "platform/linux/sdl_library.h"
#include "platform/linux/xlib_handlers.h"
#include "platform/platform.h"
#include "platform/window_bookkeeping.h"
#include "store/stderr_line.h"

namespace {

// The narrowest client area of a captioned window: room in the window
// manager's title bar for the icon, a little of the title and the close box,
// as the system that the window calls come from widens narrow windows too.
// The image stays at the top left; the rest of the client area is black.
constexpr int narrowest_captioned_client = 120;

// The SDL side of the one window the program makes.
struct desktop_window {
    SDL_Window *sdl_window = nullptr;
    SDL_Renderer *renderer = nullptr;
    Uint32 id = 0;
};

desktop_window sdl_preview;
char arrow_cursor = 0; // its address is the arrow cursor's handle

// Handles are addresses of this layer's objects, so each kind is distinct.
HICON main_icon_handle()
{
    return reinterpret_cast<HICON>(const_cast<std::uint8_t *>(main_icon_rgba));
}
HCURSOR arrow_cursor_handle()
{
    return reinterpret_cast<HCURSOR>(&arrow_cursor);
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

// The message an SDL event stands for; false for events the window does not
// get a message for.
bool message_from_event(const SDL_Event &event, MSG &message)
{
    message = MSG{};
    message.hwnd = preview_handle();
    message.time = event.common.timestamp;
    if (event.type == SDL_WINDOWEVENT && event.window.windowID == sdl_preview.id) {
        // SDL's word that the window is shown is the first paint's own
        // occasion, which `show_preview` sends itself: painted once, not twice
        // (over a slow link each paint is the whole image again).
        switch (event.window.event) {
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
    if (event.type == SDL_KEYDOWN && event.key.windowID == sdl_preview.id) {
        message.message = WM_KEYDOWN;
        message.wParam = static_cast<WPARAM>(event.key.keysym.sym);
        return true;
    }
    return false;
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
    put_window_pixels_if_refused(sdl_preview.sdl_window);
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
    write_stderr_line("", "no preview: " + reason);
}

// What the display's process is to show: worked out by the run from the
// window calls, read by the process it forks.
struct preview_plan {
    std::string title;
    SDL_Rect place;
    int image_width;
    bool with_icon;
};

// The display's process for the preview: the window made, shown and drawn,
// then the message loop until the window is destroyed. Its messages go to
// the registered window procedure, as DispatchMessageA sends them.
[[noreturn]] void show_preview(const void *data)
{
    const preview_plan &plan = *static_cast<const preview_plan *>(data);
    const sdl_functions &sdl = start_desktop("");
    made_window made;
    make_window(sdl, plan.title, plan.place, plan.image_width, plan.with_icon, made);
    if (made.window == nullptr) {
        report_failure(made.failure);
        end_display_process();
    }
    sdl_preview = desktop_window{made.window, made.renderer, made.id};
    note_preview_window(made.window);
    preview_made();
    report_made();
    // SDL returns once the display has said the window is mapped, however
    // deep the window manager puts it: on the screen. Its first frame may
    // take long over a slow link, which the watch's answers cover.
    sdl.ShowWindow(sdl_preview.sdl_window);
    report_shown();
    send_to_preview(WM_NCPAINT, 1, 0);
    MSG message{};
    while (!message_loop_over()) {
        SDL_Event event;
        if (sdl.WaitEvent(&event) == 0) {
            PostQuitMessage(0); // the event queue failed: nothing more can arrive
        } else if (message_from_event(event, message)) {
            DispatchMessageA(&message);
        }
    }
    end_display_process();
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

// Forks the display's process, which makes the window with the client area
// that the given whole-window size leaves inside this layer's frame, (X, Y)
// where the whole window goes, and shows it; the window system's own frame
// takes the place of the reckoned one. In the run the handle stands for that
// window.
HWND WINAPI CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                            int nHeight, HWND, HMENU, HINSTANCE, LPVOID)
{
    if (!preview_can_be_made(lpClassName)) {
        return nullptr;
    }
    if (!display_may_be_there()) {
        if (!display_unusable_reason().empty()) {
            say_no_preview(display_unusable_reason());
        }
        return nullptr;
    }
    bool captioned = (dwStyle & WS_CAPTION) == WS_CAPTION;
    client_area client = client_area_of(nWidth, nHeight, dwStyle);
    preview_plan plan{
        utf8_from_cp932(lpWindowName),
        SDL_Rect{X, Y, captioned ? std::max(client.width, narrowest_captioned_client) : client.width, client.height},
        client.width, registered_class_icon() == main_icon_handle()};
    return start_display_child(show_preview, &plan) ? preview_made() : nullptr;
}

// The display's process shows the window and paints its frame at once; here
// the run waits, within the bound on the start's silence, until the window
// is mapped, or for why there will be no window.
BOOL WINAPI ShowWindow(HWND hWnd, int)
{
    if (!is_preview(hWnd)) {
        return FALSE;
    }
    display_start start = wait_for_display_start();
    if (start != display_start::shown) {
        if (start == display_start::unusable) {
            say_no_preview(display_unusable_reason());
        }
        forget_preview();
    }
    return FALSE;
}

// Returns 0 with WM_QUIT once the display's process has ended, whatever
// ended it, and at once when there is no window.
BOOL WINAPI GetMessageA(MSG *lpMsg, HWND, UINT, UINT)
{
    if (preview_exists()) {
        wait_for_display_end(); // a display that stopped answering closes the window too
        forget_preview();
    }
    return quit_message(lpMsg);
}

// The close request destroys the window; the window system's frame goes with
// it.
void release_backend_window()
{
    if (sdl_preview.sdl_window == nullptr) {
        return;
    }
    const sdl_functions &sdl = desktop_sdl();
    sdl.DestroyRenderer(sdl_preview.renderer);
    sdl.DestroyWindow(sdl_preview.sdl_window);
    sdl_preview = desktop_window{};
}

// The bitmap goes through a texture of its own pixel format, drawn with SDL's
// nearest-pixel scaling and mirroring; only the display's process draws.
bool draw_into_preview(const dib_stretch &plan, const void *bits, LONG bitmap_width, const DWORD masks[3])
{
    if (sdl_preview.renderer == nullptr) {
        return false;
    }
    const sdl_functions &sdl = desktop_sdl();
    // Alpha is never taken from the bitmap, so the format has none.
    Uint32 format = sdl.MasksToPixelFormatEnum(32, masks[0], masks[1], masks[2], 0);
    if (format == SDL_PIXELFORMAT_UNKNOWN) {
        return false;
    }
    int pitch = bitmap_width * 4;
    const BYTE *first = static_cast<const BYTE *>(bits) + static_cast<std::int64_t>(plan.source_row) * pitch +
                        static_cast<std::int64_t>(plan.source_x) * 4;
    return draw_dib(sdl, sdl_preview.renderer, plan, first, pitch, format);
}
