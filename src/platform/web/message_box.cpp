// Message boxes in the page: a modal dialog with the caption, the text and an
// OK button. The page cannot stop the program while the dialog is open, so
// the box returns IDOK at once, as pressing OK would, and the page shows the
// run's dialogs one after another when the run has ended; nothing the program
// does after a message depends on the answer.
#include <cstring>

#include <emscripten.h>

#include "platform/platform.h"

// The page's hook takes the bytes as they are; TextDecoder's Shift_JIS is
// code page 932.
EM_JS(void, page_message_hook, (const char *caption, int caption_size, const char *text, int text_size), {
    var decoder = new TextDecoder('shift_jis');
    var show = Module['quenvarShowMessage'];
    if (show) {
        show(decoder.decode(HEAPU8.slice(caption, caption + caption_size)),
             decoder.decode(HEAPU8.slice(text, text + text_size)));
    }
});

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
    const char *text = lpText != nullptr ? lpText : "";
    const char *caption = lpCaption != nullptr ? lpCaption : "";
    page_message_hook(caption, static_cast<int>(std::strlen(caption)), text, static_cast<int>(std::strlen(text)));
    return IDOK;
}
