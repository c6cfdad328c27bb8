/* Times how long an image viewer takes to put its first frame on the screen:
 * from starting it to the moment its window shows the image at twice its
 * size. The X server is the one DISPLAY names (the window benchmark starts an
 * Xvfb for it).
 *
 *   first_frame IMAGE.png TIMEOUT_MS PROGRAM [ARG...]
 *
 * The image must be an opaque 8-bit RGBA PNG. After starting PROGRAM (stdout
 * and stderr to /dev/null), the screen is polled about every millisecond:
 * each new top-level window that is mapped and at least twice the image's
 * size is checked at a grid of sample points, the centre of the 2x2 block of
 * each sampled image pixel, read back from the screen (the root window). The
 * image is "there" when every sample is within a small tolerance of the
 * image's colour (viewers that resize with a filter instead of copying
 * pixels stay within it on a smooth image). Then PROGRAM is ended with
 * SIGTERM.
 *
 * Prints one line: "<first_frame_ms> <window_mapped_ms> <start>", the first
 * two counted from the start, the third the start itself on CLOCK_MONOTONIC
 * in ms (to place the events that sdl_timing_audit.so logs); or "- - <start>"
 * with exit status 1 when the image did not appear within TIMEOUT_MS. */
#define _DEFAULT_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define max_side 1024
#define grid 5          /* grid x grid sample points */
#define tolerance 12    /* per channel */
#define max_windows 256 /* top-level windows remembered from before the start */

static uint8_t pixels[max_side * max_side * 4];
static unsigned image_width;
static unsigned image_height;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int load_png(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        return -1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
    if (info == NULL || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, NULL);
        fclose(file);
        return -1;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image_width = png_get_image_width(png, info);
    image_height = png_get_image_height(png, info);
    if (image_width > max_side || image_height > max_side || png_get_bit_depth(png, info) != 8 ||
        png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA) {
        png_destroy_read_struct(&png, &info, NULL);
        fclose(file);
        return -1;
    }
    for (unsigned y = 0; y < image_height; ++y) {
        png_read_row(png, pixels + (size_t)y * image_width * 4, NULL);
    }
    png_destroy_read_struct(&png, &info, NULL);
    fclose(file);
    return 0;
}

static int channel_near(unsigned long value, int shift, uint8_t wanted)
{
    int got = (int)((value >> shift) & 0xff);
    return abs(got - wanted) <= tolerance;
}

/* Whether the window whose top left corner is at (x, y) on the screen shows
 * the image at twice its size. Assumes a 24-bit TrueColor screen (Xvfb's
 * default depth 24: red in bits 16-23). */
static int shows_image(Display *display, Window root, int x, int y)
{
    for (unsigned gy = 0; gy < grid; ++gy) {
        for (unsigned gx = 0; gx < grid; ++gx) {
            unsigned ix = image_width * (2 * gx + 1) / (2 * grid);
            unsigned iy = image_height * (2 * gy + 1) / (2 * grid);
            XImage *shot = XGetImage(display, root, x + (int)(2 * ix + 1), y + (int)(2 * iy + 1), 1, 1, AllPlanes,
                                     ZPixmap);
            if (shot == NULL) {
                return 0;
            }
            unsigned long value = XGetPixel(shot, 0, 0);
            XDestroyImage(shot);
            const uint8_t *want = pixels + ((size_t)iy * image_width + ix) * 4;
            if (!channel_near(value, 16, want[0]) || !channel_near(value, 8, want[1]) ||
                !channel_near(value, 0, want[2])) {
                return 0;
            }
        }
    }
    return 1;
}

static Window known[max_windows];
static unsigned known_count;

static int is_known(Window window)
{
    for (unsigned i = 0; i < known_count; ++i) {
        if (known[i] == window) {
            return 1;
        }
    }
    return 0;
}

static void remember_windows(Display *display, Window root)
{
    Window root_return;
    Window parent;
    Window *children = NULL;
    unsigned count = 0;
    known_count = 0;
    if (XQueryTree(display, root, &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && known_count < max_windows; ++i) {
            known[known_count++] = children[i];
        }
        XFree(children);
    }
}

/* Looks at the new top-level windows: sets *mapped once one large enough is
 * viewable, returns 1 once one of them shows the image. */
static int image_on_screen(Display *display, Window root, int *mapped)
{
    Window root_return;
    Window parent;
    Window *children = NULL;
    unsigned count = 0;
    int found = 0;
    if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) {
        return 0;
    }
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (is_known(children[i]) || !XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable || attributes.class != InputOutput ||
            attributes.width < (int)(2 * image_width) || attributes.height < (int)(2 * image_height)) {
            continue;
        }
        *mapped = 1;
        found = shows_image(display, root, attributes.x + attributes.border_width,
                            attributes.y + attributes.border_width);
    }
    XFree(children);
    return found;
}

static int ignore_x_errors(Display *display, XErrorEvent *event)
{
    (void)display;
    (void)event; /* a window that went away between the listing and the look */
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: first_frame IMAGE.png TIMEOUT_MS PROGRAM [ARG...]\n");
        return 2;
    }
    if (load_png(argv[1]) != 0) {
        fprintf(stderr, "first_frame: %s is not an 8-bit RGBA PNG of at most %d pixels a side\n", argv[1], max_side);
        return 2;
    }
    double timeout = atof(argv[2]);
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "first_frame: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_x_errors);
    Window root = DefaultRootWindow(display);
    remember_windows(display, root);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    double start = now_ms();
    pid_t pid;
    if (posix_spawnp(&pid, argv[3], &actions, NULL, argv + 3, environ) != 0) {
        fprintf(stderr, "first_frame: cannot start %s\n", argv[3]);
        return 2;
    }
    posix_spawn_file_actions_destroy(&actions);

    double mapped_ms = -1;
    double frame_ms = -1;
    struct timespec pause = {0, 1000000};
    while (now_ms() - start < timeout) {
        int mapped = 0;
        int shown = image_on_screen(display, root, &mapped);
        double t = now_ms() - start;
        if (mapped && mapped_ms < 0) {
            mapped_ms = t;
        }
        if (shown) {
            frame_ms = t;
            break;
        }
        if (waitpid(pid, NULL, WNOHANG) == pid) {
            pid = -1; /* ended before showing anything */
            break;
        }
        nanosleep(&pause, NULL);
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, NULL, 0);
    }
    XCloseDisplay(display);
    if (frame_ms < 0) {
        printf("- - %.3f\n", start);
        return 1;
    }
    printf("%.1f %.1f %.3f\n", frame_ms, mapped_ms, start);
    return 0;
}
