// Small helpers shared by the tests: scratch folders, whole-file I/O, PNG
// files made and decoded with libpng directly, and whole runs of the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
// The tests make folders with the POSIX call; its mode means nothing here.
inline int mkdir(const char *path, int)
{
    return _mkdir(path);
}
#endif

// A fresh, empty folder under the system's temporary folder.
std::string make_scratch_dir();

std::string read_file_bytes(const std::string &path);
void write_file_bytes(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Writes an 8-bit RGBA PNG of `width` x `height` texel words (red in the low
// byte), optionally Adam7-interlaced.
void write_rgba_png(const std::string &path, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint32_t> &texels, bool interlaced = false);

struct decoded_png {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    std::size_t row_bytes = 0;
    std::string pixels;              // the raw scanlines, row after row, as libpng gives them
    std::vector<std::string> chunks; // chunk names in file order
};

// Decodes `path` with libpng's whole-image interface, no transformation but
// interlace handling. Returns false when libpng reports an error.
bool decode_png(const std::string &path, decoded_png &out);

// The chunk names of a PNG file, in order, read straight from its bytes.
std::vector<std::string> png_chunk_names(const std::string &bytes);

struct program_run {
    int status = -1; // exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that ended the program, if one did
    bool stopped_at_time_limit = false;
    std::string stderr_text;
};

// Faults for a run of the program: a file-size limit in bytes (0: none; the
// program ignores SIGXFSZ, so a write past the limit fails with EFBIG),
// running as the unprivileged user nobody (status 125 when that cannot be
// done), standard error a pipe whose reader has gone, variables set in the
// environment ("NAME=value"; DISPLAY and WAYLAND_DISPLAY are unset before),
// and a time after which a run that has not ended is killed (0: none).
struct program_options {
    long file_size_limit = 0;
    bool as_nobody = false;
    bool stderr_reader_gone = false;
    std::vector<std::string> environment;
    int time_limit_seconds = 0;
};

// Runs the built program headless (no display) with `args`, in `work_dir`.
program_run run_program(const std::vector<std::string> &args, const std::string &work_dir = ".",
                        const program_options &options = {});

// The test images' folders.
std::string pngsuite_dir();
std::string test_data_dir();
