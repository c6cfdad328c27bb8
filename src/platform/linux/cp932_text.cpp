/*
 * Converts through iconv in pieces of up to 256 bytes, carrying over unchanged each byte it stops
 * on.
 */
#include "platform/linux/cp932_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

std::string utf8_from_cp932(const char *text)
{
    std::string out;
    if (text == nullptr) {
        return out;
    }
    std::size_t in_left = std::strlen(text);
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return text;
    }
    char *in = const_cast<char *>(text);
    char buffer[256];
    while (in_left > 0) {
        char *outp = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        // E2BIG only means the buffer is full: iconv has already advanced in and in_left, so the
        // next pass resumes there with the buffer emptied.
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += *in; // an invalid or incomplete sequence: keep the byte as it is
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}
