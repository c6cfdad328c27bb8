// Message boxes on Linux. Texts arrive in code page 932, as the program keeps
// them, and are shown in UTF-8. With a display the box is a modal dialog with
// an OK button; without one it is written to standard error and returns as
// if OK were pressed, so scripts never block.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/linux/cp932_text.h"
#include "platform/linux/desktop.h"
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

} // namespace

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
    std::string text = utf8_from_cp932(lpText);
    std::string caption = utf8_from_cp932(lpCaption);
    const sdl_functions *sdl = desktop_sdl();
    auto shown = std::make_shared<bool>(false);
    bool finished = false;
    if (sdl != nullptr) {
        finished = during_display_start(
            [sdl, shown, text, caption] {
                *shown =
                    sdl->ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, caption.c_str(), text.c_str(), nullptr) == 0;
            },
            true);
        end_display_start();
    }
    if (!finished || !*shown) {
        write_message_to_stderr(text, caption);
    }
    return IDOK;
}
