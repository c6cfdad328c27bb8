// The desktop: SDL, loaded from the system's libSDL2 only when a display is
// there to show windows and dialogs on.
//
// SDL and the window-system libraries it needs are not linked into the
// program: a conversion run without a display (batch scripts, tests) starts
// as small and fast as the program itself, and never opens a GUI library.
// With DISPLAY or WAYLAND_DISPLAY set, the first call asks the display
// whether it answers, then loads libSDL2, looks up the few functions below
// and opens the display; when any of that fails, the backend behaves as
// without a display.
//
// A display can also stall after it has answered. So the start of the
// display (SDL loaded and started, then the window made and its first frame
// drawn, or a message box shown) runs its SDL calls on a helper thread and
// gets a few seconds at most. Past that the run says the display stopped
// answering and goes on as without one, leaving the helper where it hangs.
// Once the window is up or the message box is there, the user is in charge.
#pragma once

#include <SDL.h>

#include <functional>
#include <string>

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

// How long the start of the display may take.
inline constexpr int display_start_timeout_ms = 5000;

// SDL with its video subsystem running, or nullptr when there is no display
// to use. Decided once, on the first call, within the start's time.
const sdl_functions *desktop_sdl();

// Why a display answered and still nothing can be shown on it (SDL could not
// be loaded or started); empty when there was no display to use.
const std::string &desktop_failure();

// Runs `step`, a few SDL calls, within the time left to the start of the
// display (a new start begins when none is under way). Returns false, says
// so on standard error and gives up the display for the rest of the run when
// the time runs out; the step then goes on alone, so it must keep what it
// makes in objects it owns (shared pointers captured by value), never in the
// caller's variables.
//
// A step that stays inside SDL for as long as the user wants (a message box
// waits for its OK) passes `user_may_hold`: when its time runs out while the
// display still answers a new probe, it is taken to be in the user's hands
// and waited for without limit.
bool during_display_start(std::function<void()> step, bool user_may_hold = false);

// The start is over: the window shows its first frame or the dialog is up.
// SDL calls from now on take as long as they take.
void end_display_start();
