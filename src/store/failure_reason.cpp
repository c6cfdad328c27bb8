/*
 * One fixed buffer holds the latest reason: each note overwrites it, longer text is cut to 255
 * bytes, and a pointer from failure_reason shows whatever was noted or cleared since.
 */
#include "store/failure_reason.h"

#include <cstring>

namespace {

char reason_text[256];

} // namespace

void note_failure_reason(const char *reason)
{
    std::size_t length = std::strlen(reason);
    if (length >= sizeof reason_text) {
        length = sizeof reason_text - 1;
    }
    std::memcpy(reason_text, reason, length);
    reason_text[length] = '\0';
}

void note_failure_error(int error)
{
    note_failure_reason(std::strerror(error));
}

const char *failure_reason()
{
    return reason_text;
}

void clear_failure_reason()
{
    reason_text[0] = '\0';
}
