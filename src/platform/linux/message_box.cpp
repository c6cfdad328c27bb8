// Message boxes on Linux. Texts arrive in code page 932, as the program keeps
// them; they are converted to UTF-8 for the terminal. Without a display the
// box is written to standard error and returns as if OK were pressed, so
// scripts never block.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Converts code page 932 bytes to UTF-8; bytes that do not convert are kept.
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
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += *in;  // an invalid or incomplete sequence: keep the byte as it is
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

} // namespace

void write_message_to_stderr(LPCSTR text, LPCSTR caption)
{
    std::string line = utf8_from_cp932(caption) + ": " + utf8_from_cp932(text);
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT)
{
    write_message_to_stderr(lpText, lpCaption);
    return IDOK;
}
