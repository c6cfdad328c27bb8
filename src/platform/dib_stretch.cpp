#include "platform/dib_stretch.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The part of one axis that is drawn.
struct axis_copy {
    std::int64_t source_low; // lowest source coordinate read
    std::int64_t source_count;
    std::int64_t dest_low; // lowest destination coordinate written
    std::int64_t dest_count;
    bool reversed; // source and destination run in opposite directions
};

std::int64_t ceiling_quotient(std::int64_t numerator, std::int64_t denominator)
{
    return (numerator + denominator - 1) / denominator; // both non-negative here
}

// One axis of the copy; `source_size` is the bitmap's size on that axis.
bool plan_axis(std::int64_t dest_origin, std::int64_t dest_extent, std::int64_t source_origin,
               std::int64_t source_extent, std::int64_t source_size, axis_copy &axis)
{
    if (dest_extent == 0 || source_extent == 0 || source_size <= 0) {
        return false;
    }
    std::int64_t dest_count = std::llabs(dest_extent);
    std::int64_t source_count = std::llabs(source_extent);
    bool source_forward = source_extent > 0;
    bool dest_forward = dest_extent > 0;

    // Steps m along the source rectangle whose pixel lies in the bitmap.
    std::int64_t step_low = source_forward ? -source_origin : source_origin - (source_size - 1);
    std::int64_t step_high = source_forward ? source_size - 1 - source_origin : source_origin;
    step_low = std::max<std::int64_t>(step_low, 0);
    step_high = std::min<std::int64_t>(step_high, source_count - 1);
    if (step_low > step_high) {
        return false;
    }
    // Destination steps k that show those source steps: floor(k * S / D) in range.
    std::int64_t k_low = ceiling_quotient(step_low * dest_count, source_count);
    std::int64_t k_high = ceiling_quotient((step_high + 1) * dest_count, source_count) - 1;
    k_high = std::min(k_high, dest_count - 1);
    if (k_low > k_high) {
        return false;
    }
    axis.source_low = source_forward ? source_origin + step_low : source_origin - step_high;
    axis.source_count = step_high - step_low + 1;
    axis.dest_low = dest_forward ? dest_origin + k_low : dest_origin - k_high;
    axis.dest_count = k_high - k_low + 1;
    axis.reversed = source_forward != dest_forward;
    return true;
}

} // namespace

bool plan_dib_stretch(int dest_x, int dest_y, int dest_width, int dest_height, int source_x, int source_y,
                      int source_width, int source_height, std::int32_t bitmap_width, std::int32_t bitmap_height,
                      dib_stretch &plan)
{
    bool bottom_up = bitmap_height > 0;
    std::int64_t rows = std::llabs(static_cast<std::int64_t>(bitmap_height));
    bool unstretched_from_origin =
        source_x == 0 && source_y == 0 && source_width == dest_width && source_height == dest_height;
    std::int64_t top_down_y = source_y;
    if (bottom_up || !unstretched_from_origin) {
        top_down_y = rows - static_cast<std::int64_t>(source_y) - source_height;
    }

    axis_copy columns;
    axis_copy lines;
    if (!plan_axis(dest_x, dest_width, source_x, source_width, bitmap_width, columns) ||
        !plan_axis(dest_y, dest_height, top_down_y, source_height, rows, lines)) {
        return false;
    }
    // Top-down row t is memory row t of a top-down bitmap and memory row
    // rows - 1 - t of a bottom-up one, which also turns the direction around.
    std::int64_t first_memory_row = bottom_up ? rows - (lines.source_low + lines.source_count) : lines.source_low;
    plan.source_x = static_cast<int>(columns.source_low);
    plan.source_row = static_cast<int>(first_memory_row);
    plan.source_width = static_cast<int>(columns.source_count);
    plan.source_rows = static_cast<int>(lines.source_count);
    plan.dest_x = static_cast<int>(columns.dest_low);
    plan.dest_y = static_cast<int>(lines.dest_low);
    plan.dest_width = static_cast<int>(columns.dest_count);
    plan.dest_height = static_cast<int>(lines.dest_count);
    plan.mirror_x = columns.reversed;
    plan.mirror_y = bottom_up ? !lines.reversed : lines.reversed;
    return true;
}
