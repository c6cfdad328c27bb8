// Message boxes on Linux. Texts arrive in code page 932, as the program keeps
// them, and are shown in UTF-8. With a display the box is a modal dialog with
// an OK button, shown by the display's own process (display_run_side.h); without
// one it is written to standard error and returns as if OK were pressed, so
// scripts never block.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/cp932_text.h"
#include "platform/linux/dialog_program.h"
#include "platform/linux/dialog_text.h"
#include "platform/linux/display_run_side.h"
#include "platform/linux/sdl_library.h"
#include "platform/platform.h"
#include "store/stderr_line.h"

namespace {

void write_message_to_stderr(const std::string &text, const std::string &caption)
{
    std::string line = caption + ": " + text;
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

struct dialog {
    std::string text; // as the dialog shows it
    std::string caption;
};

// The dialog's text: the message's own, then, after an empty line, the
// program's line for the same event, which says in English which file and
// why. A user who opened the file from the desktop has no terminal to read
// that line on. The dialog gets it wrapped, so it fits the screen.
std::string text_with_line(const std::string &text, const std::string &line)
{
    if (line.empty()) {
        return text;
    }
    return text + (!text.empty() && text.back() == '\n' ? "" : "\n") + "\n" + line;
}

// On X11 SDL draws the dialog itself, and when it cannot it starts the
// dialog program, whose GTK then says why not on standard error; nothing of
// either is the program's, and standard error is left out of it.
bool show_sdl_dialog(const sdl_functions &sdl, const dialog &shown)
{
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
    }
    bool dismissed =
        sdl.ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, shown.caption.c_str(), shown.text.c_str(), nullptr) == 0;
    if (saved >= 0 && null_fd >= 0) {
        dup2(saved, STDERR_FILENO);
    }
    for (int fd : {saved, null_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return dismissed;
}

// The display's process for one dialog: on X11 on the screen once its
// window is mapped (the display's watch sees it); on Wayland by the dialog
// program's own word once it ends. Done when the user dismisses it.
[[noreturn]] void show_dialog(const void *data)
{
    const dialog &shown = *static_cast<const dialog *>(data);
    const sdl_functions &sdl = start_desktop(shown.caption);
    report_made();
    bool on_wayland = std::strcmp(sdl.GetCurrentVideoDriver(), "wayland") == 0;
    bool dismissed = on_wayland ? run_dialog_program(shown.caption, shown.text) == dialog_outcome::dismissed
                                : show_sdl_dialog(sdl, shown);
    if (dismissed) {
        report_finished();
    } else {
        report_not_shown();
    }
    end_display_process();
}

} // namespace

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
    std::string text = utf8_from_cp932(lpText);
    std::string line = take_message_line();
    dialog box{wrapped_for_dialog(text_with_line(text, line)), utf8_from_cp932(lpCaption)};
    bool started = display_may_be_there() && start_display_child(show_dialog, &box);
    display_start start = started ? wait_for_display_start() : display_start::no_display;
    // A dialog whose display stopped answering may never have been read.
    bool said = start == display_start::finished ||
                (start == display_start::shown && wait_for_display_end() == display_end::closed);
    if (!said) {
        write_message_to_stderr(text, box.caption);
    }
    take_message_line(); // what the display said meanwhile is no message's line
    return IDOK;
}
