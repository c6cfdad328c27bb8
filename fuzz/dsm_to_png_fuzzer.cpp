// The dsm route's two halves: the DSM reader on arbitrary text, then the PNG
// writer on whatever it stored.
#include <cstdint>

#include "fuzz_support.h"
#include "store/texel_store.h"
#include "text/dsm_reader.h"
#include "text_to_png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string input = scratch_path("in.dsm");
    static const std::string output = scratch_path("in.png");
    start_input();
    write_input(input, data, size);
    require(read_dsm_file(input.c_str()) == 0, "the DSM reader failed on a file that exists");
    require(texel_byte_count == 0, "the DSM reader changed the byte count");
    require(image_width == image_height, "the DSM reader's image is not square");
    write_and_check_png(input, output);
    return 0;
}
