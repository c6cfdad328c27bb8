// The desktop: SDL, loaded from the system's libSDL2 only in the display's
// own process (display_child.h), only when a display is there to show windows
// and dialogs on.
//
// SDL and the window-system libraries it needs are not linked into the
// program: a conversion run never opens a GUI library itself, and a run
// without a display starts as small and fast as the program itself. The
// display's process asks the displays named in the environment whether they
// answer, then loads libSDL2, looks up the few functions below and opens the
// display, all on its one thread, where the window's events and redraws are
// handled later too.
#pragma once

#include <SDL.h>

#define QUENVAR_SDL_FUNCTIONS(X)                                                                                       \
    X(SetHint)                                                                                                         \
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
    X(WaitEvent)

// SDL's functions of the same names, without the SDL_ prefix.
struct sdl_functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names a member
#define QUENVAR_SDL_POINTER(name) decltype(&SDL_##name) name;
    QUENVAR_SDL_FUNCTIONS(QUENVAR_SDL_POINTER)
#undef QUENVAR_SDL_POINTER
};

// In the display's process: SDL with its video subsystem running. When no
// display answers, or SDL cannot use the one that does, it says so to the run
// and ends the process.
const sdl_functions &start_desktop();

// In the display's process, once started: SDL.
const sdl_functions &desktop_sdl();

// Whether the display SDL uses still answers a new connection within
// `timeout_ms`.
bool desktop_display_answers(int timeout_ms);

// A compositor that goes away leaves SDL waiting for events for ever (it
// polls the broken connection). On Wayland, a connection of the process's
// own to the compositor is watched on a second thread, which never calls SDL
// and ends the process when that connection breaks: the window's close. On
// X11 the window-system library ends the process itself.
void end_with_the_display();
