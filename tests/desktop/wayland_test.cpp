// The program on a Wayland compositor with no X server: headless sway,
// started here as an unprivileged user (it refuses to run as root), grim for
// the screenshots and swaymsg to close the window; zenity for the dialogs.
// scripts/ci-wayland.sh installs them and runs this with
// QUENVAR_REQUIRE_WAYLAND=1; elsewhere the tests are skipped when sway or
// grim is missing, and the installed zenity's case when zenity is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One headless sway for the whole suite, in a runtime folder of its own.
struct sway_compositor {
    std::string runtime_dir;
    std::string wayland_display; // the socket's name in runtime_dir
    std::string ipc_socket;
    std::unique_ptr<child_process> process;
    std::string failure;
};

sway_compositor sway;
sway_compositor doomed; // a second one, for the case that kills it

bool installed(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The first entry of `folder` whose name starts with `prefix` and does not
// end with `suffix_to_skip`.
std::string entry_named(const std::string &folder, const std::string &prefix, const std::string &suffix_to_skip)
{
    std::string found;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        bool skipped = !suffix_to_skip.empty() && name.size() >= suffix_to_skip.size() &&
                       name.compare(name.size() - suffix_to_skip.size(), suffix_to_skip.size(), suffix_to_skip) == 0;
        if (name.rfind(prefix, 0) == 0 && !skipped) {
            found = name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The preview floats at the top left with no border, so its client area is
// the screenshot's first pixels.
const char sway_config[] = "default_border none\n"
                           "default_floating_border none\n"
                           "for_window [title=\"Quenvar\"] floating enable, move position 0 0\n";

void start_sway(sway_compositor &compositor)
{
    if (!installed("sway") || !installed("grim") || !installed("swaymsg")) {
        compositor.failure = "sway, swaymsg or grim is not installed (scripts/install-deps.sh --wayland)";
        return;
    }
    char folder[] = "/tmp/quenvar-wayland-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        compositor.failure = "cannot make a runtime folder";
        return;
    }
    compositor.runtime_dir = folder;
    write_file_bytes(compositor.runtime_dir + "/config", sway_config);
    chmod((compositor.runtime_dir + "/config").c_str(), 0644);
    child_options options;
    options.as_nobody = geteuid() == 0;
    if (options.as_nobody && chown(folder, 65534, 65534) != 0) {
        compositor.failure = "cannot give the runtime folder to nobody";
        return;
    }
    options.environment = {"XDG_RUNTIME_DIR=" + compositor.runtime_dir, "WLR_BACKENDS=headless",
                           "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "HOME=" + compositor.runtime_dir};
    compositor.process = std::make_unique<child_process>("/usr/bin/sway", std::vector<std::string>{"-c", "config"},
                                                         compositor.runtime_dir, options);
    auto deadline = clock_type::now() + std::chrono::seconds(15);
    while (clock_type::now() < deadline && compositor.process->running()) {
        compositor.wayland_display = entry_named(compositor.runtime_dir, "wayland-", ".lock");
        std::string ipc = entry_named(compositor.runtime_dir, "sway-ipc.", "");
        if (!compositor.wayland_display.empty() && !ipc.empty()) {
            compositor.ipc_socket = compositor.runtime_dir + "/" + ipc;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    compositor.failure = "sway did not start: " + compositor.process->stderr_text();
}

void stop_sway(sway_compositor &compositor)
{
    compositor.process.reset(); // ends sway
    if (!compositor.runtime_dir.empty()) {
        std::system(("rm -rf '" + compositor.runtime_dir + "'").c_str());
    }
}

class wayland_environment : public ::testing::Environment {
public:
    void SetUp() override { start_sway(sway); }
    void TearDown() override
    {
        stop_sway(sway);
        stop_sway(doomed);
    }
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new wayland_environment);

#define REQUIRE_COMPOSITOR(compositor)                                                                                 \
    do {                                                                                                               \
        if (!(compositor).failure.empty()) {                                                                           \
            if (std::getenv("QUENVAR_REQUIRE_WAYLAND") != nullptr) {                                                   \
                FAIL() << (compositor).failure;                                                                        \
            }                                                                                                          \
            GTEST_SKIP() << (compositor).failure;                                                                      \
        }                                                                                                              \
    } while (false)
#define REQUIRE_SWAY() REQUIRE_COMPOSITOR(sway)

// A run on the compositor alone: WAYLAND_DISPLAY set, DISPLAY unset.
child_options on_wayland(const std::vector<std::string> &more = {}, const sway_compositor &compositor = sway)
{
    child_options options;
    options.environment = {"XDG_RUNTIME_DIR=" + compositor.runtime_dir,
                           "WAYLAND_DISPLAY=" + compositor.wayland_display};
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    return options;
}

int run_tool(const std::string &program, const std::vector<std::string> &args, const std::string &folder,
             const sway_compositor &compositor = sway)
{
    child_options options = on_wayland({"SWAYSOCK=" + compositor.ipc_socket}, compositor);
    child_process tool(program, args, folder, options);
    return tool.wait(std::chrono::seconds(10));
}

// Compares the screenshot's top left with the image at twice its size,
// polling until it matches or time runs out. Returns "" or the first
// difference.
std::string compare_screen(const std::string &folder, std::uint32_t width, std::uint32_t height,
                           const std::vector<std::uint32_t> &texels, const sway_compositor &compositor = sway)
{
    std::string difference = "no screenshot";
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (clock_type::now() < deadline) {
        decoded_png shot;
        if (run_tool("/usr/bin/grim", {"shot.png"}, folder, compositor) == 0 &&
            decode_png(folder + "/shot.png", shot) && shot.bit_depth == 8 && shot.width >= 2 * width &&
            shot.height >= 2 * height) {
            std::size_t bytes_per_pixel = shot.row_bytes / shot.width;
            difference.clear();
            for (std::uint32_t y = 0; y < 2 * height && difference.empty(); ++y) {
                for (std::uint32_t x = 0; x < 2 * width && difference.empty(); ++x) {
                    const auto *pixel = reinterpret_cast<const unsigned char *>(shot.pixels.data()) +
                                        y * shot.row_bytes + x * bytes_per_pixel;
                    std::uint32_t got = pixel[0] | pixel[1] << 8 | pixel[2] << 16;
                    std::uint32_t want = texels[(y / 2) * width + x / 2] & 0xFFFFFF;
                    if (got != want) {
                        char text[120];
                        std::snprintf(text, sizeof text, "pixel (%u, %u): got %06x, want %06x (as 0xBBGGRR)", x, y, got,
                                      want);
                        difference = text;
                    }
                }
            }
            if (difference.empty()) {
                return "";
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return difference;
}

TEST(wayland_preview, shows_the_image_at_twice_its_size_and_closes_with_status_0)
{
    REQUIRE_SWAY();
    scratch_folder folder;
    const std::uint32_t width = 64;
    const std::uint32_t height = 40;
    std::vector<std::uint32_t> texels = noise_words(width * height, 7);
    write_rgba_png(folder.file("tex.png"), width, height, texels);

    child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_wayland());
    EXPECT_EQ(compare_screen(folder.path(), width, height, texels), "");
    EXPECT_TRUE(run.running()) << "the window must stay until it is closed";

    EXPECT_EQ(run_tool("/usr/bin/swaymsg", {"[title=\"Quenvar\"] kill"}, folder.path()), 0);
    EXPECT_EQ(run.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(run.stderr_text(), "");
    EXPECT_TRUE(file_exists(folder.file("tex_.dsm")));
}

// Told to draw without any texture path (the setting the preview once made
// itself), SDL cannot show a window on Wayland: the run says so and ends as
// without a display.
TEST(wayland_preview, that_cannot_be_shown_is_named_on_stderr)
{
    REQUIRE_SWAY();
    scratch_folder folder;
    write_rgba_png(folder.file("tex.png"), 2, 2, std::vector<std::uint32_t>(4, 0xff0000ff));
    child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_wayland({"SDL_FRAMEBUFFER_ACCELERATION=0"}));
    EXPECT_EQ(run.wait(std::chrono::seconds(15)), 0);
    EXPECT_EQ(run.stderr_text().rfind("quenvar: no preview: ", 0), 0U) << run.stderr_text();
    EXPECT_TRUE(file_exists(folder.file("tex_.dsm")));
}

// After the first frame the compositor asks for new ones: the window goes to
// another workspace and comes back, and the screen still shows the image
// exactly (every redraw runs on the thread that started SDL).
TEST(wayland_preview, is_redrawn_when_the_compositor_asks)
{
    REQUIRE_SWAY();
    scratch_folder folder;
    const std::uint32_t width = 48;
    const std::uint32_t height = 20;
    std::vector<std::uint32_t> texels = noise_words(width * height, 11);
    write_rgba_png(folder.file("tex.png"), width, height, texels);

    child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_wayland());
    EXPECT_EQ(compare_screen(folder.path(), width, height, texels), "");
    for (const char *command : {"[title=\"Quenvar\"] move to workspace 2", "workspace 2",
                                "[title=\"Quenvar\"] move to workspace 1", "workspace 1"}) {
        EXPECT_EQ(run_tool("/usr/bin/swaymsg", {command}, folder.path()), 0) << command;
    }
    EXPECT_EQ(compare_screen(folder.path(), width, height, texels), "");
    EXPECT_TRUE(run.running());

    EXPECT_EQ(run_tool("/usr/bin/swaymsg", {"[title=\"Quenvar\"] kill"}, folder.path()), 0);
    EXPECT_EQ(run.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(run.stderr_text(), "");
}

// The compositor dies with the window open: that is the window's close, and
// the run ends with 0 instead of waiting for events for ever.
TEST(wayland_preview, ends_with_status_0_when_the_compositor_dies)
{
    if (doomed.process == nullptr && doomed.failure.empty()) {
        start_sway(doomed);
    }
    REQUIRE_COMPOSITOR(doomed);
    scratch_folder folder;
    const std::uint32_t side = 8;
    std::vector<std::uint32_t> texels = noise_words(side * side, 13);
    write_rgba_png(folder.file("tex.png"), side, side, texels);
    child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder.path(), on_wayland({}, doomed));
    ASSERT_EQ(compare_screen(folder.path(), side, side, texels, doomed), "");
    doomed.process.reset(); // kills sway
    EXPECT_EQ(run.wait(std::chrono::seconds(10)), 0) << run.stderr_text();
    EXPECT_FALSE(run.stopped_at_time_limit()) << "the run waited on after the compositor had gone";
    EXPECT_TRUE(file_exists(folder.file("tex_.dsm")));
}

// The file-error message on the compositor alone: its line, and the text
// form, "ファイルエラー: ファイルエラー", where no dialog was shown.
const std::string missing_line = "quenvar: missing.png: No such file or directory\n";
const std::string file_error_text_form =
    "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc: "
    "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc\n";
const std::string file_error_caption =
    "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc";

struct dialog_case {
    const char *name;
    std::string program; // what the stand-in for the dialog program on PATH does; empty: no program
    int exit_status;     // the stand-in's, once it has done that
    std::string stderr_text;
    bool dismissed;                            // the stand-in got to its end
    std::vector<std::string> environment = {}; // beside the compositor's
};

// Runs the file-error message with `bin` as the whole PATH.
void expect_dialog_run(const scratch_folder &folder, const dialog_case &c)
{
    std::vector<std::string> settings{"PATH=" + folder.file("bin")};
    settings.insert(settings.end(), c.environment.begin(), c.environment.end());
    child_process run(QUENVAR_PROGRAM, {"missing.png"}, folder.path(), on_wayland(settings));
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 255) << c.name;
    EXPECT_EQ(run.stderr_text(), c.stderr_text) << c.name;
    EXPECT_EQ(file_exists(folder.file("dismissed")), c.dismissed) << c.name;
}

// A dialog on the compositor alone is shown through a dialog program, whose
// window no other client can see mapped: the dialog counts by the program's
// own word, its exit status. The run waits for it as long as the user keeps
// the dialog, and writes the message to standard error where there is no
// program or it could not show the dialog, with nothing of the program's
// own output. Each row puts its own stand-in for the program on PATH (or
// none), so what is installed here does not count.
TEST(wayland_dialog, waits_for_the_dialog_program_or_writes_the_message)
{
    REQUIRE_SWAY();
    // Without a runtime folder libwayland finds no compositor: the run names
    // the display with libwayland's own words.
    std::string no_runtime_folder = missing_line;
    no_runtime_folder +=
        "quenvar: no display at " + sway.wayland_display +
        " (XDG_RUNTIME_DIR is invalid or not set in the environment.): messages go to standard error\n";
    no_runtime_folder += file_error_text_form;
    for (const dialog_case &c : {
             // Kept open for 7 seconds, past the 5 the run allows a silent
             // start, then dismissed.
             dialog_case{"a dialog program kept open past the start's bound", "/bin/sleep 7", 0, missing_line, true},
             dialog_case{"no dialog program", "", 0, missing_line + file_error_text_form, false},
             dialog_case{"a dialog program that cannot show",
                         "echo '(zenity:1): Gtk-WARNING **: cannot open display: ' >&2", 1,
                         missing_line + file_error_text_form, true},
             dialog_case{"no runtime folder", "/bin/sleep 7", 0, no_runtime_folder, false, {"XDG_RUNTIME_DIR"}},
         }) {
        scratch_folder folder;
        ASSERT_EQ(mkdir(folder.file("bin").c_str(), 0755), 0);
        chmod(folder.path().c_str(), 0755);
        if (!c.program.empty()) {
            write_file_bytes(folder.file("bin/zenity"), "#!/bin/sh\n" + c.program + "\n: > '" +
                                                            folder.file("dismissed") + "'\nexit " +
                                                            std::to_string(c.exit_status) + "\n");
            chmod(folder.file("bin/zenity").c_str(), 0755);
        }
        expect_dialog_run(folder, c);
    }
}

// The installed zenity itself, told to use a backend it cannot reach here:
// no dialog, so the message is on standard error, and none of GTK's
// warnings. Shown for real, it is the user's until closed (here by the
// compositor), and the message is not written.
TEST(wayland_dialog, installed_program_that_cannot_show_is_no_dialog)
{
    REQUIRE_SWAY();
    std::string zenity = "/usr/bin/zenity";
    if (!installed("zenity")) {
        if (std::getenv("QUENVAR_REQUIRE_WAYLAND") != nullptr) {
            FAIL() << "zenity is not installed (scripts/install-deps.sh --wayland)";
        }
        GTEST_SKIP() << "zenity is not installed";
    }
    FILE *found = popen("command -v zenity", "r");
    char path[4096] = {};
    if (found != nullptr && std::fgets(path, sizeof path, found) != nullptr) {
        zenity = std::string(path, std::strcspn(path, "\n"));
    }
    if (found != nullptr) {
        pclose(found);
    }
    for (const dialog_case &c : {
             dialog_case{"GDK_BACKEND=x11 with only WAYLAND_DISPLAY",
                         "",
                         0,
                         missing_line + file_error_text_form,
                         false,
                         {"GDK_BACKEND=x11"}},
             dialog_case{"the compositor named by its path, no runtime folder",
                         "",
                         0,
                         missing_line + file_error_text_form,
                         false,
                         {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY=" + sway.runtime_dir + "/" + sway.wayland_display}},
             dialog_case{"a GDK_BACKEND that names no backend",
                         "",
                         0,
                         missing_line + file_error_text_form,
                         false,
                         {"GDK_BACKEND=nosuchbackend"}},
         }) {
        scratch_folder folder;
        ASSERT_EQ(mkdir(folder.file("bin").c_str(), 0755), 0);
        ASSERT_EQ(symlink(zenity.c_str(), folder.file("bin/zenity").c_str()), 0);
        expect_dialog_run(folder, c);
    }

    scratch_folder folder;
    ASSERT_EQ(mkdir(folder.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(zenity.c_str(), folder.file("bin/zenity").c_str()), 0);
    child_process run(QUENVAR_PROGRAM, {"missing.png"}, folder.path(), on_wayland({"PATH=" + folder.file("bin")}));
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (clock_type::now() < deadline &&
           run_tool("/usr/bin/swaymsg", {"[title=\"" + file_error_caption + "\"] kill"}, folder.path()) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(run.wait(std::chrono::seconds(10)), 255);
    EXPECT_EQ(run.stderr_text(), missing_line) << "the dialog was shown: no text form";
}

} // namespace
