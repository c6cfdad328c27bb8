// The program on a real X display (Xvfb, started here): the preview window's
// place, size and pixels, closing it, and the three message dialogs.
#include <gtest/gtest.h> // before Xlib, whose macros (None, Bool) clash with it

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/texel_pattern.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto window_timeout = 10s;

// ---- the X server ------------------------------------------------------------

// One Xvfb for the whole suite. -noreset keeps it from resetting when the
// last client disconnects, which would break the next client's connection.
struct xvfb_server {
    pid_t pid = -1;
    std::string display_name;
    Display *display = nullptr;
    std::string failure;
};

xvfb_server xvfb;
xvfb_server framed; // a second one, with a window manager

void start_xvfb(xvfb_server &server, bool on_tcp = false, const char *screen = "1600x1200x24",
                bool shared_memory = true)
{
    int ready[2];
    if (pipe(ready) != 0) {
        server.failure = "pipe failed";
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // no server left behind when a test run is killed
        close(ready[0]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        std::string fd = std::to_string(ready[1]);
        // Without MIT-SHM, as on a remote display: every frame's pixels
        // cross the connection.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", on_tcp ? "-listen" : "-nolisten", "tcp", "-screen",
               "0", screen, shared_memory ? "+extension" : "-extension", "MIT-SHM", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(ready[0]);
    if (number.empty()) {
        server.failure = "Xvfb did not start (is the xvfb package installed?)";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
    }
    server.pid = pid;
    server.display_name = ":" + number;
    server.display = XOpenDisplay(server.display_name.c_str());
    if (server.display == nullptr) {
        server.failure = "cannot open " + server.display_name;
    }
}

void stop_xvfb(xvfb_server &server)
{
    if (server.display != nullptr) {
        XCloseDisplay(server.display);
    }
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        waitpid(server.pid, nullptr, 0);
    }
}

// Without an X server the tests cannot run. In CI that is a failure; on a
// developer's machine without Xvfb they are skipped with the reason.
#define REQUIRE_SERVER(server)                                                                                         \
    do {                                                                                                               \
        if (!(server).failure.empty()) {                                                                               \
            if (std::getenv("CI") != nullptr) {                                                                        \
                FAIL() << (server).failure;                                                                            \
            }                                                                                                          \
            GTEST_SKIP() << (server).failure;                                                                          \
        }                                                                                                              \
    } while (false)
#define REQUIRE_XVFB() REQUIRE_SERVER(xvfb)

// ---- the program under test --------------------------------------------------

// A run with DISPLAY set to `display`, or with no display at all when it is
// empty.
child_options on_display(const std::string &display, const std::vector<std::string> &environment = {})
{
    child_options options;
    options.display = display;
    options.environment = environment;
    return options;
}

// ---- windows -----------------------------------------------------------------

std::string window_title(Display *display, Window window)
{
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char *data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char *>(data), count);
        XFree(data);
        return title;
    }
    char *name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

long window_pid(Display *display, Window window)
{
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (count == 1) {
            pid = *reinterpret_cast<long *>(data);
        }
        XFree(data);
    }
    return pid;
}

// The parent of a process, from /proc; -1 when it has gone.
long parent_of(long pid)
{
    std::string stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end_of_name = stat.rfind(')');
    long parent = -1;
    if (end_of_name != std::string::npos) {
        std::sscanf(stat.c_str() + end_of_name + 1, " %*c %ld", &parent);
    }
    return parent;
}

// The run's windows are made by its display process, a child of the run.
bool belongs_to_run(long window_owner, pid_t run)
{
    return window_owner == run || (window_owner > 0 && parent_of(window_owner) == run);
}

