// Message boxes on Linux. Texts arrive in code page 932, as the program keeps
// them, and are shown in UTF-8. With a display the box is a modal dialog with
// an OK button, shown by the display's own process (display_run_side.h); without
// one it is written to standard error and returns as if OK were pressed, so
// scripts never block.
#include <cstdio>
#include <string>

#include "platform/linux/cp932_text.h"
#include "platform/linux/desktop.h"
#include "platform/linux/display_run_side.h"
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
    std::string text;
    std::string caption;
};

// The dialog's text: the message's own, then, after an empty line, the
// program's line for the same event, which says in English which file and
// why. A user who opened the file from the desktop has no terminal to read
// that line on.
std::string text_with_line(const std::string &text, const std::string &line)
{
    if (line.empty()) {
        return text;
    }
    return text + (!text.empty() && text.back() == '\n' ? "" : "\n") + "\n" + line;
}

// The display's process for one dialog: on the screen once its window is
// mapped (the display's watch sees it), done when the user dismisses it.
[[noreturn]] void show_dialog(const void *data)
{
    const dialog &shown = *static_cast<const dialog *>(data);
    const sdl_functions &sdl = start_desktop(shown.caption);
    report_made();
    if (sdl.ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, shown.caption.c_str(), shown.text.c_str(), nullptr) == 0) {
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
    dialog box{text_with_line(text, line), utf8_from_cp932(lpCaption)};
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
