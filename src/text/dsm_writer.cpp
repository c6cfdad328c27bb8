#include "text/dsm_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/output_file.h"
#include "store/failure_reason.h"
#include "store/texel_store.h"

std::string_view texture_label(std::string_view path)
{
    return path.substr(0, path.find('.'));
}

namespace {

// Where the converter's maker can be found; header line 2 of every file.
constexpr char maker_address[] = "https://quenvar.example.org/";

// One data line is "iyx 0x%08x, 0x%08x \n": 28 bytes.
constexpr std::size_t data_line_size = 28;

// Data lines are formatted into this buffer and written in large pieces.
constexpr std::size_t lines_per_chunk = 2048;

// The path goes into header line 3 and the label into lines 11 and 15 as it
// is, so a control byte in it would end those lines early (a newline starts
// a line the writer never meant, which the assembler and the DSM reader then
// take as code or data) or hide in them (tab, escape, DEL). Such a path is
// refused rather than written changed: the label could not be assembled
// anyway, and every file written keeps the path and the label exact. Bytes
// above 127 break no line for the assembler or the reader and pass.
bool holds_control_byte(std::string_view path)
{
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) {
            return true;
        }
    }
    return false;
}

bool write_header(std::FILE *file, const char *path)
{
    int label_length = static_cast<int>(texture_label(path).size());
    int written = std::fprintf(file,
                               "/* Conversion by Sarnwick Production [Dralmont]\n"
                               " * %s\n"
                               " * \"%s\"\n"
                               " */\n"
                               "\n"
                               ".data\n"
                               ".DmaPackVif 0\n"
                               "\n"
                               "# ---- Texture : brakwel.dvpasm ----\n"
                               ".include \"vumacros.h\"\n"
                               ".global My_texture_%.*s\n"
                               "\n"
                               ".data\n"
                               ".align 4\n"
                               "My_texture_%.*s:\n",
                               maker_address, path, label_length, path, label_length, path);
    return written >= 0;
}

// The two lower-case hexadecimal digits of every byte value.
struct hex_pair_table {
    char pairs[256][2];
};

constexpr hex_pair_table make_hex_pair_table()
{
    constexpr char digits[] = "0123456789abcdef";
    hex_pair_table table{};
    for (int value = 0; value < 256; ++value) {
        table.pairs[value][0] = digits[value >> 4];
        table.pairs[value][1] = digits[value & 0xf];
    }
    return table;
}

constexpr hex_pair_table hex_pairs = make_hex_pair_table();

// Eight lower-case hexadecimal digits with leading zeros.
char *put_hex_word(char *out, std::uint32_t word)
{
    std::memcpy(out, hex_pairs.pairs[word >> 24], 2);
    std::memcpy(out + 2, hex_pairs.pairs[(word >> 16) & 0xff], 2);
    std::memcpy(out + 4, hex_pairs.pairs[(word >> 8) & 0xff], 2);
    std::memcpy(out + 6, hex_pairs.pairs[word & 0xff], 2);
    return out + 8;
}

// "iyx 0x<later word>, 0x<earlier word> \n"
char *put_data_line(char *out, std::uint32_t later, std::uint32_t earlier)
{
    std::memcpy(out, "iyx 0x", 6);
    out = put_hex_word(out + 6, later);
    std::memcpy(out, ", 0x", 4);
    out = put_hex_word(out + 4, earlier);
    std::memcpy(out, " \n", 2);
    return out + 2;
}

// One line per pair of words, for every 8 bytes that the PNG reader counted
// (the last pair whole even when the count ends inside it).
bool write_data_lines(std::FILE *file)
{
    static char chunk[lines_per_chunk * data_line_size];
    std::int64_t byte_count = texel_byte_count;
    // The PNG reader never counts more bytes than the store holds; the clamp
    // stays because the count is a global that tests and fuzz targets set.
    if (byte_count > static_cast<std::int64_t>(texel_store_bytes)) {
        byte_count = texel_store_bytes;
    }
    char *out = chunk;
    for (std::int64_t offset = 0; offset < byte_count; offset += 8) {
        std::size_t word = static_cast<std::size_t>(offset / 4);
        out = put_data_line(out, texel_store[word + 1], texel_store[word]);
        if (out == chunk + sizeof chunk) {
            if (std::fwrite(chunk, 1, sizeof chunk, file) != sizeof chunk) {
                return false;
            }
            out = chunk;
        }
    }
    std::size_t rest = static_cast<std::size_t>(out - chunk);
    return std::fwrite(chunk, 1, rest, file) == rest;
}

} // namespace

int write_dsm_file(const char *path)
{
    if (holds_control_byte(path)) {
        note_failure_reason("a control character in the name cannot go into the DSM's header lines and label: "
                            "rename the PNG file");
        return -1;
    }
    output_file out;
    if (open_output_file(path, &out) == -1) {
        note_failure_error(errno);
        return -1;
    }
    if (!write_header(out.file, path) || !write_data_lines(out.file)) {
        note_failure_error(errno);
        abandon_output_file(&out);
        return -1;
    }
    if (finish_output_file(&out) == -1) {
        note_failure_error(errno);
        return -1;
    }
    return 0;
}
