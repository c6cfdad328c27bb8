/*
 * Picks the failure reason from the stream's state first and libpng's message last, then unwinds.
 */
#include "png/png_failure.h"

#include <cerrno>
#include <cstdio>

#include "store/failure_reason.h"

void keep_png_error(png_structp png, png_const_charp message)
{
    // Saved first, because the calls below may change errno.
    int error = errno;
    auto *file = static_cast<std::FILE *>(png_get_io_ptr(png));
    if (file != nullptr && std::ferror(file) != 0) {
        note_failure_error(error);
    } else if (file != nullptr && std::feof(file) != 0) {
        note_failure_reason("the file ends before its image does");
    } else {
        note_failure_reason(message);
    }
    // The handles are still allocated here; the caller's setjmp branch destroys them.
    png_longjmp(png, 1);
}
