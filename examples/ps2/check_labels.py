#!/usr/bin/env python3
"""The label warning agrees with the assembler. Each file name of a table is
converted (from its folder, as a user runs the converter) and its DSM
assembled with GNU as and the stand-in macros; the converter must warn about
the label exactly when the object does not define the global symbol
My_texture_ and the label:

  check_labels.py QUENVAR AS NM SCRATCH

Control bytes are left out of the table: what the writer does with them is
a rule of its own.
"""

import os
import subprocess
import sys

from png_files import write_rgba_png

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "gnu-as", "vumacros.h")

# Every printable ASCII character but "." (it ends the label) and "/" (a
# folder, below), between two letters; then bytes above 127 and folders.
NAMES = [b"a" + bytes([byte]) + b"z" for byte in range(0x20, 0x7F) if byte not in b"./"]
NAMES += [
    "表示".encode("utf-8"),  # UTF-8: every byte above 127
    "表示".encode("cp932"),  # code page 932: the second byte of 表 is "\"
    "été".encode("latin-1"),
    b"\x80",
    b"\xff",
    b"9lives",
    b"sub/tex",  # a folder in the path
    b"sub/sub/tex",
]


def convert(folder, name, quenvar):
    """Converts folder/name.png by its path from folder; says whether the
    converter warned about the label."""
    path = os.path.join(folder.encode(), name + b".png")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_rgba_png(path, 2, 1, lambda x, y: (x, y, 7, 255))
    environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([quenvar, name + b".png"], cwd=folder, env=environment, capture_output=True)
    if run.returncode != 0:
        raise SystemExit(f"check_labels: {name!r}: the conversion failed: {run.stderr!r}")
    return b"is not an assembler symbol" in run.stderr


def assembler_takes(folder, name, assembler, nm):
    """Whether GNU as gives an object with the global data symbol of the label."""
    symbol = b"My_texture_" + name + b"_"
    dsm = name + b"_.dsm"
    object_file = os.path.join(folder, "texture.o")
    run = subprocess.run([assembler, "-I", os.path.dirname(STAND_IN), "-o", object_file, STAND_IN, dsm], cwd=folder,
                         capture_output=True)
    if run.returncode != 0:
        return False
    symbols = subprocess.run([nm, "--defined-only", "--extern-only", object_file], capture_output=True,
                             check=True).stdout
    return any(line.split(b" ", 2)[1:] == [b"D", symbol] for line in symbols.splitlines())


def main():
    quenvar, assembler, nm, scratch = sys.argv[1:]
    scratch = os.path.abspath(scratch)
    # The conversions run in folders of their own.
    if os.sep in quenvar:
        quenvar = os.path.abspath(quenvar)
    disagreements = 0
    for number, name in enumerate(NAMES):
        folder = os.path.join(scratch, f"case{number}")
        os.makedirs(folder, exist_ok=True)
        warned = convert(folder, name, quenvar)
        taken = assembler_takes(folder, name, assembler, nm)
        if warned == taken:
            disagreements += 1
            said = "warns about" if warned else "takes"
            print(f"check_labels: quenvar {said} My_texture_{name!r}_, GNU as {'takes' if taken else 'refuses'} it",
                  file=sys.stderr)
    if disagreements:
        sys.exit(1)
    print(f"labels: the warning agrees with GNU as on {len(NAMES)} names")


main()
