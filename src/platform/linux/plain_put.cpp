/*
 * Sends the window surface's pixels to the X server with XPutImage once the request the server
 * refused proves to be MIT-SHM's. The Xlib functions come from the copy already loaded in the
 * process, and their pointers and one graphics context stay in statics between calls. The checks
 * come first, the cheapest of them leading, so a present with nothing refused costs a single
 * comparison.
 */
#include "platform/linux/plain_put.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include "platform/linux/sdl_library.h"
#include "platform/linux/xlib_handlers.h"

namespace {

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
    // RTLD_NOLOAD gives a handle only when the library is already in the process; otherwise the
    // result is null and nothing new is loaded.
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
    unsigned char refused = refused_request_code();
    // The server assigns an extension's major opcode, so it has to be asked for before comparing.
    // If MIT-SHM has 130, a refused 130 gives true and a refused 72, a core request, gives false.
    // A code of 0 skips the question.
    return refused != 0 && xlib.query_extension(display, "MIT-SHM", &major, &first_event, &first_error) &&
           major == refused;
}

} // namespace

void put_window_pixels_if_refused(SDL_Window *window)
{
    static xlib_functions xlib;
    static GC context = nullptr;
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo reads the version the caller filled in, so this comes before the query.
    SDL_VERSION(&info.version);
    if (refused_request_code() == 0 || !window_system_info(window, info) || info.subsystem != SDL_SYSWM_X11 ||
        (xlib.put_image == nullptr && !look_up_xlib(xlib))) {
        return;
    }
    Display *display = info.info.x11.display;
    SDL_Surface *surface = desktop_sdl().GetWindowSurface(window);
    if (surface == nullptr || surface->format->BytesPerPixel != 4 || !shared_memory_refused(xlib, display)) {
        return;
    }
    int screen = xlib.default_screen(display);
    if (context == nullptr) {
        context = xlib.create_gc(display, info.info.x11.window, 0, nullptr);
    }
    // The image borrows the surface's pixels without copying them. 32 is the row padding in bits
    // and the pitch is the bytes per row, at least 480 for a width of 120.
    XImage *image = xlib.create_image(display, xlib.default_visual(display, screen),
                                      static_cast<unsigned>(xlib.default_depth(display, screen)), ZPixmap, 0,
                                      static_cast<char *>(surface->pixels), static_cast<unsigned>(surface->w),
                                      static_cast<unsigned>(surface->h), 32, surface->pitch);
    if (image == nullptr) {
        return;
    }
    xlib.put_image(display, info.info.x11.window, context, image, 0, 0, 0, 0, static_cast<unsigned>(surface->w),
                   static_cast<unsigned>(surface->h));
    // XPutImage may leave its request in Xlib's output buffer; flushing sends it without waiting
    // for a reply.
    xlib.flush(display);
    // XDestroyImage frees the data pointer along with the structure, so it must be null by then.
    image->data = nullptr; // the surface's, not the image's
    XDestroyImage(image);
}
