#include "driver/dispatch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/route.h"
#include "platform/platform.h"
#include "png/png_reader.h"
#include "png/png_writer.h"
#include "store/failure_reason.h"
#include "store/messages.h"
#include "store/texel_store.h"
#include "text/csv_reader.h"
#include "text/dsm_reader.h"
#include "text/dsm_writer.h"

namespace {

int read_input(route chosen, const char *path)
{
    switch (chosen) {
    case route::csv:
        return read_csv_file(path);
    case route::dsm:
        return read_dsm_file(path);
    case route::png:
        return read_png_file(path, reinterpret_cast<unsigned char *>(texel_store), texel_store_bytes, &image_width,
                             &image_height, &texel_byte_count);
    case route::none:
        break;
    }
    return -1;
}

int write_output(route chosen, const std::string &path)
{
    switch (chosen) {
    case route::csv:
    case route::dsm:
        return write_png_file(path.c_str(), texel_store, image_width, image_height);
    case route::png:
        return write_dsm_file(path.c_str());
    case route::none:
        break;
    }
    return -1;
}

// One line on standard error names the file and why it failed; the message
// box is the same for every file error. A line that cannot be written (no
// reader left on a pipe) changes nothing.
int show_file_error(const std::string &path)
{
    const char *reason = failure_reason();
    std::string line = std::string("quenvar: ") + path + ": " + (reason[0] != '\0' ? reason : "cannot be used") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    MessageBoxA(nullptr, file_error_text, file_error_text, MB_OK);
    return -1;
}

} // namespace

int dispatch_conversion(const char *command_tail)
{
    std::string tail = command_tail != nullptr ? command_tail : "";
    route chosen = choose_route(tail);
    if (chosen == route::none) {
        MessageBoxA(nullptr, usage_text, usage_caption, MB_OK);
        return -1;
    }
    clear_failure_reason();
    if (read_input(chosen, tail.c_str()) == -1) {
        return show_file_error(tail);
    }
    // A writer that could not write its whole file has left none behind; say
    // so rather than go on as if the conversion had worked.
    std::string output = output_path_for(tail, chosen);
    if (write_output(chosen, output) == -1) {
        return show_file_error(output);
    }
    return 0;
}
