#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/dib_stretch.h"

namespace {

// How the backends that draw themselves read StretchDIBits' rectangles, for a
// bitmap of 4 x 3 pixels: which memory rows and columns are read, where they
// land and whether they are mirrored.

struct stretch_case {
    const char *name;
    int args[8];                // destination x, y, width, height; source x, y, width, height
    std::int32_t bitmap_height; // positive: bottom-up
    bool drawn;
    int read[4];  // source x, first memory row, width, rows
    int lands[4]; // destination x, y, width, height
    bool mirror_x;
    bool mirror_y;
};

void PrintTo(const stretch_case &c, std::ostream *out)
{
    *out << c.name;
}

class drawing_semantics : public ::testing::TestWithParam<stretch_case> {};

TEST_P(drawing_semantics, rectangles_as_gdi_reads_them)
{
    const stretch_case &c = GetParam();
    dib_stretch plan{};
    bool drawn = plan_dib_stretch(c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5], c.args[6],
                                  c.args[7], 4, c.bitmap_height, plan);
    ASSERT_EQ(drawn, c.drawn);
    if (!drawn) {
        return;
    }
    EXPECT_EQ((std::vector<int>{plan.source_x, plan.source_row, plan.source_width, plan.source_rows}),
              (std::vector<int>(c.read, c.read + 4)));
    EXPECT_EQ((std::vector<int>{plan.dest_x, plan.dest_y, plan.dest_width, plan.dest_height}),
              (std::vector<int>(c.lands, c.lands + 4)));
    EXPECT_EQ(plan.mirror_x, c.mirror_x);
    EXPECT_EQ(plan.mirror_y, c.mirror_y);
}

INSTANTIATE_TEST_SUITE_P(
    table, drawing_semantics,
    ::testing::Values(
        // The preview's values: memory row 0 (the store's top row) on top, 2x.
        stretch_case{"preview_upright", {0, 0, 8, 6, 0, 4, 4, -3}, 3, true, {0, 0, 4, 3}, {0, 0, 8, 6}, false, false},
        // A plain copy of a bottom-up bitmap shows its last memory row on top.
        stretch_case{"bottom_up_plain", {0, 0, 4, 3, 0, 0, 4, 3}, 3, true, {0, 0, 4, 3}, {0, 0, 4, 3}, false, true},
        // Source rows counted from the bottom: row 1 from the bottom is memory row 1.
        stretch_case{"bottom_up_one_row", {0, 0, 4, 1, 0, 1, 4, 1}, 3, true, {0, 1, 4, 1}, {0, 0, 4, 1}, false, true},
        // A negative source width starts at its origin column and runs left.
        stretch_case{"mirrored_columns", {0, 0, 4, 3, 3, 0, -4, 3}, 3, true, {0, 0, 4, 3}, {0, 0, 4, 3}, true, true},
        // Source columns beyond the bitmap are not read, nor their pixels drawn.
        stretch_case{"clipped_columns", {0, 0, 8, 6, 2, 0, 4, 3}, 3, true, {2, 0, 2, 3}, {0, 0, 4, 6}, false, true},
        // A top-down bitmap copied unstretched from its origin.
        stretch_case{"top_down_plain", {0, 0, 4, 3, 0, 0, 4, 3}, -3, true, {0, 0, 4, 3}, {0, 0, 4, 3}, false, false},
        stretch_case{"zero_rows", {0, 0, 8, 0, 0, 1, 4, 0}, 3, false, {}, {}, false, false},
        stretch_case{"empty_bitmap", {0, 0, 0, 0, 0, 1, 0, 0}, 0, false, {}, {}, false, false}),
    [](const ::testing::TestParamInfo<stretch_case> &case_info) { return std::string(case_info.param.name); });

} // namespace
