#include "platform/linux/command_tail.h"

std::string form_command_tail(int argc, const char *const *argv)
{
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            tail += ' ';
        }
        tail += argv[i];
    }
    std::size_t start = 0;
    while (start < tail.size() && static_cast<unsigned char>(tail[start]) >= 1 &&
           static_cast<unsigned char>(tail[start]) <= 32) {
        ++start;
    }
    return tail.substr(start);
}