bool is_viewable(Display *display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Waits until a viewable top-level window with this title exists (and, for
// pid > 0, belongs to that process). Returns 0 after the timeout.
Window wait_for_window(const std::string &title, pid_t pid, Display *display = xvfb.display,
                       std::chrono::milliseconds timeout = window_timeout)
{
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
        Window root_return;
        Window parent;
        Window *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && found == 0; ++i) {
                if (window_title(display, children[i]) == title && is_viewable(display, children[i]) &&
                    (pid <= 0 || belongs_to_run(window_pid(display, children[i]), pid))) {
                    found = children[i];
                }
            }
            XFree(children);
        }
        if (found != 0) {
            return found;
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// The window manager's close request, as a close box sends it.
void send_close_request(Window window, Display *display = xvfb.display)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Focuses the window and presses Return, as a user dismissing a dialog.
bool press_return(Window window, const std::string &display_name = xvfb.display_name)
{
    std::string command =
        "DISPLAY=" + display_name + " xdotool windowfocus --sync " + std::to_string(window) + " key Return";
    return std::system(command.c_str()) == 0;
}

struct placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

placement client_placement(Window window, Display *display = xvfb.display)
{
    placement where;
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    where.width = attributes.width;
    where.height = attributes.height;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &where.x, &where.y, &child);
    return where;
}

unsigned channel(unsigned long pixel, unsigned long mask)
{
    while (mask != 0 && (mask & 1) == 0) {
        pixel >>= 1;
        mask >>= 1;
    }
    return static_cast<unsigned>(pixel & mask);
}

// The texel word (alpha left out) that client pixel (x, y) should show, or
// false when the pixel is not checked.
using expected_pixel = std::function<bool(int x, int y, std::uint32_t &rgb)>;

// Compares the window's client area with `expected`, polling until it
// matches or the timeout passes. Returns "" or a description of the first
// difference.
std::string compare_client_area(Window window, int width, int height, const expected_pixel &expected,
                                Display *display = xvfb.display, std::chrono::seconds within = 5s)
{
    std::string difference = "no screenshot";
    auto deadline = clock_type::now() + within;
    while (clock_type::now() < deadline) {
        XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        if (image != nullptr) {
            difference.clear();
            for (int y = 0; y < height && difference.empty(); ++y) {
                for (int x = 0; x < width && difference.empty(); ++x) {
                    std::uint32_t want;
                    if (!expected(x, y, want)) {
                        continue;
                    }
                    unsigned long pixel = XGetPixel(image, x, y);
                    std::uint32_t got = channel(pixel, image->red_mask) | channel(pixel, image->green_mask) << 8 |
                                        channel(pixel, image->blue_mask) << 16;
                    if (got != (want & 0xFFFFFF)) {
                        char text[120];
                        std::snprintf(text, sizeof text, "pixel (%d, %d): got %06x, want %06x (as 0xBBGGRR)", x, y, got,
                                      want & 0xFFFFFF);
                        difference = text;
                    }
                }
            }
            XDestroyImage(image);
            if (difference.empty()) {
                return "";
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return difference;
}

// A window the test asks about may be gone by the time its request arrives
// (a dialog just dismissed): the asking fails, and the test goes on. Xlib's
// default would end the test.
int ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

class desktop_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        XSetErrorHandler(ignore_x_error);
        start_xvfb(xvfb);
    }
    void TearDown() override
    {
        stop_xvfb(xvfb);
        stop_xvfb(framed);
    }
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new desktop_environment);

// The narrowest client area of a captioned window.
constexpr int narrowest_client = 120;

const std::string usage_caption = "形式不明";
const std::string file_error_caption = "ファイルエラー";

// ---- the preview window ------------------------------------------------------

// An 8-bit RGBA PNG that looks different under every flip and mirror, with
// transparent texels whose colour must still show.
TEST(desktop_preview, shows_png_upright_at_twice_its_size_and_closes_with_status_0)
{
    REQUIRE_XVFB();
    scratch_folder folder;
    const std::uint32_t width = 5;
    const std::uint32_t height = 3;
    std::vector<std::uint32_t> texels = {
        0xff0000ff, 0xff00ff00, 0xffff0000, 0x003264c8, 0x801e140a, // red, green, blue, clear, half
        0xff00ffff, 0xffffff00, 0xffff00ff, 0xff000000, 0xffffffff,
        0xff030201, 0xff46505a, 0xfffa9605, 0x00808080, 0xff00003c,
    };
    write_rgba_png(folder.file("tex.png"), width, height, texels);

    child_process child(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display(xvfb.display_name));
    Window window = wait_for_window("Quenvar", child.pid());
    ASSERT_NE(window, 0U) << "no preview window";

    // Too narrow for a title bar: the client area is widened, the image at
    // its left and black beyond.
    placement where = client_placement(window);
    EXPECT_EQ(where.x, 99);
    EXPECT_EQ(where.y, 99);
    EXPECT_EQ(where.width, narrowest_client);
    EXPECT_EQ(where.height, 6);
    EXPECT_EQ(compare_client_area(window, narrowest_client, 6,
                                  [&](int x, int y, std::uint32_t &rgb) {
                                      rgb = x < 10 ? texels[static_cast<std::size_t>(y / 2) * width + x / 2] : 0;
                                      return true;
                                  }),
              "");
    EXPECT_TRUE(child.running()) << "the window must stay until it is closed";

    send_close_request(window);
    EXPECT_EQ(child.wait(10s), 0);
    EXPECT_EQ(child.stderr_text(), "");
    EXPECT_TRUE(file_exists(folder.file("tex_.dsm")));
}

struct store_case {
    const char *name;
    std::uint32_t width;
    std::uint32_t height;
    int client_width; // at least the narrowest captioned client; SDL makes no window without pixels
    int client_height;
    std::uint32_t rows_drawn; // the rows of the image that lie in the store
};

void PrintTo(const store_case &c, std::ostream *out)
{
    *out << c.name;
}

class desktop_store_sizes : public ::testing::TestWithParam<store_case> {};

// The window over store sizes the readers can leave: empty images give a
// window with nothing to draw, and an image larger than the store shows the
// rows that lie in it, at the top.
TEST_P(desktop_store_sizes, window_client_area_and_pixels)
{
    REQUIRE_XVFB();
    const store_case &c = GetParam();
    scratch_folder folder;
    child_process child(QUENVAR_PREVIEW_TOOL, {std::to_string(c.width), std::to_string(c.height)}, folder.path(),
                        on_display(xvfb.display_name));
    Window window = wait_for_window("Quenvar", child.pid());
    ASSERT_NE(window, 0U) << "no preview window";

    placement where = client_placement(window);
    EXPECT_EQ(where.x, 99);
    EXPECT_EQ(where.y, 99);
    EXPECT_EQ(where.width, c.client_width);
    EXPECT_EQ(where.height, c.client_height);
    if (c.rows_drawn > 0) {
        EXPECT_EQ(compare_client_area(window, c.client_width, c.client_height,
                                      [&](int x, int y, std::uint32_t &rgb) {
                                          std::uint32_t row = static_cast<std::uint32_t>(y / 2);
                                          if (row >= c.rows_drawn) {
                                              return false;
                                          }
                                          if (static_cast<std::uint32_t>(x) >= 2 * c.width) {
                                              rgb = 0; // black where the client area was widened
                                              return true;
                                          }
                                          rgb = pattern_texel(row * c.width + static_cast<std::uint32_t>(x / 2));
                                          return true;
                                      }),
                  "");
    }
    send_close_request(window);
    EXPECT_EQ(child.wait(10s), 0);
    EXPECT_EQ(child.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    table, desktop_store_sizes,
    ::testing::Values(store_case{"empty", 0, 0, narrowest_client, 1, 0},    // a DSM file without data lines
                      store_case{"no_rows", 32, 0, narrowest_client, 1, 0}, // an empty CSV file
                      store_case{"one_texel", 1, 1, narrowest_client, 2, 1},
                      store_case{"full_store", 512, 512, 1024, 1024, 512},
                      store_case{"beyond_store", 600, 500, 1200, 1000, 436}), // 262,144 / 600 rows fit
    [](const ::testing::TestParamInfo<store_case> &case_info) { return std::string(case_info.param.name); });

// ---- message dialogs ---------------------------------------------------------

struct dialog_case {
    const char *name;
    std::string argument;
    std::uint32_t input_width; // of the one-row PNG the argument names; 0: no input file
    std::string caption;
    int status;                   // after the dialog has been dismissed
    bool preview_follows;         // the width-limit message is followed by the preview
    std::string stderr_text = ""; // the line beside the dialog: what went wrong, and with which file
};

void PrintTo(const dialog_case &c, std::ostream *out)
{
    *out << c.name;
}

class desktop_dialogs : public ::testing::TestWithParam<dialog_case> {};

void save_screenshot(Display *display, const std::string &name, int width, int height);

TEST_P(desktop_dialogs, appear_with_their_caption_and_return_key_dismisses_them)
{
    REQUIRE_XVFB();
    const dialog_case &c = GetParam();
    scratch_folder folder;
    if (c.input_width > 0) {
        write_rgba_png(folder.file(c.argument), c.input_width, 1,
                       std::vector<std::uint32_t>(c.input_width, 0xff00ff00));
    }

    child_process child(QUENVAR_PROGRAM, {c.argument}, folder.path(), on_display(xvfb.display_name));
    Window dialog = wait_for_window(c.caption, 0);
    ASSERT_NE(dialog, 0U) << "no dialog titled " << c.caption;
    EXPECT_TRUE(child.running()) << "the dialog must block the program";
    placement shown = client_placement(dialog);
    save_screenshot(xvfb.display, std::string("dialog_") + c.name, shown.x + shown.width + 20,
                    shown.y + shown.height + 20);
    ASSERT_TRUE(press_return(dialog));

    if (c.preview_follows) {
        Window window = wait_for_window("Quenvar", child.pid());
        ASSERT_NE(window, 0U) << "no preview after the width-limit message";
        placement where = client_placement(window);
        EXPECT_EQ(where.width, 1026);
        EXPECT_EQ(where.height, 2);
        send_close_request(window);
    }
    EXPECT_EQ(child.wait(10s), c.status);
    EXPECT_EQ(child.stderr_text(), c.stderr_text) << "a dialog, not the text form, was expected";
}

INSTANTIATE_TEST_SUITE_P(table, desktop_dialogs,
                         ::testing::Values(dialog_case{"usage", "tex.bmp", 0, usage_caption, 255, false,
                                                       "quenvar: tex.bmp: the extension is the text after the first "
                                                       "\".\", here \"bmp\", not png, dsm or csv; see man quenvar "
                                                       "(quenvar " QUENVAR_VERSION ")\n"},
                                           dialog_case{"file_error", "missing.png", 0, file_error_caption, 255, false,
                                                       "quenvar: missing.png: No such file or directory\n"},
                                           dialog_case{"width_limit", "wide.png", 513, file_error_caption, 0, true,
                                                       "quenvar: wide.png: 513 pixels wide, over the 512 limit: "
                                                       "wide_.dsm holds no texels\n"}),
                         [](const ::testing::TestParamInfo<dialog_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

// A file name of 200 characters on an 800 x 600 screen: the dialog's text is
// wrapped, so the whole dialog, its OK button with it, lies on the screen.
TEST(desktop_dialog_size, long_missing_name_fits_a_small_screen)
{
    xvfb_server small;
    start_xvfb(small, false, "800x600x24");
    REQUIRE_SERVER(small);
    scratch_folder folder;
    const std::string name = std::string(196, 'n') + ".png";
    child_process run(QUENVAR_PROGRAM, {name}, folder.path(), on_display(small.display_name));
    Window dialog = wait_for_window(file_error_caption, 0, small.display);
    ASSERT_NE(dialog, 0U) << "no dialog: " << run.stderr_text();
    placement shown = client_placement(dialog, small.display);
    save_screenshot(small.display, "dialog_long_name_on_800x600", 800, 600);
    EXPECT_GE(shown.x, 0);
    EXPECT_GE(shown.y, 0);
    EXPECT_LE(shown.x + shown.width, 800) << "the dialog is " << shown.width << " wide";
    EXPECT_LE(shown.y + shown.height, 600) << "the dialog is " << shown.height << " high";
    ASSERT_EQ(std::system(("DISPLAY=" + small.display_name + " xdotool windowfocus --sync " + std::to_string(dialog) +
                           " key Return")
                              .c_str()),
              0);
    EXPECT_EQ(run.wait(10s), 255);
    EXPECT_EQ(run.stderr_text(), "quenvar: " + name + ": No such file or directory\n");
    stop_xvfb(small);
}

// ---- under a window manager ---------------------------------------------------

// The window's CARDINAL property as a list (empty when it is not set).
std::vector<long> cardinals(Display *display, Window window, const char *name, Atom type)
{
    Atom actual;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char *data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        values.assign(reinterpret_cast<long *>(data), reinterpret_cast<long *>(data) + count);
        XFree(data);
    }
    return values;
}

bool has_property(Display *display, Window window, const char *name)
{
    Atom actual;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char *data = nullptr;
    bool found = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType,
                                    &actual, &format, &count, &after, &data) == Success &&
                 actual != 0U;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

// The managed window of this title and process, from the window manager's
// client list; 0 after the timeout.
Window wait_for_managed_window(Display *display, const std::string &title, pid_t pid)
{
    auto deadline = clock_type::now() + window_timeout;
    while (clock_type::now() < deadline) {
        for (long client : cardinals(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
            auto window = static_cast<Window>(client);
            if (window_title(display, window) == title && belongs_to_run(window_pid(display, window), pid) &&
                cardinals(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4 &&
                is_viewable(display, window)) {
                return window;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// Saves the screen's top-left corner as a PNG where QUENVAR_SCREENSHOTS names
// a folder, to look at the window by eye.
void save_screenshot(Display *display, const std::string &name, int width, int height)
{
    const char *folder = std::getenv("QUENVAR_SCREENSHOTS");
    if (folder == nullptr) {
        return;
    }
    XImage *image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return;
    }
    std::vector<std::uint32_t> texels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            texels.push_back(channel(pixel, image->red_mask) | channel(pixel, image->green_mask) << 8 |
                             channel(pixel, image->blue_mask) << 16 | 0xff000000U);
        }
    }
    XDestroyImage(image);
    write_rgba_png(std::string(folder) + "/" + name + ".png", static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height), texels);
}

// openbox names its check window early in its start and its theme late; a
// window mapped in between may never be managed (SDL then waits for the map
// for ever, and the run gives the display up).
bool wait_for_openbox(Display *display, child_process &window_manager)
{
    auto deadline = clock_type::now() + window_timeout;
    while ((cardinals(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty() ||
            !has_property(display, DefaultRootWindow(display), "_OB_THEME")) &&
           window_manager.running() && clock_type::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return window_manager.running() && clock_type::now() < deadline;
}

// An 8 x 8 texture under openbox: the window is wide enough for the title bar
// to show its close box, the image sits at the top left, and clicking the
// close box ends the run with status 0.
TEST(desktop_window_manager, narrow_preview_gets_a_close_box)
{
    if (framed.pid <= 0 && framed.failure.empty()) {
        start_xvfb(framed);
    }
    REQUIRE_SERVER(framed);
    scratch_folder folder;
    child_process window_manager("/usr/bin/openbox", {"--sm-disable"}, folder.path(), on_display(framed.display_name));
    Display *display = framed.display;
    ASSERT_TRUE(wait_for_openbox(display, window_manager)) << "openbox did not start: " << window_manager.stderr_text();

    const std::uint32_t side = 8;
    std::vector<std::uint32_t> texels = noise_words(side * side, 5);
    write_rgba_png(folder.file("tiny.png"), side, side, texels);
    child_process run(QUENVAR_PROGRAM, {"tiny.png"}, folder.path(), on_display(framed.display_name));
    Window window = wait_for_managed_window(display, "Quenvar", run.pid());
    ASSERT_NE(window, 0U) << "no managed preview window; the run " << (run.running() ? "runs" : "ended") << ": "
                          << run.stderr_text();

    placement where = client_placement(window, display);
    EXPECT_EQ(where.width, narrowest_client);
    EXPECT_EQ(where.height, 16);
    EXPECT_EQ(compare_client_area(
                  window, narrowest_client, 16,
                  [&](int x, int y, std::uint32_t &rgb) {
                      rgb =
                          x < 16 ? texels[static_cast<std::size_t>(y / 2) * side + static_cast<std::size_t>(x / 2)] : 0;
                      return true;
                  },
                  display),
              "");
    save_screenshot(display, "narrow_preview_under_openbox", where.x + where.width + 40, where.y + where.height + 40);

    // The close box is the title bar's last button, at its right end.
    std::vector<long> extents =
        cardinals(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL); // left, right, top, bottom
    ASSERT_EQ(extents.size(), 4U);
    int close_x = where.x + where.width + static_cast<int>(extents[1]) - static_cast<int>(extents[2]) / 2 - 2;
    int close_y = where.y - static_cast<int>(extents[2]) / 2;
    std::string click = "DISPLAY=" + framed.display_name + " xdotool mousemove --sync " + std::to_string(close_x) +
                        " " + std::to_string(close_y) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    EXPECT_EQ(run.wait(10s), 0) << "the click at (" << close_x << ", " << close_y << ") did not close the window";
    EXPECT_EQ(run.stderr_text(), "");
}

// A window manager that has stopped: it holds the root's redirection, so
// every window's map is asked of it, and it never answers. A connection of
// the test's own does this, which nothing outside the test can end or slow.
// False when another client holds the redirection already.
int redirect_refused = 0;

int note_redirect_refused(Display *, XErrorEvent *error)
{
    redirect_refused = error->error_code;
    return 0;
}

bool hold_map_requests(Display *display)
{
    redirect_refused = 0;
    XErrorHandler earlier = XSetErrorHandler(note_redirect_refused);
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
    // As a window manager says it runs, so the program meets the same
    // display as under a real one.
    Window check = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    Atom check_atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(display, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&check), 1);
    XChangeProperty(display, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&check), 1);
    XSync(display, False);
    XSetErrorHandler(earlier);
    return redirect_refused == 0;
}

// One rule for "on the screen": a dialog counts when its window is mapped,
// as the preview does. With the window manager stopped neither is ever
// mapped, and the run gives both up alike once the start has been silent
// for 5 seconds, though the server answers all along.
TEST(desktop_window_manager, stopped_gives_up_dialog_and_preview_alike)
{
    xvfb_server server;
    start_xvfb(server);
    REQUIRE_SERVER(server);
    Display *stopped_window_manager = XOpenDisplay(server.display_name.c_str());
    ASSERT_NE(stopped_window_manager, nullptr);
    ASSERT_TRUE(hold_map_requests(stopped_window_manager));
    scratch_folder folder;
    write_rgba_png(folder.file("tex.png"), 4, 4, noise_words(16, 4));

    // The waits bound a hang only: the start is given up after 5 s and 150
    // of the display's round trips without a step, which a busy machine
    // stretches.
    child_process dialog(QUENVAR_PROGRAM, {"tex.bmp"}, folder.path(), on_display(server.display_name));
    EXPECT_EQ(dialog.wait(60s), 255);
    EXPECT_EQ(dialog.stderr_text(), "quenvar: tex.bmp: the extension is the text after the first \".\", here \"bmp\", "
                                    "not png, dsm or csv; see man quenvar (quenvar " QUENVAR_VERSION ")\n"
                                    "quenvar: the display stopped answering\n"
                                    "形式不明: Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n");
    child_process preview(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display(server.display_name));
    EXPECT_EQ(preview.wait(60s), 0);
    EXPECT_EQ(preview.stderr_text(), "quenvar: the display stopped answering\n");
    XCloseDisplay(stopped_window_manager);
    stop_xvfb(server);
}

// A window manager's client of this title (and, for pid > 0, of that run),
// viewable, from its client list however deep it nests the window; 0 after
// the timeout.
Window wait_for_client(Display *display, const std::string &title, pid_t pid)
{
    auto deadline = clock_type::now() + window_timeout;
    while (clock_type::now() < deadline) {
        for (long client : cardinals(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
            auto window = static_cast<Window>(client);
            if (window_title(display, window) == title && is_viewable(display, window) &&
                (pid <= 0 || belongs_to_run(window_pid(display, window), pid))) {
                return window;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// Until the window manager has said it runs (and, for openbox, its theme is
// loaded: see `wait_for_openbox`).
bool wait_for_window_manager(Display *display, child_process &window_manager, bool openbox)
{
    if (openbox) {
        return wait_for_openbox(display, window_manager);
    }
    auto deadline = clock_type::now() + window_timeout;
    while (cardinals(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty() &&
           window_manager.running() && clock_type::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms); // its frames' look, read after it says it runs
    return window_manager.running();
}

enum class managed_run {
    dialog_held,              // the usage dialog read for 12 s, then OK
    width_limit_then_preview, // OK on the width-limit dialog, then the preview
};

struct window_manager_case {
    const char *name;
    const char *program;
    std::vector<std::string> arguments;
    managed_run run;
};

void PrintTo(const window_manager_case &c, std::ostream *out)
{
    *out << c.name;
}

class desktop_window_managers : public ::testing::TestWithParam<window_manager_case> {};

// Under real window managers, each nesting the window its own way (icewm:
// frame, container, client): a dialog counts as shown wherever its window
// ends up, so it stays as long as the user reads it, and the preview follows
// the width-limit dialog with its exact pixels.
TEST_P(desktop_window_managers, dialog_stays_until_answered_and_preview_follows)
{
    const window_manager_case &c = GetParam();
    if (access(c.program, X_OK) != 0) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << c.program << " is missing";
        }
        GTEST_SKIP() << c.program << " is missing";
    }
    xvfb_server server;
    start_xvfb(server);
    REQUIRE_SERVER(server);
    scratch_folder folder;
    child_process window_manager(c.program, c.arguments, folder.path(),
                                 on_display(server.display_name, {"HOME=" + folder.path()}));
    Display *display = server.display;
    ASSERT_TRUE(wait_for_window_manager(display, window_manager, std::string(c.name).find("openbox") == 0))
        << c.program << " did not start: " << window_manager.stderr_text();
    write_rgba_png(folder.file("wide.png"), 513, 1, std::vector<std::uint32_t>(513, 0xff00ff00));

    if (c.run == managed_run::dialog_held) {
        child_process run(QUENVAR_PROGRAM, {"tex.bmp"}, folder.path(), on_display(server.display_name));
        Window dialog = wait_for_client(display, usage_caption, 0);
        ASSERT_NE(dialog, 0U) << "no dialog: " << run.stderr_text();
        std::this_thread::sleep_for(12s);
        EXPECT_TRUE(run.running()) << "the dialog was given up while it was read: " << run.stderr_text();
        EXPECT_NE(wait_for_client(display, usage_caption, 0), 0U) << "the dialog went";
        ASSERT_TRUE(press_return(dialog, server.display_name));
        EXPECT_EQ(run.wait(10s), 255);
        EXPECT_EQ(run.stderr_text(), "quenvar: tex.bmp: the extension is the text after the first \".\", here "
                                     "\"bmp\", not png, dsm or csv; see man quenvar (quenvar " QUENVAR_VERSION ")\n");
    } else {
        child_process run(QUENVAR_PROGRAM, {"wide.png"}, folder.path(), on_display(server.display_name));
        Window dialog = wait_for_client(display, file_error_caption, 0);
        ASSERT_NE(dialog, 0U) << "no dialog: " << run.stderr_text();
        std::this_thread::sleep_for(6s); // past the start's bound
        ASSERT_TRUE(press_return(dialog, server.display_name));
        Window window = wait_for_client(display, "Quenvar", run.pid());
        ASSERT_NE(window, 0U) << "no preview after the dialog: " << run.stderr_text();
        placement where = client_placement(window, display);
        EXPECT_EQ(where.width, 1026);
        EXPECT_EQ(where.height, 2);
        EXPECT_EQ(compare_client_area(
                      window, 1026, 2,
                      [](int, int, std::uint32_t &rgb) {
                          rgb = 0; // the width limit left the store as it starts
                          return true;
                      },
                      display),
                  "");
        save_screenshot(display, std::string("preview_under_") + c.name, 1200, 200);
        send_close_request(window, display);
        EXPECT_EQ(run.wait(10s), 0);
        EXPECT_EQ(run.stderr_text(),
                  "quenvar: wide.png: 513 pixels wide, over the 512 limit: wide_.dsm holds no texels\n");
    }
    kill(window_manager.pid(), SIGTERM);
    window_manager.wait(10s);
    stop_xvfb(server);
}

INSTANTIATE_TEST_SUITE_P(
    table, desktop_window_managers,
    ::testing::Values(
        window_manager_case{"icewm_dialog_held", "/usr/bin/icewm", {}, managed_run::dialog_held},
        window_manager_case{
            "icewm_width_limit_then_preview", "/usr/bin/icewm", {}, managed_run::width_limit_then_preview},
        window_manager_case{"openbox_dialog_held", "/usr/bin/openbox", {"--sm-disable"}, managed_run::dialog_held},
        window_manager_case{"openbox_width_limit_then_preview",
                            "/usr/bin/openbox",
                            {"--sm-disable"},
                            managed_run::width_limit_then_preview}),
    [](const ::testing::TestParamInfo<window_manager_case> &case_info) { return std::string(case_info.param.name); });

// A caller that ignores SIGCHLD would have the kernel reap the display's
// process as it ends, so its group would be killed after it was gone, when
// the id may name another group. Under strace: every kill of the group finds
// it, and the first comes before the child is reaped.
TEST(desktop_caller_state, sigchld_ignored_group_killed_before_reaping)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "needs strace";
    }
    xvfb_server server;
    start_xvfb(server);
    REQUIRE_SERVER(server);
    scratch_folder folder;
    std::string trace = folder.file("trace.txt");
    child_process run("/usr/bin/strace",
                      {"-f", "-qq", "-e", "trace=kill,wait4,waitid", "-o", trace, "/bin/bash", "-c",
                       "trap '' CHLD; exec \"$0\" tex.bmp", QUENVAR_PROGRAM},
                      folder.path(), on_display(server.display_name, {"ASAN_OPTIONS=detect_leaks=0"}));
    Window dialog = wait_for_window(usage_caption, 0, server.display);
    ASSERT_NE(dialog, 0U) << run.stderr_text();
    ASSERT_TRUE(press_return(dialog, server.display_name));
    EXPECT_EQ(run.wait(20s), 255) << run.stderr_text();
    std::string text = read_file_bytes(trace);
    std::size_t first_kill = text.find("kill(-");
    ASSERT_NE(first_kill, std::string::npos) << text;
    std::size_t group_start = first_kill + 6;
    std::string group = text.substr(group_start, text.find_first_not_of("0123456789", group_start) - group_start);
    std::size_t reaped = text.find("wait4(" + group + ",");
    ASSERT_NE(reaped, std::string::npos) << text;
    EXPECT_LT(first_kill, reaped) << text;
    EXPECT_EQ(text.find("ESRCH"), std::string::npos) << text;
    EXPECT_EQ(text.find("ECHILD"), std::string::npos) << text;
    stop_xvfb(server);
}

// A display that cannot be opened counts as none: the messages go to standard
// error and nothing waits for a window that can never appear.
TEST(desktop_unreachable_display, messages_on_stderr_and_no_wait)
{
    scratch_folder folder;
    write_rgba_png(folder.file("tex.png"), 2, 2, std::vector<std::uint32_t>(4, 0xff0000ff));
    const std::string unreachable =
        "quenvar: no display at :31999 (Connection refused): messages go to standard error\n";
    child_process missing(QUENVAR_PROGRAM, {"missing.png"}, folder.path(), on_display(":31999"));
    EXPECT_EQ(missing.wait(10s), 255);
    EXPECT_EQ(missing.stderr_text(), "quenvar: missing.png: No such file or directory\n" + unreachable +
                                         file_error_caption + ": " + file_error_caption + "\n");

    // Said once, though the width-limit message and the preview both looked.
    write_rgba_png(folder.file("wide.png"), 513, 1, std::vector<std::uint32_t>(513, 0xff0000ff));
    child_process wide(QUENVAR_PROGRAM, {"wide.png"}, folder.path(), on_display(":31999"));
    EXPECT_EQ(wide.wait(10s), 0);
    EXPECT_EQ(wide.stderr_text(), unreachable + file_error_caption + ": 横幅が512を超えました\n" +
                                      "quenvar: wide.png: 513 pixels wide, over the 512 limit: wide_.dsm holds no "
                                      "texels\n");

    child_process converted(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display(":31999"));
    EXPECT_EQ(converted.wait(10s), 0);
    EXPECT_EQ(converted.stderr_text(), unreachable);
    EXPECT_TRUE(file_exists(folder.file("tex_.dsm")));
}

// DISPLAY is outside text: in the line that names it, what a terminal would
// act on is escaped (DEL, the C1 control U+009B, a lone byte 0x9B), as in
// every line of the program's.
TEST(desktop_unreachable_display, named_with_control_bytes_escaped)
{
    scratch_folder folder;
    write_rgba_png(folder.file("tex.png"), 2, 2, std::vector<std::uint32_t>(4, 0xff0000ff));
    child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display(":3\x7f\xc2\x9b\x9b\x1b[2J"));
    EXPECT_EQ(run.wait(10s), 0);
    std::string text = run.stderr_text();
    EXPECT_EQ(text.rfind("quenvar: no display at :3\\x7f\\xc2\\x9b\\x9b\\x1b[2J (", 0), 0U) << text;
    EXPECT_EQ(text.find_first_of("\x7f\x9b\x1b"), std::string::npos) << text;
}

// What the name lookup says of a host, as the program should say it.
std::string lookup_reason(const std::string &host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    int lookup = getaddrinfo(host.c_str(), "6000", &hints, &found);
    if (found != nullptr) {
        freeaddrinfo(found);
    }
    return lookup == 0 ? "found" : gai_strerror(lookup);
}

// The reason in the "no display at" line is the lookup's own, not what errno
// was left holding; a long DISPLAY is shortened in its middle, so the line
// stays short and the reason is there whole.
TEST(desktop_unreachable_display, says_what_the_lookup_says)
{
    scratch_folder folder;
    write_rgba_png(folder.file("tex.png"), 2, 2, std::vector<std::uint32_t>(4, 0xff0000ff));
    std::string long_host = "nosuchhost" + std::string(5000, 'x');
    for (const std::string &host : {std::string("nosuchhost"), long_host}) {
        std::string reason = lookup_reason(host);
        ASSERT_NE(reason, "found") << host.substr(0, 20);
        child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display(host + ":0"));
        EXPECT_EQ(run.wait(10s), 0);
        std::string text = run.stderr_text();
        std::string end = " (" + reason + "): messages go to standard error\n";
        EXPECT_EQ(text.rfind("quenvar: no display at nosuchhost", 0), 0U) << text;
        ASSERT_GE(text.size(), end.size()) << text;
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
        EXPECT_LT(text.size(), 300U) << text;
        if (host.size() > 100) {
            EXPECT_NE(text.find("xxx...xxx"), std::string::npos) << text;
            EXPECT_NE(text.find("xxx:0 ("), std::string::npos) << text;
        }
    }
}

// Without a display no GUI library is even loaded (the dynamic loader's own
// log of the objects it opens names neither SDL nor Xlib), no process or
// thread is made (strace sees no clone; the leak checker, which makes a
// thread at exit and cannot run under strace, is off for that run), and
// nothing is said about the display.
TEST(desktop_no_display, loads_no_gui_library)
{
    scratch_folder folder;
    write_rgba_png(folder.file("tex.png"), 2, 2, std::vector<std::uint32_t>(4, 0xff0000ff));
    child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display("", {"LD_DEBUG=files"}));
    EXPECT_EQ(run.wait(10s), 0);
    std::string loaded = run.stderr_text();
    EXPECT_NE(loaded.find("libpng"), std::string::npos) << "the loader's log is missing";
    EXPECT_EQ(loaded.find("libSDL2"), std::string::npos);
    EXPECT_EQ(loaded.find("libX11"), std::string::npos);

    child_process quiet(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display(""));
    EXPECT_EQ(quiet.wait(10s), 0);
    EXPECT_EQ(quiet.stderr_text(), "");

    std::string trace = folder.file("clones.txt");
    child_process traced("/usr/bin/strace",
                         {"-f", "-qq", "-e", "trace=clone,clone3,fork,vfork", "-o", trace, QUENVAR_PROGRAM, "tex.png"},
                         folder.path(), on_display("", {"ASAN_OPTIONS=detect_leaks=0"}));
    EXPECT_EQ(traced.wait(10s), 0) << traced.stderr_text();
    EXPECT_EQ(read_file_bytes(trace), "");
}

// ---- the display where users are ------------------------------------------------

// A TCP relay on the loopback between the program and an X server's local
// socket, in one of three manners; DISPLAY=localhost:`number` reaches it.
enum class relay_manner {
    checks_cookie,   // closes a connection whose setup lacks the cookie, as ssh's X11 forwarding does
    delays,          // holds every piece of data `delay` in each direction
    stops_mid_start, // forwards nothing more once the second connection's server has answered twice
    cuts_mid_start,  // closes the second connection once its server has answered twice (SDL's, as it starts)
    throttles,       // one link of 1 Mbit/s each way for all its connections, taken in turns
    slow_then_stall, // the server's first answer held 2 s, then nothing more forwarded
};

// The throttled link's speed: a byte every 8 microseconds, in pieces of at
// most 4096 bytes so that the connections take it in turns; and at most
// 64 KiB held for it, so a sender waits for the link as it would for a real
// one.
constexpr auto link_time_per_byte = 8us;
constexpr std::size_t link_piece = 4096;
constexpr std::size_t link_held_at_most = 65536;

const std::string relay_cookie = "quenvar-cookie!!"; // 16 bytes, as MIT-MAGIC-COOKIE-1 has

class x_relay {
public:
    x_relay(const std::string &server_display, relay_manner how, std::chrono::milliseconds each_way)
        : server_socket("/tmp/.X11-unix/X" + server_display.substr(1)), manner(how), delay(each_way)
    {
        listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        for (int candidate = 100 + getpid() % 200; candidate < 600 && number < 0; ++candidate) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(6000 + candidate));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                listen(listening, 8) == 0) {
                number = candidate;
            }
        }
        acceptor = std::thread([this] { accept_connections(); });
    }
    ~x_relay()
    {
        closing = true;
        shutdown(listening, SHUT_RDWR);
        acceptor.join();
        for (std::thread &each : pumps) {
            each.join();
        }
        close(listening);
    }
    x_relay(const x_relay &) = delete;
    x_relay &operator=(const x_relay &) = delete;

    int number = -1;

private:
    void accept_connections()
    {
        int accepted = 0;
        while (!closing) {
            pollfd entry{listening, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++accepted;
                pumps.emplace_back([this, client, accepted] { relay_connection(client, accepted); });
            }
        }
    }

    static bool read_exactly(int fd, std::string &into, std::size_t count)
    {
        std::string part(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            ssize_t n = read(fd, part.data() + got, count - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        into += part;
        return true;
    }

    // The connection setup as the client sends it (little-endian lengths),
    // and whether it carries the cookie.
    static bool read_setup(int client, std::string &setup, bool &has_cookie)
    {
        if (!read_exactly(client, setup, 12) || setup[0] != 'l') {
            return false;
        }
        auto length = [&setup](int at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(setup[at])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(setup[at + 1])) << 8;
        };
        std::size_t name_length = length(6);
        std::size_t data_length = length(8);
        auto padded = [](std::size_t n) { return (n + 3) / 4 * 4; };
        if (!read_exactly(client, setup, padded(name_length) + padded(data_length))) {
            return false;
        }
        has_cookie = setup.compare(12, name_length, "MIT-MAGIC-COOKIE-1") == 0 && data_length == relay_cookie.size() &&
                     setup.compare(12 + padded(name_length), data_length, relay_cookie) == 0;
        return true;
    }

    void relay_connection(int client, int order)
    {
        int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, server_socket.data(), server_socket.size());
        bool connected = connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        std::string setup;
        bool has_cookie = false;
        if (connected && manner == relay_manner::checks_cookie) {
            connected = read_setup(client, setup, has_cookie) && has_cookie &&
                        write(server, setup.data(), setup.size()) == static_cast<ssize_t>(setup.size());
        }
        if (connected) {
            pump(client, server, order);
        }
        close(server);
        close(client);
    }

    struct held {
        std::chrono::steady_clock::time_point due;
        std::string data;
    };

    static std::size_t bytes_held(const std::deque<held> &queue)
    {
        std::size_t total = 0;
        for (const held &each : queue) {
            total += each.data.size();
        }
        return total;
    }

    // The throttled link's turn for `bytes` more in one direction: waits
    // until they would have crossed it.
    void take_the_link(int direction, std::size_t bytes)
    {
        clock_type::time_point done;
        {
            std::lock_guard<std::mutex> hold(link_lock);
            clock_type::time_point start = std::max(clock_type::now(), link_free_at[direction]);
            done = start + link_time_per_byte * static_cast<long>(bytes);
            link_free_at[direction] = done;
        }
        std::this_thread::sleep_until(done);
    }

    // Writes what is due of `queue` to `fd`; false when the write fails.
    bool write_due(std::deque<held> &queue, int fd, int direction, clock_type::time_point now)
    {
        while (!stopped && !queue.empty() && queue.front().due <= now) {
            std::string &data = queue.front().data;
            std::size_t size = manner == relay_manner::throttles ? std::min(data.size(), link_piece) : data.size();
            if (manner == relay_manner::throttles) {
                take_the_link(direction, size);
            }
            ssize_t written = write(fd, data.data(), size);
            if (written < 0) {
                return false;
            }
            data.erase(0, static_cast<std::size_t>(written));
            if (data.empty()) {
                queue.pop_front();
            }
            if (manner == relay_manner::throttles) {
                return true; // the other direction's turn
            }
        }
        return true;
    }

    // Both ways at once; each piece read is written once it is due.
    void pump(int client, int server, int order)
    {
        std::deque<held> to_server;
        std::deque<held> to_client;
        int server_answers = 0;
        while (!closing) {
            if (stopped) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            bool bounded = manner == relay_manner::throttles;
            pollfd entries[2] = {
                {client, static_cast<short>(!bounded || bytes_held(to_server) < link_held_at_most ? POLLIN : 0), 0},
                {server, static_cast<short>(!bounded || bytes_held(to_client) < link_held_at_most ? POLLIN : 0), 0}};
            poll(entries, 2, 5);
            auto now = clock_type::now();
            for (int i = 0; i < 2; ++i) {
                if ((entries[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                char buffer[65536];
                ssize_t got = read(entries[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    return;
                }
                auto due = now + delay;
                if (i == 1 && manner == relay_manner::slow_then_stall && server_answers++ == 0) {
                    due = now + 2s;
                    stop_after_first = true;
                }
                (i == 0 ? to_server : to_client)
                    .push_back(held{due, std::string(buffer, static_cast<std::size_t>(got))});
                if (i == 1 && manner == relay_manner::stops_mid_start && order >= 2 && ++server_answers >= 2) {
                    stopped = true;
                }
                if (i == 1 && manner == relay_manner::cuts_mid_start && order == 2 && ++server_answers >= 2) {
                    return;
                }
            }
            if (!write_due(to_server, server, 0, now) || !write_due(to_client, client, 1, now)) {
                return;
            }
            if (stop_after_first && to_client.empty()) {
                stopped = true;
            }
        }
    }

    std::string server_socket;
    relay_manner manner;
    std::chrono::milliseconds delay;
    int listening = -1;
    std::thread acceptor;
    std::vector<std::thread> pumps;
    std::atomic<bool> closing{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> stop_after_first{false};
    std::mutex link_lock;
    clock_type::time_point link_free_at[2] = {};
};

// An Xauthority file that gives the relay's cookie for display `number` of
// this machine, as ssh writes one for its forward.
std::string write_xauthority(const std::string &folder, int number)
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    auto field = [](const std::string &value) {
        return std::string{static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xff)} + value;
    };
    std::string entry = std::string{'\x01', '\x00'} + field(host) + field(std::to_string(number)) +
                        field("MIT-MAGIC-COOKIE-1") + field(relay_cookie);
    std::string path = folder + "/Xauthority";
    write_file_bytes(path, entry);
    return path;
}

enum class reach { unix_socket, ipv6_tcp, relay };

std::vector<long> descendants_of(long pid);

struct reach_case {
    const char *name;
    reach how;
    relay_manner manner = relay_manner::delays;
    std::chrono::milliseconds delay{0}; // each way
    std::vector<std::string> environment = {};
    bool with_cookie = true; // XAUTHORITY names a file with the relay's cookie
    bool window_shown = true;
    std::string stderr_text = "";         // exactly, once the run has ended
    bool display_process_crashes = false; // SIGSEGV to the display's process 1.5 s into its start
    std::uint32_t side = 64;              // of the square image shown
    bool shared_memory = true;            // the server offers MIT-SHM
    std::chrono::seconds ends_within{60}; // from the start to the run's end, the window's close aside
};

void PrintTo(const reach_case &c, std::ostream *out)
{
    *out << c.name;
}

class desktop_reach : public ::testing::TestWithParam<reach_case> {};

// The preview where users run the program: behind ssh's forwarding, on a slow
// link, over TCP, with an environment made for something else. It shows
// its window with exact pixels and closes with status 0, or names why there
// is none and goes on without a display.
TEST_P(desktop_reach, shows_the_window_or_says_why_not)
{
    const reach_case &c = GetParam();
    xvfb_server server;
    start_xvfb(server, c.how == reach::ipv6_tcp, "1600x1200x24", c.shared_memory);
    REQUIRE_SERVER(server);
    scratch_folder folder;
    const std::uint32_t side = c.side;
    std::vector<std::uint32_t> texels = noise_words(side * side, 3);
    write_rgba_png(folder.file("tex.png"), side, side, texels);

    std::unique_ptr<x_relay> relay;
    std::string display = server.display_name;
    std::vector<std::string> settings = c.environment;
    if (c.how == reach::relay) {
        relay = std::make_unique<x_relay>(server.display_name, c.manner, c.delay);
        ASSERT_GE(relay->number, 0) << "no free port for the relay";
        display = "localhost:" + std::to_string(relay->number);
        settings.push_back("XAUTHORITY=" +
                           (c.with_cookie ? write_xauthority(folder.path(), relay->number) : folder.file("none")));
    } else if (c.how == reach::ipv6_tcp) {
        display = "[::1]" + server.display_name;
    }
    child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_display(display, settings));
    auto started = clock_type::now();
    if (c.display_process_crashes) {
        std::this_thread::sleep_for(1500ms);
        std::vector<long> display_process = descendants_of(run.pid());
        ASSERT_FALSE(display_process.empty()) << "no display process";
        kill(static_cast<pid_t>(display_process.front()), SIGSEGV);
    }
    if (c.window_shown) {
        Window window = wait_for_window("Quenvar", run.pid(), server.display, 90s);
        ASSERT_NE(window, 0U) << "no preview window; the run " << (run.running() ? "runs" : "ended") << ": "
                              << run.stderr_text();
        // Over the slow link the first frame's pixels take their time: the
        // window stays, as long as the display answers.
        EXPECT_EQ(compare_client_area(
                      window, static_cast<int>(2 * side), static_cast<int>(2 * side),
                      [&](int x, int y, std::uint32_t &rgb) {
                          rgb = texels[static_cast<std::size_t>(y / 2) * side + static_cast<std::size_t>(x / 2)];
                          return true;
                      },
                      server.display, 80s),
                  "");
        EXPECT_TRUE(run.running()) << run.stderr_text();
        send_close_request(window, server.display);
        started = clock_type::now();
    }
    EXPECT_EQ(run.wait(60s), 0) << run.stderr_text();
    EXPECT_LT(clock_type::now() - started, c.ends_within);
    std::string expected = c.stderr_text;
    if (std::size_t mark = expected.find("{}"); mark != std::string::npos && relay != nullptr) {
        expected.replace(mark, 2, std::to_string(relay->number));
    }
    EXPECT_EQ(run.stderr_text(), expected);
    EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder.file("tex_.dsm")), "tex_.dsm", side * side / 2));
    stop_xvfb(server);
}

INSTANTIATE_TEST_SUITE_P(
    table, desktop_reach,
    ::testing::Values(
        reach_case{"ssh_like_forward_with_the_cookie", reach::relay, relay_manner::checks_cookie},
        reach_case{"ssh_like_forward_without_the_cookie",
                   reach::relay,
                   relay_manner::checks_cookie,
                   0ms,
                   {},
                   false,
                   false,
                   "quenvar: no display at localhost:{} (the connection was closed): messages go to standard "
                   "error\n"},
        reach_case{"round_trip_of_80_ms", reach::relay, relay_manner::delays, 40ms},
        reach_case{"round_trip_of_200_ms", reach::relay, relay_manner::delays, 100ms},
        reach_case{"tcp_on_ipv6_loopback", reach::ipv6_tcp},
        reach_case{"sdl_videodriver_dummy", reach::unix_socket, relay_manner::delays, 0ms, {"SDL_VIDEODRIVER=dummy"}},
        reach_case{"sdl_videodriver_offscreen",
                   reach::unix_socket,
                   relay_manner::delays,
                   0ms,
                   {"SDL_VIDEODRIVER=offscreen", "SDL_RENDER_DRIVER=opengl", "SDL_FRAMEBUFFER_ACCELERATION=1"}},
        reach_case{"display_stops_mid_start",
                   reach::relay,
                   relay_manner::stops_mid_start,
                   0ms,
                   {},
                   true,
                   false,
                   "quenvar: the display stopped answering\n"},
        // The X server lost while SDL connects: the run says so once, in its
        // own words, and goes on as without a display.
        reach_case{"connection_cut_during_sdl_start",
                   reach::relay,
                   relay_manner::cuts_mid_start,
                   0ms,
                   {},
                   true,
                   false,
                   "quenvar: lost the display localhost:{}: the X server closed the connection\n"},
        reach_case{"display_process_crashes_during_start",
                   reach::relay,
                   relay_manner::delays,
                   100ms,
                   {},
                   true,
                   false,
                   "quenvar: no preview: the display's process ended by SIGSEGV (Segmentation fault)\n",
                   true},
        // A display that answers is never given up, however long its first
        // frame takes to cross the link (1 MiB of pixels at 1 Mbit/s, with no
        // shared memory, as on a remote display).
        reach_case{"link_of_1_mbit_256_by_256",
                   reach::relay,
                   relay_manner::throttles,
                   0ms,
                   {},
                   true,
                   true,
                   "",
                   false,
                   256,
                   false},
        // One slow first answer (2 s) and then silence: given up within a
        // few seconds of the bound, not after 150 of those answers.
        reach_case{"slow_first_answer_then_silence",
                   reach::relay,
                   relay_manner::slow_then_stall,
                   0ms,
                   {},
                   true,
                   false,
                   "quenvar: the display stopped answering\n",
                   false,
                   64,
                   true,
                   15s}),
    [](const ::testing::TestParamInfo<reach_case> &case_info) { return std::string(case_info.param.name); });

// ---- a real ssh forward ----------------------------------------------------------

std::string single_quoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

struct ssh_case {
    const char *name;
    const char *option;
    const char *setting = nullptr; // one more -o for ssh
};

bool only_own_lines(const std::string &text);

void PrintTo(const ssh_case &c, std::ostream *out)
{
    *out << c.name;
}

class desktop_ssh : public ::testing::TestWithParam<ssh_case> {};

// The program run through ssh's X11 forwarding to this machine's own sshd
// on the loopback, as a user runs it on a remote host: the forward's cookie
// reaches the display, and the window comes through with its pixels. Needs
// root (sshd, and a login as root) and openssh-server; skipped without.
TEST_P(desktop_ssh, window_comes_through_the_forward)
{
    const ssh_case &c = GetParam();
    if (!have_sshd() || access("/usr/bin/xauth", X_OK) != 0) {
        GTEST_SKIP() << "needs root, sshd, ssh and xauth (openssh-server, xauth)";
    }
    REQUIRE_XVFB();
    scratch_folder folder;
    // sshd's xauth writes the forward's cookie where XAUTHORITY names, in
    // this test's own folder, never in a file another test uses too.
    loopback_sshd sshd = start_loopback_sshd(
        folder, "X11Forwarding yes\nX11UseLocalhost yes\nX11DisplayOffset 50\nXAuthLocation /usr/bin/xauth\n"
                "SetEnv \"XAUTHORITY=" +
                    folder.file("server_xauthority") + "\"\n");
    ASSERT_NE(sshd.port, 0) << sshd.failure;
    int port = sshd.port;

    std::vector<std::uint32_t> texels = noise_words(16 * 16, 8);
    write_rgba_png(folder.file("tex.png"), 16, 16, texels);
    // The program's standard error apart from what sshd's session says.
    std::string remote =
        "cd " + single_quoted(folder.path()) + " && " + single_quoted(QUENVAR_PROGRAM) + " tex.png 2>program_stderr";
    std::vector<std::string> arguments{c.option, "-p", std::to_string(port), "-i", folder.file("user_key")};
    for (const char *setting :
         {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR", c.setting}) {
        if (setting != nullptr) {
            arguments.insert(arguments.end(), {"-o", setting});
        }
    }
    arguments.insert(arguments.end(), {"root@127.0.0.1", remote});
    child_process ssh("/usr/bin/ssh", arguments, folder.path(),
                      on_display(xvfb.display_name, {"XAUTHORITY=" + folder.file("client_xauthority")}));
    Window window = wait_for_window("Quenvar", 0, xvfb.display, 30s);
    ASSERT_NE(window, 0U) << "no window through the forward: " << ssh.stderr_text()
                          << read_file_bytes(folder.file("program_stderr"));
    placement where = client_placement(window);
    save_screenshot(xvfb.display, std::string("ssh_") + c.name, where.x + where.width + 20,
                    where.y + where.height + 20);
    EXPECT_EQ(compare_client_area(
                  window, narrowest_client, 32,
                  [&](int x, int y, std::uint32_t &rgb) {
                      rgb = x < 32 ? texels[static_cast<std::size_t>(y / 2) * 16 + static_cast<std::size_t>(x / 2)] : 0;
                      return true;
                  }),
              "");
    send_close_request(window);
    EXPECT_EQ(ssh.wait(30s), 0) << ssh.stderr_text();
    std::string program_stderr = read_file_bytes(folder.file("program_stderr"));
    EXPECT_EQ(program_stderr.find("quenvar: "), std::string::npos) << program_stderr;
    EXPECT_TRUE(only_own_lines(program_stderr)) << program_stderr;
}

// Untrusted, the forward hides extensions SDL asks for (RANDR among them) and
// refuses shared memory: nothing of Xlib's or libXext's reaches standard error.
INSTANTIATE_TEST_SUITE_P(table, desktop_ssh,
                         ::testing::Values(ssh_case{"ssh_x", "-X"}, ssh_case{"ssh_y", "-Y"},
                                           ssh_case{"ssh_x_untrusted", "-X", "ForwardX11Trusted=no"}),
                         [](const ::testing::TestParamInfo<ssh_case> &case_info) {
                             return std::string(case_info.param.name);
                         });

// ---- the run's end, whatever ends it ---------------------------------------------

// The processes that `pid` started, and theirs, from /proc.
std::vector<long> descendants_of(long pid)
{
    std::vector<long> found;
    std::vector<long> parents{pid};
    while (!parents.empty()) {
        long parent = parents.back();
        parents.pop_back();
        DIR *proc = opendir("/proc");
        while (dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
            long each = std::atol(entry->d_name);
            if (each > 0 && parent_of(each) == parent) {
                found.push_back(each);
                parents.push_back(each);
            }
        }
        if (proc != nullptr) {
            closedir(proc);
        }
    }
    return found;
}

// The live (not yet reaped is not live) processes of the process group.
std::vector<long> live_members_of(long group)
{
    std::vector<long> members;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        long each = std::atol(entry->d_name);
        std::string stat = each > 0 ? read_file_bytes("/proc/" + std::to_string(each) + "/stat") : "";
        std::size_t end_of_name = stat.rfind(')');
        char state = 0;
        long parent = 0;
        long member_group = 0;
        if (end_of_name != std::string::npos &&
            std::sscanf(stat.c_str() + end_of_name + 1, " %c %ld %ld", &state, &parent, &member_group) == 3 &&
            member_group == group && state != 'Z') {
            members.push_back(each);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return members;
}

// The run itself, in a pipeline or not: the process of the program whose
// parent is not the program (the display's process is the run's child).
pid_t the_run(pid_t started)
{
    std::vector<long> candidates = descendants_of(started);
    candidates.insert(candidates.begin(), started);
    for (long each : candidates) {
        char target[4096] = {};
        std::string link = "/proc/" + std::to_string(each) + "/exe";
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == QUENVAR_PROGRAM) {
            return static_cast<pid_t>(each);
        }
    }
    return started;
}

// Standard error holds the program's own lines and the text form of its
// messages, nothing of the libraries': every line starts with "quenvar: " or
// with a caption, or is the usage message's second line.
bool only_own_lines(const std::string &text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind("quenvar: ", 0) != 0 && line.rfind("形式不明: ", 0) != 0 &&
            line.rfind("ファイルエラー: ", 0) != 0 && line != " fname := *.csv|*.dsm|*.png") {
            return false;
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return true;
}

enum class awaited { window, dialog, start };
enum class happening {
    server_killed,  // the X server ends
    server_pauses,  // the X server stops (SIGSTOP) for 3 s, within the bound, then goes on; then Return
    server_stopped, // the X server stops (SIGSTOP) for good, as a frozen remote display or a dead link
    interrupted,    // Ctrl+C: SIGINT to the run
    terminated,     // SIGTERM to the run
    hung_up,        // SIGHUP to the run
    stopped_run,    // Ctrl+Z 0.15 s after the start, fg 6 s later
    return_pressed, // the user dismisses the dialog
    run_killed,     // SIGKILL to the run
    destroyed,      // another client destroys the window
};

struct end_case {
    const char *name;
    std::string input; // a PNG 513 wide for "wide.png", 8 x 8 otherwise
    awaited what;
    std::string title;
    happening event;
    int status; // -1: ended by `end_signal`
    int end_signal = 0;
    bool through_pipeline = false;      // quenvar INPUT 2>&1 | cat
    std::string says = "";              // on standard error, among the rest
    std::chrono::milliseconds after{0}; // from the window or dialog appearing to the event
    std::string never_says = "";        // not on standard error
    bool sigterm_blocked = false;       // the run starts with SIGTERM blocked, as some wrappers start programs
    bool sigchld_ignored = false;       // the run starts with SIGCHLD ignored
};

void PrintTo(const end_case &c, std::ostream *out)
{
    *out << c.name;
}

class desktop_run_end : public ::testing::TestWithParam<end_case> {};

// Each case on an X server of its own: what happens to the display or the
// run once the window or dialog is up (or during the start), and how the run
// ends. Never status 1, never a hang, no window or dialog left on the screen
// and no process of the run left.
TEST_P(desktop_run_end, leaves_nothing_behind)
{
    const end_case &c = GetParam();
    xvfb_server server;
    start_xvfb(server);
    REQUIRE_SERVER(server);
    scratch_folder folder;
    write_rgba_png(folder.file("tex.png"), 8, 8, noise_words(64, 9));
    write_rgba_png(folder.file("wide.png"), 513, 1, std::vector<std::uint32_t>(513, 0xff00ff00));

    std::string command = c.sigchld_ignored ? "trap '' CHLD; exec \"$0\" \"$1\"" : "exec \"$0\" \"$1\"";
    if (c.through_pipeline) {
        command = "\"$0\" \"$1\" 2>&1 | cat >&2";
    }
    // What the run's caller hands down: a mask and dispositions survive exec
    // (bash, since dash does not ignore SIGCHLD for a trap of "").
    sigset_t sigterm;
    sigset_t earlier;
    sigemptyset(&sigterm);
    sigaddset(&sigterm, SIGTERM);
    sigprocmask(c.sigterm_blocked ? SIG_BLOCK : SIG_SETMASK, c.sigterm_blocked ? &sigterm : nullptr, &earlier);
    auto run =
        std::make_unique<child_process>("/bin/bash", std::vector<std::string>{"-c", command, QUENVAR_PROGRAM, c.input},
                                        folder.path(), on_display(server.display_name));
    sigprocmask(SIG_SETMASK, &earlier, nullptr);
    pid_t run_pid = run->pid();
    if (c.event == happening::stopped_run) {
        std::this_thread::sleep_for(150ms);
        kill(run_pid, SIGSTOP);
        std::this_thread::sleep_for(6s);
        kill(run_pid, SIGCONT);
    }
    Window shown =
        wait_for_window(c.title, c.what == awaited::window && !c.through_pipeline ? run_pid : 0, server.display);
    ASSERT_NE(shown, 0U) << "nothing titled " << c.title << " appeared";
    std::vector<long> groups;
    for (long each : descendants_of(run_pid)) {
        pid_t group = getpgid(static_cast<pid_t>(each));
        if (group > 0 && group != getpgrp()) {
            groups.push_back(group); // the display's; a pipeline's cat is in the test's own
        }
    }
    EXPECT_FALSE(groups.empty()) << "no display process";

    std::this_thread::sleep_for(c.after);
    auto acted = clock_type::now();
    switch (c.event) {
    case happening::server_killed:
        XCloseDisplay(server.display); // Xlib would end the test when the server goes
        server.display = nullptr;
        kill(server.pid, SIGKILL);
        break;
    case happening::server_stopped:
        kill(server.pid, SIGSTOP);
        break;
    case happening::server_pauses:
        kill(server.pid, SIGSTOP);
        std::this_thread::sleep_for(3s);
        kill(server.pid, SIGCONT);
        ASSERT_EQ(std::system(("DISPLAY=" + server.display_name + " xdotool windowfocus --sync " +
                               std::to_string(shown) + " key Return")
                                  .c_str()),
                  0);
        break;
    case happening::run_killed:
        kill(the_run(run_pid), SIGKILL);
        break;
    case happening::destroyed:
        XDestroyWindow(server.display, shown);
        XSync(server.display, False);
        break;
    case happening::interrupted:
        kill(run_pid, SIGINT);
        break;
    case happening::terminated:
        kill(run_pid, SIGTERM);
        break;
    case happening::hung_up:
        kill(run_pid, SIGHUP);
        break;
    case happening::stopped_run:
        send_close_request(shown, server.display);
        break;
    case happening::return_pressed:
        ASSERT_EQ(std::system(("DISPLAY=" + server.display_name + " xdotool windowfocus --sync " +
                               std::to_string(shown) + " key Return")
                                  .c_str()),
                  0);
        break;
    }
    int status = run->wait(20s);
    auto ended = clock_type::now();
    EXPECT_FALSE(run->stopped_at_time_limit()) << "ran " << (ended - acted) / 1ms << " ms after the event";
    EXPECT_LT(ended - acted, 15s);
    if (c.event == happening::server_stopped) {
        kill(server.pid, SIGCONT);
        XSync(server.display, False);
    }
    EXPECT_EQ(status, c.status) << run->stderr_text();
    EXPECT_EQ(run->end_signal(), c.end_signal);
    EXPECT_NE(run->stderr_text().find(c.says), std::string::npos) << run->stderr_text();
    if (!c.through_pipeline) { // the shell names a member of its pipeline that was killed
        EXPECT_TRUE(only_own_lines(run->stderr_text())) << run->stderr_text();
    }
    if (!c.never_says.empty()) {
        EXPECT_EQ(run->stderr_text().find(c.never_says), std::string::npos) << run->stderr_text();
    }
    if (c.event == happening::stopped_run) {
        EXPECT_EQ(run->stderr_text().find("stopped answering"), std::string::npos) << run->stderr_text();
        EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder.file("tex_.dsm")), "tex_.dsm", 32));
    }
    if (c.input == "wide.png" && c.status == 0) {
        EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder.file("wide_.dsm")), "wide_.dsm", 0));
    }
    if (c.event != happening::server_killed) {
        EXPECT_EQ(wait_for_window(c.title, 0, server.display, 0ms), 0U) << "a window was left on the screen";
    }
    for (long group : groups) {
        std::vector<long> left;
        for (int attempt = 0; attempt < 50 && !(left = live_members_of(group)).empty(); ++attempt) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(left.empty()) << "process " << left.front() << " of the run is left";
    }
    stop_xvfb(server);
}

