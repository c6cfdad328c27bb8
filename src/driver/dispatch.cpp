#include "driver/dispatch.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/route.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "png/png_reader.h"
#include "png/png_writer.h"
#include "store/failure_reason.h"
#include "store/messages.h"
#include "store/png_header.h"
#include "store/stderr_line.h"
#include "store/texel_store.h"
#include "text/csv_reader.h"
#include "text/dsm_reader.h"
#include "text/dsm_writer.h"
#include "text/field_lines.h"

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
// box is the same for every file error.
int show_file_error(const std::string &path)
{
    const char *reason = failure_reason();
    write_stderr_line(path, reason[0] != '\0' ? reason : "cannot be used");
    MessageBoxA(nullptr, file_error_text, file_error_text, MB_OK);
    return -1;
}

// A DSM without a data line holds no texel to write; no PNG is written and
// an earlier one is kept.
int show_nothing_to_write(const std::string &path, const std::string &output)
{
    write_stderr_line(path, "no data lines (lines beginning with \"iyx\"): nothing to write to " + output);
    MessageBoxA(nullptr, file_error_text, file_error_text, MB_OK);
    return -1;
}

// What the usage message cannot say: what was seen in the tail, why it is
// not taken, and where to read more.
std::string usage_problem(const std::string &tail)
{
    std::size_t dot = tail.find('.');
    if (dot == std::string::npos) {
        return "no extension: give a .png, .dsm or .csv file";
    }
    std::string extension = tail.substr(dot + 1);
    std::string seen = "the extension is the text after the first \".\", here \"" + extension + "\"";
    if (extension.find_first_of("/\\") != std::string::npos) {
        return seen + ": a \".\" in a folder name counts; run quenvar from the file's folder with the bare file name";
    }
    if (extension.find_first_of(" \t\"") != std::string::npos) {
        return seen + ": quotes, blanks and further words are part of the path; give one file name alone";
    }
    return seen + ", not png, dsm or csv";
}

int show_usage(const std::string &tail)
{
    std::string see = "; see man quenvar (quenvar " QUENVAR_VERSION ")";
    if (tail.empty()) {
        write_stderr_line("", "no file named: give a .png, .dsm or .csv file" + see);
    } else {
        write_stderr_line(tail, usage_problem(tail) + see);
    }
    MessageBoxA(nullptr, usage_text, usage_caption, MB_OK);
    return -1;
}

// A PNG the store cannot hold as colours, or one whose rows the width limit
// kept out: the conversion goes on, and the build log says why its DSM is
// not what the user may expect.
void note_png_input(const std::string &path, const std::string &output)
{
    png_header_facts header = png_header();
    if (header.over_width_limit) {
        write_stderr_line(path, over_width_limit_what(image_width, output));
        return;
    }
    if (header.read && (header.bit_depth != 8 || header.color_type != 6)) {
        write_stderr_line(path, std::to_string(header.bit_depth) + "-bit " + png_color_type_name(header.color_type) +
                                    ", not 8-bit RGBA: texel words hold raw bytes, not colours");
    }
    if (header.rows_counted && header.rows_stored < image_height) {
        write_stderr_line(path, std::to_string(image_height) + " rows, more than the store's 1 MiB holds: " + output +
                                    " holds the first " + std::to_string(header.rows_stored) +
                                    " and leaves out the last " + std::to_string(image_height - header.rows_stored));
    }
}

// A DSM holds no size: its image is the largest square its texel words fill,
// and words past that square are left out of the PNG. A square count says
// nothing, and neither does one word past an odd square when it is 0: the
// writer ends an odd number of texels with that padding word.
void note_dsm_input(const std::string &path, const std::string &output)
{
    std::uint32_t words = dsm_texel_words_read();
    std::uint32_t side = image_width;
    std::uint32_t left_out = words - side * side;
    bool padded = words % 2 == 0 && words - 1 < texel_store_words && texel_store[words - 1] == 0;
    if (left_out > (padded ? 1U : 0U)) {
        write_stderr_line(path, std::to_string(words) + " texel words, no square number: " + output + " is " +
                                    std::to_string(side) + " x " + std::to_string(side) +
                                    ", the largest square they fill, and leaves out the last " +
                                    std::to_string(left_out));
    }
}

