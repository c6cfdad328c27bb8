// The program's icon "IDI_MAIN_ICON" (res/), compiled into the program.
#pragma once

#include <cstdint>

inline constexpr int main_icon_size = 32;

// 32 x 32 pixels of R, G, B, A bytes, row 0 on top.
extern const std::uint8_t main_icon_rgba[main_icon_size * main_icon_size * 4];
