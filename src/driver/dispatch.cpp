#include "driver/dispatch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/failure_reason.h"
#include "driver/messages.h"
#include "driver/route.h"
#include "driver/texel_store.h"
#include "platform/platform.h"
#include "png/png_reader.h"
#include "png/png_writer.h"
#include "text/csv_reader.h"
#include "text/dsm_reader.h"
#include "text/dsm_writer.h"

namespace {

// Whole-string comparison that folds only the ASCII letters A-Z.
bool equals_ignoring_ascii_case(const std::string &text, const char *word)
{
    std::size_t length = std::strlen(word);
    if (text.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(word[i]);
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<unsigned char>(a - 'A' + 'a');
        }
        if (b >= 'A' && b <= 'Z') {
            b = static_cast<unsigned char>(b - 'A' + 'a');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

} // namespace

route choose_route(const std::string &tail)
{
    std::size_t dot = tail.find('.');
    std::string extension = dot == std::string::npos ? tail : tail.substr(dot + 1);
    if (equals_ignoring_ascii_case(extension, "csv")) {
        return route::csv;
    }
    if (equals_ignoring_ascii_case(extension, "dsm")) {
        return route::dsm;
    }
    if (equals_ignoring_ascii_case(extension, "png")) {
        return route::png;
    }
    return route::none;
}

std::string output_path_for(const std::string &tail, route chosen)
{
    std::size_t dot = tail.find('.');
    if (chosen == route::png) {
        return tail.substr(0, dot) + "_.dsm";
    }
    std::string kept = dot == std::string::npos ? std::string() : tail.substr(0, dot + 1);
    return kept + "png";
}

namespace {

int read_input(route chosen, const char *path)
{
    switch (chosen) {
    case route::csv:
        return read_csv_file(path);
    case route::dsm:
        return read_dsm_file(path);
    default:
        return read_png_file(path, reinterpret_cast<unsigned char *>(texel_store), texel_store_bytes, &image_width,
                             &image_height, &texel_byte_count);
    }
}

int write_output(route chosen, const std::string &path)
{
    if (chosen == route::png) {
        return write_dsm_file(path.c_str());
    }
    return write_png_file(path.c_str(), texel_store, image_width, image_height);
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
