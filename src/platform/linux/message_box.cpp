// Message boxes on Linux. Texts arrive in code page 932, as the program keeps
// them, and are shown in UTF-8. With a display the box is a modal dialog with
// an OK button, shown by the display's own process (display_child.h); without
// one it is written to standard error and returns as if OK were pressed, so
// scripts never block.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/linux/cp932_text.h"
#include "platform/linux/desktop.h"
#include "platform/linux/display_child.h"
#include "platform/platform.h"

namespace {

// How long before the end of its start the dialog's process asks the display
// again, and how long it waits for the answer.
constexpr int last_probe_lead_ms = 1500;
constexpr int last_probe_timeout_ms = 1000;

void write_message_to_stderr(const std::string &text, const std::string &caption)
{
    std::string line = caption + ": " + text;
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// SDL gives no word when its dialog is up, and the dialog may be a process of
// its own. A dialog still open near the end of the start, on a display that
// still answers a new connection, is taken to be in the user's hands.
void report_shown_while_the_display_answers()
{
    int wait_ms = display_child_time_left_ms() - last_probe_lead_ms;
    std::thread([wait_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0));
        if (desktop_display_answers(last_probe_timeout_ms)) {
            report_shown();
        }
    }).detach();
}

// In the display's process: the dialog, until the user dismisses it.
[[noreturn]] void show_dialog(const std::string &text, const std::string &caption)
{
    const sdl_functions &sdl = start_desktop();
    report_shown_while_the_display_answers();
    if (sdl.ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, caption.c_str(), text.c_str(), nullptr) == 0) {
        report_finished();
    } else {
        report_not_shown();
    }
    end_display_child();
}

} // namespace

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
    std::string text = utf8_from_cp932(lpText);
    std::string caption = utf8_from_cp932(lpCaption);
    display_fork fork = display_may_be_there() ? fork_display_child() : display_fork::failed;
    if (fork == display_fork::in_child) {
        show_dialog(text, caption);
    }
    display_start start = fork == display_fork::in_run ? wait_for_display_start() : display_start::no_display;
    if (start == display_start::shown) {
        wait_for_display_child();
    } else if (start != display_start::finished) {
        write_message_to_stderr(text, caption);
    }
    return IDOK;
}
