// Process start-up on Windows: cuts the command tail from the command line
// and runs WinMain, whose return value becomes the exit status.
//
// The C run-time's own start-up code would do this too, but it compares the
// bytes as signed characters, so that a tail (or a program name) starting
// with a byte above 127, such as a file name in code page 932, loses bytes.
#include <windows.h>

#include "platform/command_line.h"

namespace {

bool is_ansi_lead_byte(unsigned char byte)
{
    return IsDBCSLeadByte(byte) != 0;
}

// The show-window code the program was started with, as the system's
// start-up code passes it to WinMain.
int start_show_code()
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    return (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
}

} // namespace

int main()
{
    char *line = GetCommandLineA();
    char *tail = line + (command_tail_of(line, is_ansi_lead_byte) - line);
    return WinMain(GetModuleHandleA(nullptr), nullptr, tail, start_show_code());
}
