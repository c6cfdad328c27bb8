#include "platform/linux/desktop.h"

#include "platform/linux/display_probe.h"

#include <dlfcn.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using start_clock = std::chrono::steady_clock;

// The start under way: its deadline; whether the display has been given up.
bool start_under_way = false;
start_clock::time_point start_deadline;
bool display_given_up = false;
std::string failure_text;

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
// answer, as a list for SDL's video-driver hint (empty for none), and whether
// one of them took the connection and said nothing. Such a display would
// hang SDL.
struct probed_displays {
    std::string drivers;
    bool silent = false;
};

probed_displays probe_displays()
{
    probed_displays probed;
    auto ask = [&probed](const char *variable, const char *driver, auto answer_of) {
        if (!environment_has(variable)) {
            return;
        }
        display_answer answer = answer_of(std::getenv(variable), display_answer_timeout_ms);
        if (answer == display_answer::answered) {
            probed.drivers += probed.drivers.empty() ? driver : std::string(",") + driver;
        }
        probed.silent = probed.silent || answer == display_answer::silent;
    };
    ask("DISPLAY", "x11", x11_display_answer);
    ask("WAYLAND_DISPLAY", "wayland", wayland_display_answer);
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

// What loading SDL came to, kept apart from the caller for the helper thread.
struct loaded_desktop {
    bool started = false;
    bool silent = false; // a display took the connection and never answered
    std::string failure; // a display answered, and SDL could not be used
};

sdl_functions loaded_sdl;

void load_desktop_sdl(loaded_desktop &loaded)
{
    probed_displays probed = probe_displays();
    loaded.silent = probed.silent;
    if (probed.drivers.empty()) {
        return;
    }
    use_utf8_character_locale();
    void *library = dlopen(sdl_library_name, RTLD_LAZY | RTLD_LOCAL); // binding its 40 libraries at once costs 30% more
    if (library == nullptr) {
        const char *error = dlerror();
        loaded.failure = error != nullptr ? error : sdl_library_name;
        return;
    }
    if (!look_up_functions(library, loaded_sdl)) {
        loaded.failure = std::string(sdl_library_name) + " lacks a function this program uses";
        return;
    }
    // SDL stays loaded when it fails to start: it may have started threads or
    // set handlers that must not lose their code.
    if (!start_video(loaded_sdl, probed.drivers)) {
        loaded.failure = loaded_sdl.GetError();
        return;
    }
    loaded.started = true;
}

void give_up_display()
{
    display_given_up = true;
    std::fputs("quenvar: the display stopped answering\n", stderr);
    std::fflush(stderr);
}

const sdl_functions *start_desktop_sdl()
{
    auto loaded = std::make_shared<loaded_desktop>();
    if (!during_display_start([loaded] { load_desktop_sdl(*loaded); })) {
        return nullptr;
    }
    if (loaded->silent && !loaded->started) {
        give_up_display();
        return nullptr;
    }
    failure_text = loaded->failure;
    return loaded->started ? &loaded_sdl : nullptr;
}

// The one helper thread that runs the start's steps, one at a time. It is
// made on first use and never ends, so whatever SDL keeps for it stays
// reachable, and a step that hangs keeps it with the run to the end.
struct display_helper {
    std::mutex mutex;
    std::condition_variable step_given;
    std::condition_variable step_done;
    std::function<void()> step;
    bool has_step = false;
    bool done = false;
};

[[noreturn]] void run_helper(display_helper &helper)
{
    for (;;) {
        std::unique_lock<std::mutex> lock(helper.mutex);
        helper.step_given.wait(lock, [&helper] { return helper.has_step; });
        std::function<void()> step = std::move(helper.step);
        helper.has_step = false;
        lock.unlock();
        step();
        lock.lock();
        helper.done = true;
        helper.step_done.notify_one();
    }
}

// The helper, started on the first call; nullptr when no thread can be made.
display_helper *start_helper()
{
    static display_helper *helper = [] {
        auto *made = new display_helper; // lives as long as the process
        try {
            std::thread([made] { run_helper(*made); }).detach();
        } catch (const std::system_error &) {
            delete made;
            return static_cast<display_helper *>(nullptr);
        }
        return made;
    }();
    return helper;
}

} // namespace

bool during_display_start(std::function<void()> step, bool user_may_hold)
{
    display_helper *helper = display_given_up ? nullptr : start_helper();
    if (helper == nullptr) {
        return false;
    }
    if (!start_under_way) {
        start_under_way = true;
        start_deadline = start_clock::now() + std::chrono::milliseconds(display_start_timeout_ms);
    }
    std::unique_lock<std::mutex> lock(helper->mutex);
    helper->step = std::move(step);
    helper->has_step = true;
    helper->done = false;
    helper->step_given.notify_one();
    auto is_done = [helper] { return helper->done; };
    bool in_time = helper->step_done.wait_until(lock, start_deadline, is_done);
    if (!in_time && user_may_hold) {
        lock.unlock();
        bool still_answering = !probe_displays().drivers.empty();
        lock.lock();
        if (still_answering) {
            helper->step_done.wait(lock, is_done);
            in_time = true;
        }
    }
    if (!in_time) {
        lock.unlock();
        give_up_display();
    }
    return in_time;
}

void end_display_start()
{
    start_under_way = false;
}

const sdl_functions *desktop_sdl()
{
    static const sdl_functions *sdl = start_desktop_sdl();
    return display_given_up ? nullptr : sdl;
}

const std::string &desktop_failure()
{
    return failure_text;
}
