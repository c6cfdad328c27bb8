// Where a stretched copy of a device-independent bitmap lands, worked out as
// GDI does it, apart from any drawing library.
//
// GDI's rules, for one axis: a rectangle runs from its origin over |extent|
// pixels, towards higher coordinates for a positive extent and towards lower
// ones, the origin pixel included, for a negative extent. Destination pixel k
// (k = 0, 1, ...) along the destination rectangle shows source pixel
// floor(k * |source extent| / |destination extent|) along the source
// rectangle, so the picture is mirrored on an axis whose two extents differ in
// sign. Source pixels outside the bitmap are not drawn, nor are the
// destination pixels that would show them.
//
// Source rows are counted from the bottom of a bottom-up bitmap (positive
// height in its header): the source rectangle is first turned into top-down
// rows with y' = height - y - source height, the extent keeping its sign.
// GDI does the same for a top-down bitmap, except when the copy is not
// stretched and starts at the bitmap's origin.
#pragma once

#include <cstdint>

struct dib_stretch {
    // The part of the bitmap that is read: columns and rows in memory order
    // (memory row 0 is the first row of the bits, the bottom row of a
    // bottom-up bitmap).
    int source_x;
    int source_row;
    int source_width;
    int source_rows;
    // The destination rectangle it fills, in device pixels, top-down.
    int dest_x;
    int dest_y;
    int dest_width;
    int dest_height;
    // Whether the copy runs against memory order on each axis: columns right
    // to left, or the lowest memory row at the bottom of the destination.
    bool mirror_x;
    bool mirror_y;
};

// Works out the copy for StretchDIBits' rectangle arguments and a bitmap of
// bitmap_width x |bitmap_height| pixels (bitmap_height < 0: top-down).
// Returns false when nothing is drawn.
bool plan_dib_stretch(int dest_x, int dest_y, int dest_width, int dest_height, int source_x, int source_y,
                      int source_width, int source_height, std::int32_t bitmap_width, std::int32_t bitmap_height,
                      dib_stretch &plan);
