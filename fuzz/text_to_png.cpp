/*
 * Predicts from the image size alone whether the PNG writer must succeed, runs it, and checks the
 * result, the pixels and the folder's contents against that prediction.
 */
#include "text_to_png.h"

#include "fuzz_support.h"
#include "png/png_writer.h"
#include "store/texel_store.h"

void write_and_check_png(const std::string &input, const std::string &output)
{
    // The zero tests come first, so rows_in_store is not asked about an empty image; a height cut
    // short by the store also means failure.
    bool fits = image_width != 0 && image_height != 0 && rows_in_store(image_width, image_height) == image_height;
    int written = write_png_file(output.c_str(), texel_store, image_width, image_height);
    require(written == 0 || written == -1, "the PNG writer returned something other than 0 or -1");
    require((written == 0) == fits, "the PNG writer's result does not follow from the image size");
    std::string input_name = input.substr(input.rfind('/') + 1);
    if (written == 0) {
        require_png_of_store(output, image_width, image_height);
        require_scratch_holds({input_name, output.substr(output.rfind('/') + 1)});
        remove_path(output);
    } else {
        require_scratch_holds({input_name});
    }
}