const std::string width_limit_caption = "ファイルエラー";

INSTANTIATE_TEST_SUITE_P(
    table, desktop_run_end,
    ::testing::Values(
        end_case{"x_server_killed_with_window_open", "tex.png", awaited::window, "Quenvar", happening::server_killed,
                 0},
        end_case{"x_server_killed_during_dialog", "wide.png", awaited::dialog, width_limit_caption,
                 happening::server_killed, 0},
        end_case{"ctrl_c_with_window_open", "tex.png", awaited::window, "Quenvar", happening::interrupted, -1, SIGINT},
        end_case{"sigterm_with_window_open", "tex.png", awaited::window, "Quenvar", happening::terminated, -1, SIGTERM},
        end_case{"sighup_during_dialog", "wide.png", awaited::dialog, width_limit_caption, happening::hung_up, -1,
                 SIGHUP},
        // Mapped, the dialog is the user's, as the window is: a display that
        // pauses then does not make it text on standard error.
        end_case{"display_pauses_with_dialog_up", "tex.bmp", awaited::dialog, "形式不明", happening::server_pauses, 0,
                 0, true, "", 1s, "stopped answering"},
        // A display that stops answering is given up once a dialog or the
        // window is up as during the start: the run ends as without a
        // display (the dialog's text then on standard error), nothing left.
        end_case{"x_server_stopped_with_dialog_up", "tex.bmp", awaited::dialog, "形式不明", happening::server_stopped,
                 255, 0, false, "quenvar: the display stopped answering\n形式不明: Quenvar [fname]\n", 1s},
        end_case{"x_server_stopped_with_window_open", "tex.png", awaited::window, "Quenvar", happening::server_stopped,
                 0, 0, false, "quenvar: the display stopped answering\n", 1s},
        end_case{"ctrl_z_and_fg_during_start", "tex.png", awaited::window, "Quenvar", happening::stopped_run, 0},
        // A window destroyed by another client is closed: nothing of Xlib's on
        // standard error, and the run ends.
        end_case{"window_destroyed_by_another_client", "tex.png", awaited::window, "Quenvar", happening::destroyed, 0},
        // Past the start's 5 seconds the dialog is the user's: it is not given
        // up, and its end by a dying server is its OK (no text form after it).
        end_case{"dialog_held_past_the_bound", "tex.bmp", awaited::dialog, "形式不明", happening::return_pressed, 255,
                 0, false, "", 7s, "stopped answering"},
        end_case{"x_server_killed_during_dialog_past_the_bound", "wide.png", awaited::dialog, width_limit_caption,
                 happening::server_killed, 0, 0, false, "", 6s, "横幅"},
        // What the caller hands down stays out of the display's process: with
        // SIGTERM blocked, a killed run still takes its window along (and the
        // pipeline ends); with SIGCHLD ignored, OK on the dialog is OK.
        end_case{"sigterm_blocked_then_run_killed", "tex.png", awaited::window, "Quenvar", happening::run_killed, -1,
                 SIGKILL, false, "", 0ms, "", true},
        end_case{"sigterm_blocked_then_run_killed_in_pipeline", "tex.png", awaited::window, "Quenvar",
                 happening::run_killed, 0, 0, true, "", 0ms, "", true},
        end_case{"sigchld_ignored_and_dialog_answered", "tex.bmp", awaited::dialog, "形式不明",
                 happening::return_pressed, 255, 0, false, "", 0ms, "形式不明: ", false, true}),
    [](const ::testing::TestParamInfo<end_case> &case_info) { return std::string(case_info.param.name); });

} // namespace
