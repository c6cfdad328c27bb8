#include "platform/linux/desktop.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/display_process_side.h"
#include "platform/linux/display_watch.h"
#include "store/stderr_line.h"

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

// ---- Xlib's own words ------------------------------------------------------------

// Xlib writes a block of text for every protocol error (a window destroyed
// by another client gives BadWindow) and a line with a carriage return when
// the server goes, then ends the process with exit(). In the display's
// process the errors are left unsaid, and the loss of the server is said
// once, as the program's own line, and ends the process: the window's close.
// The major opcode of the latest request the server refused as unknown.
volatile unsigned char refused_request = 0;

// The preview's X window once it is made. SDL takes no note of a window
// that another client destroys; its next request about it fails with
// BadWindow, and that is the window's close.
volatile XID preview_x_window = 0;

int leave_x_error_unsaid(Display *, XErrorEvent *error)
{
    if (error->error_code == BadRequest) {
        refused_request = error->request_code;
    }
    if (error->error_code == BadWindow && preview_x_window != 0 && error->resourceid == preview_x_window) {
        end_display_process();
    }
    return 0;
}

int end_with_lost_x_server(Display *)
{
    static bool said = false;
    if (!said) {
        said = true;
        const char *name = std::getenv("DISPLAY");
        write_stderr_line("", std::string("lost the display ") + (name != nullptr ? name : "") +
                                  ": the X server closed the connection");
    }
    end_display_process();
}

void replace_xlib_error_handlers()
{
    void *xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (xlib == nullptr) {
        return;
    }
    using set_error_handler = XErrorHandler (*)(XErrorHandler);
    using set_io_error_handler = XIOErrorHandler (*)(XIOErrorHandler);
    auto set_error = reinterpret_cast<set_error_handler>(dlsym(xlib, "XSetErrorHandler"));
    auto set_io_error = reinterpret_cast<set_io_error_handler>(dlsym(xlib, "XSetIOErrorHandler"));
    if (set_error != nullptr) {
        set_error(leave_x_error_unsaid);
    }
    if (set_io_error != nullptr) {
        set_io_error(end_with_lost_x_server);
    }
}

sdl_functions loaded_sdl;
decltype(&SDL_GetWindowWMInfo) get_window_wm_info = nullptr; // declared apart, with Xlib's types

// The few Xlib functions that put the window's pixels without shared memory.
struct xlib_functions {
    decltype(&XQueryExtension) query_extension = nullptr;
    decltype(&XCreateImage) create_image = nullptr;
    decltype(&XPutImage) put_image = nullptr;
    decltype(&XCreateGC) create_gc = nullptr;
    decltype(&XFlush) flush = nullptr;
    decltype(&XDefaultVisual) default_visual = nullptr;
    decltype(&XDefaultDepth) default_depth = nullptr;
    decltype(&XDefaultScreen) default_screen = nullptr;
};

bool look_up_xlib(xlib_functions &xlib)
{
    static void *library = nullptr; // SDL's Xlib, kept open with it
    library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    xlib.query_extension = reinterpret_cast<decltype(xlib.query_extension)>(dlsym(library, "XQueryExtension"));
    xlib.create_image = reinterpret_cast<decltype(xlib.create_image)>(dlsym(library, "XCreateImage"));
    xlib.put_image = reinterpret_cast<decltype(xlib.put_image)>(dlsym(library, "XPutImage"));
    xlib.create_gc = reinterpret_cast<decltype(xlib.create_gc)>(dlsym(library, "XCreateGC"));
    xlib.flush = reinterpret_cast<decltype(xlib.flush)>(dlsym(library, "XFlush"));
    xlib.default_visual = reinterpret_cast<decltype(xlib.default_visual)>(dlsym(library, "XDefaultVisual"));
    xlib.default_depth = reinterpret_cast<decltype(xlib.default_depth)>(dlsym(library, "XDefaultDepth"));
    xlib.default_screen = reinterpret_cast<decltype(xlib.default_screen)>(dlsym(library, "XDefaultScreen"));
    return xlib.query_extension != nullptr && xlib.create_image != nullptr && xlib.put_image != nullptr &&
           xlib.create_gc != nullptr && xlib.flush != nullptr && xlib.default_visual != nullptr &&
           xlib.default_depth != nullptr && xlib.default_screen != nullptr;
}

// Whether the request the server refused was one of shared memory.
bool shared_memory_refused(const xlib_functions &xlib, Display *display)
{
    int major = 0;
    int first_event = 0;
    int first_error = 0;
    return refused_request != 0 && xlib.query_extension(display, "MIT-SHM", &major, &first_event, &first_error) &&
           major == refused_request;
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
    if (driver == "x11") {
        replace_xlib_error_handlers();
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

void note_preview_window(SDL_Window *window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (get_window_wm_info != nullptr && get_window_wm_info(window, &info) && info.subsystem == SDL_SYSWM_X11) {
        preview_x_window = info.info.x11.window;
    }
}

void put_window_pixels_if_refused(SDL_Window *window)
{
    static xlib_functions xlib;
    static GC context = nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (refused_request == 0 || get_window_wm_info == nullptr || !get_window_wm_info(window, &info) ||
        info.subsystem != SDL_SYSWM_X11 || (xlib.put_image == nullptr && !look_up_xlib(xlib))) {
        return;
    }
    Display *display = info.info.x11.display;
    SDL_Surface *surface = loaded_sdl.GetWindowSurface(window);
    if (surface == nullptr || surface->format->BytesPerPixel != 4 || !shared_memory_refused(xlib, display)) {
        return;
    }
    int screen = xlib.default_screen(display);
    if (context == nullptr) {
        context = xlib.create_gc(display, info.info.x11.window, 0, nullptr);
    }
    XImage *image = xlib.create_image(display, xlib.default_visual(display, screen),
                                      static_cast<unsigned>(xlib.default_depth(display, screen)), ZPixmap, 0,
                                      static_cast<char *>(surface->pixels), static_cast<unsigned>(surface->w),
                                      static_cast<unsigned>(surface->h), 32, surface->pitch);
    if (image == nullptr) {
        return;
    }
    xlib.put_image(display, info.info.x11.window, context, image, 0, 0, 0, 0, static_cast<unsigned>(surface->w),
                   static_cast<unsigned>(surface->h));
    xlib.flush(display);
    image->data = nullptr; // the surface's, not the image's
    XDestroyImage(image);
}
