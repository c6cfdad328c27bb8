/*
 * Gathers what the reader learns about one PNG in two globals, filled piece by piece by the note
 * functions and emptied together by clear_png_header. The output name therefore has to be noted
 * after the clear, or it is lost.
 */
#include "store/png_header.h"

namespace {

png_header_facts facts;
std::string output_name;

} // namespace

void note_png_header(int bit_depth, int color_type)
{
    facts.read = true;
    facts.bit_depth = bit_depth;
    facts.color_type = color_type;
}

void note_png_over_width_limit()
{
    facts.over_width_limit = true;
}

void note_png_rows_stored(std::uint32_t rows)
{
    facts.rows_counted = true;
    facts.rows_stored = rows;
}

png_header_facts png_header()
{
    // Returns a copy that later notes leave unchanged, unlike the reference from png_output.
    return facts;
}

void clear_png_header()
{
    facts = png_header_facts{};
    output_name.clear();
}

void note_png_output(std::string_view output)
{
    output_name = output;
}

const std::string &png_output()
{
    return output_name;
}

const char *png_color_type_name(int color_type)
{
    switch (color_type) {
    case 0:
        return "grey";
    case 2:
        return "RGB";
    case 3:
        return "palette";
    case 4:
        return "grey with alpha";
    case 6:
        return "RGBA";
    default:
        return "unknown colour type";
    }
}

std::string over_width_limit_what(std::uint32_t width, std::string_view output)
{
    // Width 600 and output "a.dsm" give "600 pixels wide, over the 512 limit: a.dsm holds no
    // texels".
    return std::to_string(width) + " pixels wide, over the " + std::to_string(png_width_limit) +
           " limit: " + std::string(output) + " holds no texels";
}
