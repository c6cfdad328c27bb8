#include "platform/linux/sdl_library.h"

#include <SDL_syswm.h>
#include <dlfcn.h>

#include <string>

#include "platform/linux/display_process_side.h"
#include "platform/linux/display_watch.h"
#include "platform/linux/utf8_locale.h"
#include "platform/linux/xlib_handlers.h"

namespace {

constexpr char sdl_library_name[] = "libSDL2-2.0.so.0";

sdl_functions loaded_sdl;
decltype(&SDL_GetWindowWMInfo) get_window_wm_info = nullptr; // declared apart, with Xlib's types

// Looks up every function; false when the library lacks one of them.
bool look_up_functions(void *library, sdl_functions &sdl)
{
    bool complete = true;
#define QUENVAR_SDL_LOOK_UP(name)                                                                                      \
    sdl.name = reinterpret_cast<decltype(sdl.name)>(dlsym(library, "SDL_" #name));                                     \
    complete = complete && sdl.name != nullptr;
    QUENVAR_SDL_FUNCTIONS(QUENVAR_SDL_LOOK_UP)
#undef QUENVAR_SDL_LOOK_UP
    return complete;
}

// SDL runs on the driver of the display that answered, whatever the
// environment says: a driver chosen there (SDL_VIDEODRIVER=dummy, offscreen
// or evdev, common in CI images) would put the window nowhere and leave the
// run waiting for it. On X11 the window's pixels go straight to the server
// (no OpenGL just to show a bitmap, and every pixel exactly as drawn);
// Wayland has no such path, and SDL shows the same software-drawn pixels
// through a texture there.
bool start_video(const sdl_functions &sdl, const std::string &driver)
{
    sdl.SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver.c_str(), SDL_HINT_OVERRIDE);
    sdl.SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_OVERRIDE);
    if (driver == "x11") {
        sdl.SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_OVERRIDE);
    }
    sdl.SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE); // Ctrl+C ends the program as usual
    return sdl.Init(SDL_INIT_VIDEO) == 0;
}

} // namespace

const sdl_functions &start_desktop(const std::string &dialog_caption)
{
    std::string refusal;
    long long took_us = 0;
    std::string driver = connect_to_display(refusal, took_us);
    if (driver.empty()) {
        report_no_display(refusal);
        end_display_process();
    }
    // The connection's own time is the first measure of the display's round
    // trip, which bounds SDL's start until the watch runs.
    report_connected(took_us);
    use_utf8_character_locale();
    if (driver == "x11") {
        install_xlib_handlers(); // before SDL's connection exists, so nothing of Xlib's is said
    }
    void *library = dlopen(sdl_library_name, RTLD_LAZY | RTLD_LOCAL); // binding its 40 libraries at once costs 30% more
    if (library == nullptr) {
        const char *error = dlerror();
        report_failure(error != nullptr ? error : sdl_library_name);
        end_display_process();
    }
    get_window_wm_info = reinterpret_cast<decltype(&SDL_GetWindowWMInfo)>(dlsym(library, "SDL_GetWindowWMInfo"));
    if (!look_up_functions(library, loaded_sdl)) {
        report_failure(std::string(sdl_library_name) + " lacks a function this program uses");
        end_display_process();
    }
    if (!start_video(loaded_sdl, driver)) {
        report_failure(loaded_sdl.GetError());
        end_display_process();
    }
    report_video_started();
    // Only now: a second thread in the process makes SDL's start about a
    // fifth slower (the C library's locking once a process has threads).
    start_display_watch(dialog_caption);
    return loaded_sdl;
}

const sdl_functions &desktop_sdl()
{
    return loaded_sdl;
}

bool window_system_info(SDL_Window *window, SDL_SysWMinfo &info)
{
    return get_window_wm_info != nullptr && get_window_wm_info(window, &info) == SDL_TRUE;
}
