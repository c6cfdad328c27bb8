#include "support/test_support.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#ifndef _WIN32
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#ifdef _WIN32
#include <filesystem>
#include <random>
#endif

#ifdef _WIN32
// Windows has no mkdtemp: a random name under the temporary folder, made
// with a call that fails when the folder exists already.
std::string make_scratch_dir()
{
    std::random_device seed;
    std::mt19937 random(seed());
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = (base / ("quenvar-test-" + std::to_string(random()))).string();
        if (_mkdir(path.c_str()) == 0) {
            return path;
        }
    }
    throw std::runtime_error("cannot make a scratch folder");
}
#else
std::string make_scratch_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quenvar-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}
#endif

std::string read_file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file_bytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

namespace {

// libpng needs a setjmp in a function with no C++ object alive across it.
bool encode_png(FILE *file, std::uint32_t width, std::uint32_t height, const std::uint32_t *texels, bool interlaced)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < height; ++y) {
            png_write_row(png, reinterpret_cast<png_const_bytep>(texels + static_cast<std::size_t>(y) * width));
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool decode_rows(FILE *file, decoded_png *out, std::vector<png_bytep> *rows_out, std::string *pixels)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->bit_depth = png_get_bit_depth(png, info);
    out->color_type = png_get_color_type(png, info);
    out->interlace = png_get_interlace_type(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->row_bytes = png_get_rowbytes(png, info);
    pixels->assign(out->row_bytes * out->height, '\0');
    rows_out->resize(out->height);
    for (std::uint32_t y = 0; y < out->height; ++y) {
        (*rows_out)[y] = reinterpret_cast<png_bytep>(pixels->data() + y * out->row_bytes);
    }
    png_read_image(png, rows_out->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

void write_rgba_png(const std::string &path, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint32_t> &texels, bool interlaced)
{
    if (texels.size() < static_cast<std::size_t>(width) * height) {
        throw std::runtime_error("write_rgba_png: too few texels");
    }
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    bool ok = encode_png(file, width, height, texels.data(), interlaced);
    std::fclose(file);
    if (!ok) {
        throw std::runtime_error("libpng could not encode " + path);
    }
}

bool decode_png(const std::string &path, decoded_png &out)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<png_bytep> rows;
    std::string pixels;
    bool ok = decode_rows(file, &out, &rows, &pixels);
    std::fclose(file);
    out.pixels = pixels;
    out.chunks = png_chunk_names(read_file_bytes(path));
    return ok;
}

std::vector<std::string> png_chunk_names(const std::string &bytes)
{
    std::vector<std::string> names;
    std::size_t at = 8;
    while (at + 8 <= bytes.size()) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        std::uint32_t length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
        names.push_back(bytes.substr(at + 4, 4));
        at += 12 + static_cast<std::size_t>(length);
    }
    return names;
}

// Whole runs of the program are Linux-only: they fork, set resource limits
// and switch users. The Windows program is run end to end by its CI script.
#ifndef _WIN32
namespace {

// In the forked child, before exec: the run's file-size limit and identity.
void apply_program_options(const program_options &options)
{
    if (options.file_size_limit > 0) {
        rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
        std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(125);
        }
    }
    if (options.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(125);
    }
}

} // namespace

namespace {

// In the forked child: standard streams, environment, identity, folder, and
// the program itself.
[[noreturn]] void exec_program(const std::vector<std::string> &args, const std::string &work_dir,
                               const program_options &options, int err_fd)
{
    dup2(err_fd, STDERR_FILENO);
    if (err_fd != STDERR_FILENO) {
        close(err_fd);
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const std::string &variable : options.environment) {
        std::size_t equals = variable.find('=');
        setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
    apply_program_options(options);
    if (chdir(work_dir.c_str()) != 0) {
        _exit(126);
    }
    std::vector<char *> argv;
    std::string program = QUENVAR_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string &arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// Reads the pipe to its end, or until the time limit (then kills the child).
void collect_stderr(int fd, pid_t pid, int time_limit_seconds, program_run *run)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    char buffer[4096];
    for (;;) {
        if (time_limit_seconds > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) == 0) {
                kill(pid, SIGKILL);
                run->stopped_at_time_limit = true;
                return;
            }
        }
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        run->stderr_text.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

program_run run_program(const std::vector<std::string> &args, const std::string &work_dir,
                        const program_options &options)
{
    int err_pipe[2];
    if (pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (options.stderr_reader_gone) {
        close(err_pipe[0]); // no reader is left before the program starts
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (!options.stderr_reader_gone) {
            close(err_pipe[0]);
        }
        exec_program(args, work_dir, options, err_pipe[1]);
    }
    close(err_pipe[1]);
    program_run run;
    if (!options.stderr_reader_gone) {
        collect_stderr(err_pipe[0], pid, options.time_limit_seconds, &run);
        close(err_pipe[0]);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    return run;
}
#endif

std::string pngsuite_dir()
{
    return QUENVAR_PNGSUITE_DIR;
}

std::string test_data_dir()
{
    return QUENVAR_TEST_DATA_DIR;
}
