#include "platform/linux/desktop.h"

#include "platform/linux/display_probe.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux/display_child.h"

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

// What the environment's displays say to the probe: the window systems that
// answer, as a list for SDL's video-driver hint (empty for none), whether one
// of them took the connection and said nothing (such a display would hang
// SDL), and the line that names a display that refused. Both are asked at
// once.
struct probed_displays {
    std::string drivers;
    bool silent = false;
    std::string refusal;
};

probed_displays probe_displays()
{
    struct named_display {
        const char *variable;
        const char *driver;
        bool named;
    };
    const named_display displays[2] = {{"DISPLAY", "x11", environment_has("DISPLAY")},
                                       {"WAYLAND_DISPLAY", "wayland", environment_has("WAYLAND_DISPLAY")}};
    display_probe probes[2];
    if (displays[1].named) {
        probes[1] = start_wayland_probe(std::getenv("WAYLAND_DISPLAY"));
    }
    if (displays[0].named) {
        probes[0] = start_x11_probe(std::getenv("DISPLAY"), display_answer_timeout_ms);
    }
    finish_probes(probes, 2, display_answer_timeout_ms);
    probed_displays probed;
    for (int i = 0; i < 2; ++i) {
        if (!displays[i].named) {
            continue;
        }
        display_answer answer = probes[i].answer;
        if (answer == display_answer::answered) {
            probed.drivers += probed.drivers.empty() ? displays[i].driver : std::string(",") + displays[i].driver;
        }
        probed.silent = probed.silent || answer == display_answer::silent;
        if (answer == display_answer::refused && probed.refusal.empty()) {
            probed.refusal = std::string("quenvar: no display at ") + std::getenv(displays[i].variable) + " (" +
                             probes[i].reason + "): messages go to standard error";
        }
    }
    return probed;
}

// Opens the display through SDL. Only the window systems named in `drivers`
// are tried, so a display that cannot be opened is an error here instead of
// a silent switch to an invisible off-screen driver. On X11 the window's
// pixels go straight to the server (no OpenGL just to show a bitmap, and
// every pixel exactly as drawn); Wayland has no such path, and SDL shows the
// same software-drawn pixels through a texture there.
bool start_video(const sdl_functions &sdl, const std::string &drivers)
{
    sdl.SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); // Ctrl+C ends the program as usual
    if (sdl.Init(SDL_INIT_VIDEO) != 0) {
        return false;
    }
    const char *driver = sdl.GetCurrentVideoDriver();
    if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
        sdl.SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
    return true;
}

sdl_functions loaded_sdl;

} // namespace

const sdl_functions &start_desktop()
{
    probed_displays probed = probe_displays();
    if (probed.drivers.empty()) {
        if (probed.silent) {
            report_silent_display();
        } else {
            report_no_display(probed.refusal);
        }
        end_display_child();
    }
    use_utf8_character_locale();
    void *library = dlopen(sdl_library_name, RTLD_LAZY | RTLD_LOCAL); // binding its 40 libraries at once costs 30% more
    if (library == nullptr) {
        const char *error = dlerror();
        report_failure(error != nullptr ? error : sdl_library_name);
        end_display_child();
    }
    if (!look_up_functions(library, loaded_sdl)) {
        report_failure(std::string(sdl_library_name) + " lacks a function this program uses");
        end_display_child();
    }
    if (!start_video(loaded_sdl, probed.drivers)) {
        report_failure(loaded_sdl.GetError());
        end_display_child();
    }
    return loaded_sdl;
}

const sdl_functions &desktop_sdl()
{
    return loaded_sdl;
}

bool desktop_display_answers(int timeout_ms)
{
    const char *driver = loaded_sdl.GetCurrentVideoDriver();
    display_probe probe;
    if (driver != nullptr && std::strcmp(driver, "wayland") == 0) {
        probe = start_wayland_probe(std::getenv("WAYLAND_DISPLAY"));
    } else {
        probe = start_x11_probe(std::getenv("DISPLAY"), timeout_ms);
    }
    finish_probes(&probe, 1, timeout_ms);
    return probe.answer == display_answer::answered;
}

void end_with_the_display()
{
    const char *driver = loaded_sdl.GetCurrentVideoDriver();
    if (driver == nullptr || std::strcmp(driver, "wayland") != 0) {
        return;
    }
    display_probe watch = start_wayland_probe(std::getenv("WAYLAND_DISPLAY"));
    if (watch.fd < 0) {
        return;
    }
    std::thread([fd = watch.fd] {
        char replies[256];
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, -1) < 0) {
                continue;
            }
            ssize_t got = read(fd, replies, sizeof replies);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                end_display_child();
            }
        }
    }).detach();
}
