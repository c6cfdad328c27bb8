#include "platform/linux/desktop.h"

#include "platform/linux/display_probe.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char sdl_library_name[] = "libSDL2-2.0.so.0";

bool environment_has(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

bool names_utf8_locale(const char *locale)
{
    std::string lower;
    for (const char *p = locale; *p != '\0'; ++p) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// SDL's X11 dialogs draw text other than ASCII only when the character-type
// locale named in the environment is a UTF-8 one (the dialog sets its locale
// from the environment itself). If it is not, the dialogs get C.UTF-8; the
// program uses no other locale-dependent function.
void use_utf8_character_locale()
{
    if (environment_has("LC_ALL")) {
        if (!names_utf8_locale(std::getenv("LC_ALL"))) {
            setenv("LC_ALL", "C.UTF-8", 1);
        }
        return;
    }
    const char *ctype = environment_has("LC_CTYPE") ? std::getenv("LC_CTYPE") : std::getenv("LANG");
    if (ctype == nullptr || !names_utf8_locale(ctype)) {
        setenv("LC_CTYPE", "C.UTF-8", 1);
    }
}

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

// The window systems that the environment names and that answer within a
// few seconds, as a list for SDL's video-driver hint; empty for none. A
// display that accepts the connection and never answers would hang SDL.
std::string answering_video_drivers()
{
    std::string drivers;
    if (environment_has("DISPLAY") && x11_display_answers(std::getenv("DISPLAY"), display_answer_timeout_ms)) {
        drivers = "x11";
    }
    if (environment_has("WAYLAND_DISPLAY") &&
        wayland_display_answers(std::getenv("WAYLAND_DISPLAY"), display_answer_timeout_ms)) {
        drivers += drivers.empty() ? "wayland" : ",wayland";
    }
    return drivers;
}

// Opens the display through SDL. Only the window systems named in `drivers`
// are tried, so a display that cannot be opened is an error here instead of
// a silent switch to an invisible off-screen driver.
bool start_video(const sdl_functions &sdl, const std::string &drivers)
{
    sdl.SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    sdl.SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0"); // no OpenGL just to show a bitmap
    sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");       // Ctrl+C ends the program as usual
    return sdl.Init(SDL_INIT_VIDEO) == 0;
}

const sdl_functions *load_desktop_sdl()
{
    static sdl_functions sdl;
    std::string drivers = answering_video_drivers();
    if (drivers.empty()) {
        return nullptr;
    }
    use_utf8_character_locale();
    void *library = dlopen(sdl_library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    if (!look_up_functions(library, sdl) || !start_video(sdl, drivers)) {
        // SDL stays loaded: it may have started threads or set handlers that
        // must not lose their code.
        return nullptr;
    }
    return &sdl;
}

} // namespace

const sdl_functions *desktop_sdl()
{
    static const sdl_functions *sdl = load_desktop_sdl();
    return sdl;
}
