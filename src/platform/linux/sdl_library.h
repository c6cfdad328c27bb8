// SDL, loaded from the system's libSDL2 only in the display's own process
// (display_process_side.h), only once a display has answered.
//
// SDL and the window-system libraries it needs are not linked into the
// program: a conversion run never opens a GUI library itself, and a run
// without a display starts as small and fast as the program itself. The
// display's process connects to the display named in the environment with
// the window system's own library (display_watch.h), then loads libSDL2,
// looks up the few functions below and starts SDL's video on the driver of
// that display, all on its one thread, where the window's events and redraws
// are handled later too. On X11 the program's own handlers of Xlib's errors
// (xlib_handlers.h) are in place before SDL opens the display.
#pragma once

#include <SDL.h>

#include <string>

struct SDL_SysWMinfo;

#define QUENVAR_SDL_FUNCTIONS(X)                                                                                       \
    X(SetHintWithPriority)                                                                                             \
    X(Init)                                                                                                            \
    X(GetCurrentVideoDriver)                                                                                           \
    X(GetError)                                                                                                        \
    X(ShowSimpleMessageBox)                                                                                            \
    X(CreateWindow)                                                                                                    \
    X(GetWindowID)                                                                                                     \
    X(SetWindowIcon)                                                                                                   \
    X(ShowWindow)                                                                                                      \
    X(HideWindow)                                                                                                      \
    X(DestroyWindow)                                                                                                   \
    X(CreateRGBSurfaceWithFormatFrom)                                                                                  \
    X(FreeSurface)                                                                                                     \
    X(CreateRenderer)                                                                                                  \
    X(DestroyRenderer)                                                                                                 \
    X(CreateTexture)                                                                                                   \
    X(UpdateTexture)                                                                                                   \
    X(SetTextureBlendMode)                                                                                             \
    X(SetTextureScaleMode)                                                                                             \
    X(DestroyTexture)                                                                                                  \
    X(RenderCopyEx)                                                                                                    \
    X(RenderPresent)                                                                                                   \
    X(SetRenderDrawColor)                                                                                              \
    X(RenderFillRect)                                                                                                  \
    X(MasksToPixelFormatEnum)                                                                                          \
    X(WaitEvent)                                                                                                       \
    X(GetWindowSurface)

// SDL's functions of the same names, without the SDL_ prefix.
struct sdl_functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names a member
#define QUENVAR_SDL_POINTER(name) decltype(&SDL_##name) name;
    QUENVAR_SDL_FUNCTIONS(QUENVAR_SDL_POINTER)
#undef QUENVAR_SDL_POINTER
};

// In the display's process: SDL with its video subsystem running on the
// display that answered, each step reported to the run. With a caption, the
// display's watch looks out for that dialog's window. When no display
// answers, or SDL cannot use the one that does, it says so to the run and
// ends the process.
const sdl_functions &start_desktop(const std::string &dialog_caption);

// In the display's process, once started: SDL.
const sdl_functions &desktop_sdl();

// What the window system says of an SDL window (SDL_GetWindowWMInfo); false
// when SDL cannot say.
bool window_system_info(SDL_Window *window, SDL_SysWMinfo &info);
