// How the Linux start-up code forms WinMain's command tail.
#pragma once

#include <string>

// The arguments after the program's name joined by single spaces, with every
// leading byte from 1 to 32 skipped, as the Windows start-up code leaves the
// tail after the program's name. Quotes, trailing blanks and further words
// stay in it.
std::string form_command_tail(int argc, const char *const *argv);
