// The page's entry point: one conversion per file chosen in the page, each
// starting from the store and the window state a new process would have.
#include <emscripten.h>

#include "platform/platform.h"
#include "platform/web/preview_state.h"
#include "store/texel_store.h"

// Converts the file named by `command_tail` in the current folder and returns
// the exit status the program would end with: 0, or 255 after a message.
extern "C" EMSCRIPTEN_KEEPALIVE int quenvar_convert(char *command_tail)
{
    reset_texel_store();
    forget_preview_window();
    return WinMain(nullptr, nullptr, command_tail, SW_SHOWDEFAULT) & 0xff;
}