std::string counted(std::uint64_t number, const char *one, const char *more)
{
    return std::to_string(number) + " " + (number == 1 ? one : more);
}

// A slip in a hand-written table or DSM (a "," left out, a ";" for a ",", a
// row short of a field): the image is read from it as always, and the line
// says where to look first and how many lines to look at.
void note_text_slips(const std::string &path, const std::string &output, route chosen)
{
    const field_line_slips &slips = last_field_line_slips();
    if (slips.lines == 0) {
        return;
    }
    std::string form =
        std::string(chosen == route::dsm ? "\"iyx\" and " : "") + "hexadecimal texel words split by \",\"";
    std::string where = "line " + std::to_string(slips.first_line);
    std::string what = slips.lines == 1
                           ? where + " is not " + form
                           : std::to_string(slips.lines) + " lines are not " + form + ", the first " + where;
    std::string why;
    if (slips.loose_field < slips.count) {
        why = "field " + std::to_string(slips.loose_field + 1) + " \"" + std::string(slips.loose_text) +
              (slips.loose_text_cut ? "..." : "") + "\" is not one";
    } else {
        why = counted(slips.count, "field", "fields") + " where line " + std::to_string(slips.first_row_line) +
              " has " + std::to_string(slips.first_row_count);
    }
    write_stderr_line(path, what + " (" + why + "): " + output +
                                " holds each field's leading number, a field without one repeating the last");
}

// What GNU as takes in a symbol: letters, digits, "_", "." and "$", and
// every byte above 127 (so a name in UTF-8 or code page 932 is a symbol).
// Any other character ends the symbol or is refused, and the label the
// program names is not there.
bool is_assembler_symbol(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        bool letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        bool digit = byte >= '0' && byte <= '9';
        if (!letter && !digit && byte != '_' && byte != '.' && byte != '$' && byte < 0x80) {
            return false;
        }
    }
    return true;
}

#ifdef _WIN32
constexpr const char *folder_separators = "/\\";
#else
constexpr const char *folder_separators = "/";
#endif

// The label is made of the output path, so a folder, a blank or a "-" in the
// path lands in it; the assembler then refuses the file. A folder goes when
// quenvar runs from it; a name that gives no symbol must be renamed.
void note_texture_label(const std::string &input, const std::string &output)
{
    std::string label = "My_texture_" + std::string(texture_label(output));
    if (is_assembler_symbol(label)) {
        return;
    }
    const std::string rename_to = " to letters, digits and \"_\" alone before its \".\"";
    std::string advice;
    std::size_t folder_end = input.find_last_of(folder_separators);
    if (folder_end != std::string::npos) {
        std::string bare = input.substr(folder_end + 1);
        advice = "run quenvar from the texture's folder with the bare file name";
        if (!is_assembler_symbol("My_texture_" + std::string(texture_label(bare)) + "_")) {
            advice += ", and rename " + bare + rename_to;
        }
    } else {
        advice = "rename " + input + rename_to;
    }
    write_stderr_line(output, "the label " + label +
                                  " is not an assembler symbol (letters, digits, \"_\", \".\" and \"$\"): " + advice);
}

} // namespace

int dispatch_conversion(const char *command_tail)
{
    std::string tail = command_tail != nullptr ? command_tail : "";
    route chosen = choose_route(tail);
    if (chosen == route::none) {
        return show_usage(tail);
    }
    clear_failure_reason();
    clear_png_header();
    std::string output = output_path_for(tail, chosen);
    if (chosen == route::png) {
        note_png_output(output);
    }
    run_folder folder(tail.c_str()); // the input read and the output saved in the one folder
    if (read_input(chosen, tail.c_str()) == -1) {
        return show_file_error(tail);
    }
    if (chosen == route::dsm && dsm_texel_words_read() == 0) {
        return show_nothing_to_write(tail, output);
    }
    if (chosen == route::png) {
        note_png_input(tail, output);
    } else {
        note_text_slips(tail, output, chosen);
    }
    if (chosen == route::dsm) {
        note_dsm_input(tail, output);
    }
    // A writer that could not write its whole file has left none behind; say
    // so rather than go on as if the conversion had worked.
    if (write_output(chosen, output) == -1) {
        return show_file_error(output);
    }
    if (chosen == route::png) {
        note_texture_label(tail, output);
    }
    return 0;
}
