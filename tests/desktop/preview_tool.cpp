// Runs the preview window over a texel store filled with a known pattern, for
// the desktop tests: preview_tool WIDTH HEIGHT. Exits 0 when the window has
// been closed.
#include <cstdint>
#include <cstdlib>

#include "desktop/texel_pattern.h"
#include "preview/preview_window.h"
#include "store/texel_store.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        return 2;
    }
    image_width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    image_height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    for (std::uint32_t i = 0; i < texel_store_words; ++i) {
        texel_store[i] = pattern_texel(i);
    }
    run_preview_window(nullptr, SW_SHOWDEFAULT);
    return 0;
}
