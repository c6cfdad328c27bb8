// The csv route's two halves: the CSV reader on arbitrary text, then the PNG
// writer on whatever it stored.
#include <cstdint>

#include "fuzz_support.h"
#include "store/texel_store.h"
#include "text/csv_reader.h"
#include "text_to_png.h"

namespace {

// Every line is a row, and a line longer than 16,383 characters is cut into
// several: the reader never counts more rows than the file has pieces.
std::uint64_t most_rows(const std::uint8_t *data, std::size_t size)
{
    std::uint64_t rows = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < size; ++i) {
        ++length;
        if (data[i] == '\n' || length == 16383) {
            ++rows;
            length = 0;
        }
    }
    return rows + (length > 0 ? 1 : 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string input = scratch_path("in.csv");
    static const std::string output = scratch_path("in.png");
    start_input();
    write_input(input, data, size);
    require(read_csv_file(input.c_str()) == 0, "the CSV reader failed on a file that exists");
    require(texel_byte_count == 0, "the CSV reader changed the byte count");
    require(image_height <= most_rows(data, size), "the CSV reader counted more rows than the file has lines");
    require(size != 0 || (image_width == 32 && image_height == 0), "an empty table changed the starting width");
    write_and_check_png(input, output);
    return 0;
}
