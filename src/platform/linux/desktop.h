// The desktop: SDL, loaded from the system's libSDL2 only when a display is
// there to show windows and dialogs on.
//
// SDL and the window-system libraries it needs are not linked into the
// program: a conversion run without a display (batch scripts, tests) starts
// as small and fast as the program itself, and never opens a GUI library.
// With DISPLAY or WAYLAND_DISPLAY set, the first call asks the display
// whether it answers (for a few seconds at most), then loads libSDL2, looks
// up the few functions below and opens the display; when any of that fails,
// the backend behaves as without a display.
#pragma once

#include <SDL.h>

#define QUENVAR_SDL_FUNCTIONS(X)                                                                                       \
    X(SetHint)                                                                                                         \
    X(Init)                                                                                                            \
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
    X(MasksToPixelFormatEnum)                                                                                          \
    X(WaitEvent)

// SDL's functions of the same names, without the SDL_ prefix.
struct sdl_functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names a member
#define QUENVAR_SDL_POINTER(name) decltype(&SDL_##name) name;
    QUENVAR_SDL_FUNCTIONS(QUENVAR_SDL_POINTER)
#undef QUENVAR_SDL_POINTER
};

// SDL with its video subsystem running, or nullptr when there is no display
// to use. Decided once, on the first call.
const sdl_functions *desktop_sdl();
