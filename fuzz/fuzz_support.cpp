#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/texel_store.h"
#include "platform/recording/recording_platform.h"

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

namespace {

std::string scratch_folder;

void remove_scratch_folder()
{
    for (const std::string &name : scratch_entries()) {
        remove_path(scratch_path(name));
    }
    rmdir(scratch_folder.c_str());
}

std::string make_scratch_folder()
{
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quenvar-fuzz-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "cannot make the scratch folder");
    return pattern;
}

// Reads the image back with libpng's own row interface. The setjmp lives
// in this function, where no C++ object is alive.
bool decode_rgba(std::FILE *file, std::uint32_t width, std::uint32_t height, const unsigned char *expected,
                 unsigned char *row, bool *same)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    bool header_ok = png_get_image_width(png, info) == width && png_get_image_height(png, info) == height &&
                     png_get_bit_depth(png, info) == 8 && png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB_ALPHA &&
                     png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
    *same = header_ok;
    if (header_ok) {
        std::size_t stride = static_cast<std::size_t>(width) * 4;
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(png, row, nullptr);
            *same = *same && std::memcmp(row, expected + y * stride, stride) == 0;
        }
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// "iyx 0x<later>, 0x<earlier> \n", as the writer's format gives it.
void format_data_line(char *line, std::uint32_t later, std::uint32_t earlier)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::memcpy(line, "iyx 0x00000000, 0x00000000 \n", 28);
    for (int i = 0; i < 8; ++i) {
        line[6 + i] = digits[(later >> (28 - 4 * i)) & 0xf];
        line[18 + i] = digits[(earlier >> (28 - 4 * i)) & 0xf];
    }
}

} // namespace

const std::string &scratch_dir()
{
    if (scratch_folder.empty()) {
        scratch_folder = make_scratch_folder();
        std::atexit(remove_scratch_folder);
    }
    return scratch_folder;
}

std::string scratch_path(const std::string &name)
{
    return scratch_dir() + "/" + name;
}

void write_input(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    require(fd >= 0, "cannot create the input file");
    std::size_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, data + done, size - done);
        require(wrote > 0, "cannot write the input file");
        done += static_cast<std::size_t>(wrote);
    }
    close(fd);
}

bool path_exists(const std::string &path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::string_view read_whole_file(const std::string &path)
{
    // One buffer for every call: outputs reach a few MB, and growing a
    // fresh string for each input would dominate the run time.
    static std::vector<char> buffer(16u << 20);
    std::FILE *file = std::fopen(path.c_str(), "rb");
    require(file != nullptr, "cannot open an output file");
    std::size_t size = std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
    require(size < buffer.size(), "an output file is larger than any the store can give");
    return {buffer.data(), size};
}

void remove_path(const std::string &path)
{
    if (unlink(path.c_str()) != 0) {
        rmdir(path.c_str());
    }
}

std::vector<std::string> scratch_entries()
{
    std::vector<std::string> names;
    DIR *dir = opendir(scratch_dir().c_str());
    require(dir != nullptr, "cannot list the scratch folder");
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void require_scratch_holds(const std::vector<std::string> &names)
{
    require(scratch_entries() == names, "the scratch folder holds a stray file (a temporary file left behind?)");
}

void require_png_of_store(const std::string &path, std::uint32_t width, std::uint32_t height)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    require(file != nullptr, "the PNG writer reported success but left no file");
    static unsigned char row[texel_store_bytes];
    bool same = false;
    bool decoded = decode_rgba(file, width, height, reinterpret_cast<const unsigned char *>(texel_store), row, &same);
    std::fclose(file);
    require(decoded, "the written PNG does not decode");
    require(same, "the written PNG differs from the store (size, format or pixels)");
}

void require_dsm_of_store(const std::string &path, std::int32_t byte_count)
{
    std::string label = path.substr(0, path.find('.'));
    std::string expected = "/* Conversion by Sarnwick Production [Dralmont]\n";
    std::string_view text = read_whole_file(path);
    require(text.compare(0, expected.size(), expected) == 0, "the DSM file does not start with its header");
    std::string tail = " * \"" + path +
                       "\"\n */\n\n.data\n.DmaPackVif 0\n\n# ---- Texture : brakwel.dvpasm ----\n"
                       ".include \"vumacros.h\"\n.global My_texture_" +
                       label + "\n\n.data\n.align 4\nMy_texture_" + label + ":\n";
    std::size_t line_two_end = text.find('\n', expected.size());
    require(line_two_end != std::string::npos, "the DSM header is cut short");
    std::size_t at = line_two_end + 1;
    require(text.compare(at, tail.size(), tail) == 0, "the DSM header does not name the output path");
    at += tail.size();
    std::size_t lines = byte_count > 0 ? (static_cast<std::size_t>(byte_count) + 7) / 8 : 0;
    require(text.size() == at + lines * 28, "the DSM file does not hold one line per pair of counted words");
    char line[28];
    for (std::size_t k = 0; k < lines; ++k, at += 28) {
        format_data_line(line, texel_store[2 * k + 1], texel_store[2 * k]);
        require(std::memcmp(text.data() + at, line, 28) == 0, "a DSM data line differs from the store");
    }
}

void start_input()
{
    reset_texel_store();
    clear_recorded_calls();
}
