#include "platform/command_line.h"

namespace {

// Past a name in double quotes, which starts at `name`: just after the
// closing quote, or at the end of the line when there is none.
const char *after_quoted_name(const char *name, lead_byte_test is_lead_byte)
{
    const char *p = name + 1;
    while (*p != '\0' && *p != '"') {
        if (is_lead_byte(static_cast<unsigned char>(*p)) && p[1] != '\0') {
            ++p;
        }
        ++p;
    }
    return *p == '"' ? p + 1 : p;
}

// Past a name without quotes: at its first byte not above 32.
const char *after_plain_name(const char *name)
{
    const char *p = name;
    while (static_cast<unsigned char>(*p) > 32) {
        ++p;
    }
    return p;
}

} // namespace

const char *command_tail_of(const char *command_line, lead_byte_test is_lead_byte)
{
    const char *after_name =
        *command_line == '"' ? after_quoted_name(command_line, is_lead_byte) : after_plain_name(command_line);
    return skip_blank_bytes(after_name);
}

const char *skip_blank_bytes(const char *text)
{
    while (static_cast<unsigned char>(*text) >= 1 && static_cast<unsigned char>(*text) <= 32) {
        ++text;
    }
    return text;
}
