// The page's entry point: one conversion per file chosen in the page, each
// starting from the store and the window state a new process would have.
#include <string>

#include <emscripten.h>

#include "platform/platform.h"
#include "platform/web/preview_state.h"
#include "store/png_header.h"
#include "store/texel_store.h"

// What the page says about a run besides its messages: whether the width
// limit kept every row of a PNG out, how many of the image's rows lie in the
// store (the rows the output and the preview hold), how many bytes the PNG
// reader placed there (the words a DSM's label holds), and the PNG's pixel
// format ("8-bit RGBA", empty when no PNG header was read).
EM_JS(void, page_run_hook,
      (int over_width_limit, unsigned width, unsigned height, unsigned rows_stored, int texel_bytes,
       const char *pixel_format),
      {
          var tell = Module['quenvarRunFacts'];
          if (tell) {
              tell({
                  overWidthLimit : over_width_limit != 0,
                  width : width,
                  height : height,
                  rowsStored : rows_stored,
                  texelBytes : texel_bytes,
                  pixelFormat : UTF8ToString(pixel_format)
              });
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
    png_header_facts header = png_header();
    std::string pixel_format;
    if (header.read) {
        pixel_format = std::to_string(header.bit_depth) + "-bit " + png_color_type_name(header.color_type);
    }
    page_run_hook(header.over_width_limit ? 1 : 0, image_width, image_height, rows_in_store(image_width, image_height),
                  texel_byte_count, pixel_format.c_str());
    return status;
}
