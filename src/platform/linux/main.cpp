// Process start-up on Linux: forms the command tail and runs WinMain, whose
// -1 becomes exit status 255.
#include <string>

#include "platform/linux/command_tail.h"
#include "platform/platform.h"

int main(int argc, char **argv)
{
    std::string tail = form_command_tail(argc, argv);
    return WinMain(nullptr, nullptr, tail.data(), SW_SHOWDEFAULT) & 0xff;
}
