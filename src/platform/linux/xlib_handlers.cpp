#include "platform/linux/xlib_handlers.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "platform/linux/display_process_side.h"
#include "platform/linux/sdl_library.h"
#include "store/stderr_line.h"

namespace {

// libXext's handler of an extension the server lacks (X11/extensions/Xext.h).
using extension_error_handler = int (*)(Display *, const char *extension, const char *reason);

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

// SDL asks for the extensions it can use and gets on without those the
// server lacks.
int leave_missing_extension_unsaid(Display *, const char *, const char *)
{
    return 0;
}

// During the start the run says the loss, as it says a display that cannot
// be reached, and goes on without one; once the window or dialog is on the
// screen the loss is its close, said here.
int end_with_lost_x_server(Display *)
{
    static bool said = false;
    if (!said) {
        said = true;
        const char *name = std::getenv("DISPLAY");
        std::string line =
            std::string("lost the display ") + (name != nullptr ? name : "") + ": the X server closed the connection";
        if (start_reported()) {
            write_stderr_line("", line);
        } else {
            report_no_display(line);
        }
    }
    end_display_process();
}

} // namespace

void install_xlib_handlers()
{
    void *xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL); // kept open, as SDL keeps it
    if (xlib != nullptr) {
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
    void *xext = dlopen("libXext.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (xext != nullptr) {
        using set_extension_handler = extension_error_handler (*)(extension_error_handler);
        auto set_extension = reinterpret_cast<set_extension_handler>(dlsym(xext, "XSetExtensionErrorHandler"));
        if (set_extension != nullptr) {
            set_extension(leave_missing_extension_unsaid);
        }
    }
}

unsigned char refused_request_code()
{
    return refused_request;
}

void note_preview_window(SDL_Window *window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window_system_info(window, info) && info.subsystem == SDL_SYSWM_X11) {
        preview_x_window = info.info.x11.window;
    }
}
