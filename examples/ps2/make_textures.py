#!/usr/bin/env python3
"""Writes the example's PNG textures: an odd size, the largest the store
holds, and one over the width limit. Every texel of big.png differs from
every other, so a word out of place shows."""

from png_files import write_rgba_png

write_rgba_png("odd.png", 3, 3, lambda x, y: (255 * (x == 0), 255 * (x == 1), 255 * (x == 2), 255 - 40 * y))
write_rgba_png("big.png", 512, 512, lambda x, y: (x & 255, y & 255, (x >> 8) | (y >> 8) << 1 | (x + y) % 7 << 2,
                                                  (x * 7 + y * 13) & 255))
write_rgba_png("wide.png", 600, 2, lambda x, y: (x & 255, y, 128, 255))
