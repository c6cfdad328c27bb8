/*
 * Carries the fuzz targets through one cycle per input: clear the global store and call log, write
 * the bytes into a scratch folder, then hold a converter's output against the texel store. Checks
 * go through one function that aborts, so code after a check can rely on what it tested. The
 * scratch folder lives as long as the process and is shared by its inputs, so a target has to
 * remove its output before the next input's listing is checked.
 */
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

#include "platform/recording/recording_platform.h"
#include "store/texel_store.h"
#include "support/test_support.h"

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

const std::string &scratch_dir()
{
    // Removed with everything in it when the process exits.
    static const scratch_folder folder(scratch_folder::place::memory);
    return folder.path();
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
    // write may take fewer bytes than asked, so the loop resumes where it stopped; with size 0 it
    // does not run and the file stays empty.
    while (done < size) {
        ssize_t wrote = write(fd, data + done, size - done);
        require(wrote > 0, "cannot write the input file");
        done += static_cast<std::size_t>(wrote);
    }
    close(fd);
}

bool path_exists(const std::string &path)
{
    // lstat does not follow links, so a link with a missing target still counts as present.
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
    // A full buffer cannot tell a file of exactly 16 MiB from a longer one cut short, so both
    // fail.
    require(size < buffer.size(), "an output file is larger than any the store can give");
    return {buffer.data(), size};
}

void remove_path(const std::string &path)
{
    // unlink refuses a directory, so rmdir then takes it if it is empty; a missing path passes
    // silently.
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
    // readdir promises no order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

void require_scratch_holds(const std::vector<std::string> &names)
{
    require(scratch_entries() == names, "the scratch folder holds a stray file (a temporary file left behind?)");
}

void require_png_of_store(const std::string &path, std::uint32_t width, std::uint32_t height)
{
    require(path_exists(path), "the PNG writer reported success but left no file");
    decoded_png png;
    require(decode_png(path, png), "the written PNG does not decode");
    bool same_format = png.width == width && png.height == height && png.bit_depth == 8 &&
                       png.color_type == PNG_COLOR_TYPE_RGB_ALPHA && png.interlace == PNG_INTERLACE_NONE;
    // The pixel size has to match before memcmp runs, and width x height must lie within the
    // store.
    require(same_format && png.pixels.size() == static_cast<std::size_t>(width) * height * 4 &&
                std::memcmp(png.pixels.data(), texel_store, png.pixels.size()) == 0,
            "the written PNG differs from the store (size, format or pixels)");
}

void require_dsm_of_store(const std::string &path, std::int32_t byte_count)
{
    std::string header = dsm_header(path, dsm_label(path));
    std::string_view text = read_whole_file(path);
    require(text.compare(0, header.size(), header) == 0, "the DSM header is not the one written for its path");
    std::size_t at = header.size();
    // Two 4-byte words make a line, rounded up: 36 bytes (3 x 3 texels) give 43 / 8 = 5 lines,
    // whose tenth word is whatever the store holds past the count.
    std::size_t lines = byte_count > 0 ? (static_cast<std::size_t>(byte_count) + 7) / 8 : 0;
    require(text.size() == at + lines * dsm_data_line_size,
            "the DSM file does not hold one line per pair of counted words");
    char line[dsm_data_line_size];
    for (std::size_t k = 0; k < lines; ++k, at += dsm_data_line_size) {
        put_dsm_data_line(line, texel_store[2 * k + 1], texel_store[2 * k]);
        require(std::memcmp(text.data() + at, line, dsm_data_line_size) == 0, "a DSM data line differs from the store");
    }
}

void start_input()
{
    reset_texel_store();
    clear_recorded_calls();
}
