// libpng's error callback for the reader and the writer.
#pragma once

#include <png.h>

// Keeps why libpng stopped as the run's failure reason (the system's error
// text for a failed read or write, a short text for a file that ends too
// early, libpng's own message otherwise), then returns to the setjmp of the
// function that made the handle. libpng prints nothing itself.
[[noreturn]] void keep_png_error(png_structp png, png_const_charp message);
