// The page's entry point: one conversion per file chosen in the page, each
// starting from the store and the window state a new process would have.
#include <emscripten.h>

#include "platform/platform.h"
#include "platform/web/preview_state.h"
#include "store/png_header.h"
#include "store/texel_store.h"

// What the page says about a run besides its messages: whether the width
// limit kept every row of a PNG out, and how many of the image's rows lie in
// the store (the rows the output and the preview hold).
EM_JS(void, page_run_hook, (int over_width_limit, unsigned width, unsigned height, unsigned rows_stored), {
    var tell = Module['quenvarRunFacts'];
    if (tell) {
        tell({overWidthLimit : over_width_limit != 0, width : width, height : height, rowsStored : rows_stored});
    }
});

// Converts the file named by `command_tail` in the current folder and returns
// the exit status the program would end with: 0, or 255 after a message.
extern "C" EMSCRIPTEN_KEEPALIVE int quenvar_convert(char *command_tail)
{
    reset_texel_store();
    forget_preview_window();
    clear_png_header();
    int status = WinMain(nullptr, nullptr, command_tail, SW_SHOWDEFAULT) & 0xff;
    page_run_hook(png_header().over_width_limit ? 1 : 0, image_width, image_height,
                  rows_in_store(image_width, image_height));
    return status;
}
