#!/usr/bin/env python3
"""Holds what show_textures found under each label against the texture's
PNG image, decoded here with zlib alone:

  check_textures.py BUILD NAME...

For NAME: NAME.png (the texture, or the image made from NAME.csv), and in
BUILD: seen/NAME.texels (what the program read through the label),
seen/NAME.size (the width, height and words textures.h gave it) and the
.data section of the object assembled as it comes (as-is/NAME.data) and
with -march=r5900 (r5900/NAME.data). A table NAME.csv is read here too.
"""

import os
import struct
import sys

from png_files import read_rgba_png

WIDTH_LIMIT = 512


def expected_bytes(name):
    """The texel words the label should hold, as bytes in memory: the image's
    rows, one more word when the count is odd (each data line holds a pair;
    the store around it starts out zero), none over the width limit."""
    width, height, rows = read_rgba_png(f"{name}.png")
    if width > WIDTH_LIMIT:
        return b""
    if width * height % 2:
        rows += bytes(4)
    return rows


def csv_bytes(name):
    words = [int(field, 16) for line in open(f"{name}.csv") for field in line.strip().split(",")]
    return b"".join(struct.pack("<I", word) for word in words)


def first_difference(left, right):
    for i in range(0, min(len(left), len(right)), 4):
        if left[i:i + 4] != right[i:i + 4]:
            return f"word {i // 4}: {left[i:i + 4].hex()} against {right[i:i + 4].hex()}"
    return f"{len(left)} bytes against {len(right)}"


def check(build, name):
    problems = []
    expected = expected_bytes(name)
    width, height, _ = read_rgba_png(f"{name}.png")
    with open(os.path.join(build, "seen", f"{name}.size")) as file:
        size = [int(number) for number in file.read().split()]
    if size != [width, height, len(expected) // 4]:
        problems.append(f"textures.h gives {size[0]} x {size[1]} texels in {size[2]} words, "
                        f"not {width} x {height} in {len(expected) // 4}")
    if os.path.exists(f"{name}.csv") and csv_bytes(name) != expected[:len(csv_bytes(name))]:
        problems.append(f"{name}.png does not hold the words of {name}.csv")
    with open(os.path.join(build, "seen", f"{name}.texels"), "rb") as file:
        seen = file.read()
    if seen != expected:
        problems.append(f"the program saw other texels under My_texture_{name}_ ({first_difference(seen, expected)})")
    with open(os.path.join(build, "as-is", f"{name}.data"), "rb") as file:
        data = file.read()
    # The assembler pads the section to the label's alignment of 16 bytes.
    if data[:len(expected)] != expected or data[len(expected):] != bytes(len(data) - len(expected)) \
            or len(data) - len(expected) >= 16:
        problems.append(f"the object's .data is not the texels and its padding ({first_difference(data, expected)})")
    with open(os.path.join(build, "r5900", f"{name}.data"), "rb") as file:
        if file.read() != data:
            problems.append("assembled with -march=r5900, the .data section differs")
    return problems, len(expected) // 4


def main():
    build, names = sys.argv[1], sys.argv[2:]
    failed = False
    for name in names:
        problems, words = check(build, name)
        for problem in problems:
            print(f"check_textures: {name}: {problem}", file=sys.stderr)
        failed = failed or bool(problems)
        if not problems:
            print(f"{name}: {words} words under My_texture_{name}_, as in {name}.png")
    sys.exit(1 if failed else 0)


main()
