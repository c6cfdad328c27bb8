// The program keeps its texts in code page 932 (Shift-JIS); the terminal and
// the desktop want UTF-8.
#pragma once

#include <string>

// Converts code page 932 bytes to UTF-8; bytes that do not convert are kept.
// A null text gives an empty string.
std::string utf8_from_cp932(const char *text);
