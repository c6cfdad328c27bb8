// The system's error texts as the Linux program reports them. The module's
// C library words some errors differently from the one the Linux program is
// built with ("Filename too long" for "File name too long"); the link
// (--wrap=strerror) sends every strerror call here, so the page's lines are
// the native program's, word for word.
#include <cerrno>

extern "C" {

char *__real_strerror(int error);
char *__wrap_strerror(int error);

} // extern "C"

namespace {

struct error_text {
    int error;
    const char *text;
};

constexpr error_text native_texts[] = {
    {ENAMETOOLONG, "File name too long"},
    {EIO, "Input/output error"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENOMEM, "Cannot allocate memory"},
    {EMFILE, "Too many open files"},
    {EXDEV, "Invalid cross-device link"},
    {EBUSY, "Device or resource busy"},
    {EDQUOT, "Disk quota exceeded"},
    {ESPIPE, "Illegal seek"},
    {EOVERFLOW, "Value too large for defined data type"},
};

} // namespace

char *__wrap_strerror(int error)
{
    for (const error_text &native : native_texts) {
        if (native.error == error) {
            return const_cast<char *>(native.text);
        }
    }
    return __real_strerror(error);
}
