/*
 * Joins first and skips blanks afterwards, so an empty first argument leaves no leading space.
 */
#include "platform/linux/command_tail.h"

#include "platform/command_line.h"

std::string form_command_tail(int argc, const char *const *argv)
{
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            tail += ' ';
        }
        tail += argv[i];
    }
    return skip_blank_bytes(tail.c_str());
}
