#!/usr/bin/env python3
"""Draws the program's icon and writes it in the two forms the builds use.

  main_icon.ico        the icon group IDI_MAIN_ICON of the Windows resources:
                       32 x 32 and 16 x 16 pixels, each in 16 colours (4 bits
                       per pixel) and in 256 colours (8 bits per pixel);
  main_icon_rgba.inc   the 32 x 32 image in 256 colours as R, G, B, A bytes,
                       row 0 first, compiled into the Linux program;
  main_icon_16.png,    the 16 x 16 and 32 x 32 images in 256 colours, for
  main_icon_32.png     the desktop's icon theme;
  main_icon.svg        the 32 x 32 image in 256 colours as squares, which the
                       desktop scales to any size.

The motif is a texel seen at twice its size: a framed square of four colour
quadrants, each made of 2 x 2 blocks. Run it again after changing the drawing:
    python3 res/make_icon.py
"""
import os
import struct
import zlib

# The 16 colours of the 4-bit images (the classic VGA palette).
VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def palette256():
    """VGA16 followed by a 6 x 6 x 6 colour cube and a grey ramp."""
    colours = list(VGA16)
    steps = [0, 51, 102, 153, 204, 255]
    for r in steps:
        for g in steps:
            for b in steps:
                colours.append((r, g, b))
    while len(colours) < 256:
        level = 8 + (len(colours) - 232) * 10
        colours.append((level, level, level))
    return colours[:256]


def draw(size, palette, shaded):
    """The motif as palette indices, row 0 on top."""
    def nearest(rgb):
        return min(range(len(palette)),
                   key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], rgb)))

    frame = nearest((48, 48, 64))
    quadrant = [[(255, 0, 0), (0, 200, 0)], [(0, 0, 255), (255, 255, 0)]]
    block = max(1, size // 8)
    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            if x == 0 or y == 0 or x == size - 1 or y == size - 1:
                row.append(frame)
                continue
            half = size // 2
            base = quadrant[1 if y >= half else 0][1 if x >= half else 0]
            dark = ((x // block) + (y // block)) % 2 == 1
            if shaded:
                factor = 0.6 if dark else 1.0
            else:
                factor = 0.5 if dark else 1.0
            rgb = tuple(int(c * factor) for c in base)
            row.append(nearest(rgb))
        pixels.append(row)
    return pixels


def dib(size, bits, palette, pixels):
    """One icon image: header, colour table, colour bits and an all-clear mask."""
    colours = 1 << bits
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bits, 0, 0, 0, 0, colours, 0)
    table = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in palette[:colours])
    row_bytes = ((size * bits + 31) // 32) * 4
    colour_rows = []
    for y in reversed(range(size)):  # bottom-up
        packed = bytearray(row_bytes)
        for x in range(size):
            index = pixels[y][x]
            if bits == 8:
                packed[x] = index
            else:
                packed[x // 2] |= index << (4 if x % 2 == 0 else 0)
        colour_rows.append(bytes(packed))
    mask_row_bytes = ((size + 31) // 32) * 4
    mask = bytes(mask_row_bytes * size)  # every pixel opaque
    return header + table + b''.join(colour_rows) + mask


def rgba_rows(pixels, palette):
    """Palette indices as rows of opaque R, G, B, A colours."""
    return [[palette[index] + (255,) for index in row] for row in pixels]


def png(rows):
    """An 8-bit RGBA PNG of the rows: IHDR, one IDAT and IEND, no filtering."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))

    height = len(rows)
    width = len(rows[0])
    raw = b''.join(b'\0' + bytes(v for pixel in row for v in pixel) for row in rows)
    header = struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9))
            + chunk(b'IEND', b''))


def svg(rows):
    """The rows as squares of one unit, runs of one colour merged per row."""
    size = len(rows)
    shapes = []
    for y, row in enumerate(rows):
        x = 0
        while x < size:
            end = x
            while end < size and row[end] == row[x]:
                end += 1
            r, g, b, _ = row[x]
            shapes.append('<rect x="%d" y="%d" width="%d" height="1" fill="#%02x%02x%02x"/>' % (x, y, end - x, r, g, b))
            x = end
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d"'
            ' shape-rendering="crispEdges">\n' % (size, size, size, size)
            + '\n'.join(shapes) + '\n</svg>\n')


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    pal256 = palette256()
    images = []
    for size in (32, 16):
        images.append((size, 4, dib(size, 4, VGA16, draw(size, VGA16, False))))
        images.append((size, 8, dib(size, 8, pal256, draw(size, pal256, True))))

    directory = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b''
    for size, bits, data in images:
        entries += struct.pack('<BBBBHHII', size, size, 16 if bits == 4 else 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    with open(os.path.join(here, 'main_icon.ico'), 'wb') as ico:
        ico.write(directory + entries + b''.join(data for _, _, data in images))

    big = draw(32, pal256, True)
    values = []
    for row in big:
        for index in row:
            r, g, b = pal256[index]
            values += [r, g, b, 255]
    lines = []
    for start in range(0, len(values), 16):
        lines.append(', '.join('0x%02x' % v for v in values[start:start + 16]) + ',')
    with open(os.path.join(here, 'main_icon_rgba.inc'), 'w') as inc:
        inc.write('// Generated by res/make_icon.py: the 32 x 32 icon, R, G, B, A bytes, row 0 first.\n')
        inc.write('\n'.join(lines) + '\n')

    for size in (16, 32):
        with open(os.path.join(here, 'main_icon_%d.png' % size), 'wb') as image:
            image.write(png(rgba_rows(draw(size, pal256, True), pal256)))
    with open(os.path.join(here, 'main_icon.svg'), 'w') as scalable:
        scalable.write(svg(rgba_rows(big, pal256)))


if __name__ == '__main__':
    main()
