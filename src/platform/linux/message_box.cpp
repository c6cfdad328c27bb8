// Message boxes on Linux. Texts arrive in code page 932, as the program keeps
// them, and are shown in UTF-8. With a display the box is a modal dialog with
// an OK button, shown by the display's own process (display_child.h); without
// one it is written to standard error and returns as if OK were pressed, so
// scripts never block.
#include <cstdio>
#include <string>

#include "platform/linux/cp932_text.h"
#include "platform/linux/desktop.h"
#include "platform/linux/display_child.h"
#include "platform/platform.h"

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
    dialog box{utf8_from_cp932(lpText), utf8_from_cp932(lpCaption)};
    bool started = display_may_be_there() && start_display_child(show_dialog, &box);
    display_start start = started ? wait_for_display_start() : display_start::no_display;
    if (start == display_start::shown) {
        wait_for_display_end();
    } else if (start != display_start::finished) {
        write_message_to_stderr(box.text, box.caption);
    }
    return IDOK;
}
