/*
 * Defines the icon's 32 x 32 x 4 = 4096 bytes from an included list.
 */
#include "platform/linux/main_icon.h"

const std::uint8_t main_icon_rgba[main_icon_size * main_icon_size * 4] = {
#include "main_icon_rgba.inc"
};
