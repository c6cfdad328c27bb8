/*
 * Makes scratch folders and PNG files, checks PNG and DSM output, and runs programs as child
 * processes under a time limit. A scratch_folder deletes its folder when it goes, so whatever a
 * test puts there must be read before that. libpng does the encoding and decoding, while chunk
 * names are taken from the raw bytes. On POSIX systems a child_process owns a forked process and
 * its stderr file: run_program waits for one and gathers its result, and start_loopback_sshd keeps
 * one running as a daemon on keys and a configuration written to a scratch folder.
 */
#include "support/test_support.h"

#include <png.h>
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

// ---- files and folders ----------------------------------------------------------

std::string read_file_bytes(const std::string &path)
{
    // Binary mode keeps line ends as they are on Windows. A file that cannot be opened gives an
    // empty string, the same as an empty file, so a caller that must tell them apart asks
    // file_exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file_bytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in its failed state, so this one check after the write
    // reports that too.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool file_exists(const std::string &path)
{
    std::error_code ignored;
    // The link itself is looked at, not its target, so a dangling symbolic link counts as
    // existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

// Maps each name in the folder to its bytes, so that two snapshots can be compared with ==. The
// map's sorted order makes the result independent of the order in which the system lists entries.
std::map<std::string, std::string> folder_snapshot(const std::string &folder)
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            // A subfolder is folded into one string by recursion: a folder holding only a file "a"
            // with the byte "x" becomes "<folder>a=x;", and an empty one "<folder>". The mark
            // keeps an empty folder different from an empty file.
            std::string inside;
            for (const auto &[inner, bytes] : folder_snapshot(entry.path().string())) {
                inside.append(inner).append("=").append(bytes).append(";");
            }
            entries[name] = "<folder>" + inside;
        } else {
            entries[name] = read_file_bytes(entry.path().string());
        }
    }
    return entries;
}

namespace {

#ifdef _WIN32
// Windows has no mkdtemp: a random name, made by a call that fails when the
// folder exists already.
std::string make_folder_under(const std::string &base)
{
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::path(base) / ("quenvar-test-" + std::to_string(random()));
        // False means the name is taken, so the next random one is tried; other errors throw at
        // once.
        if (fs::create_directory(candidate)) {
            return candidate.string();
        }
    }
    throw std::runtime_error("cannot make a scratch folder under " + base);
}

std::string temporary_base()
{
    return fs::temp_directory_path().string();
}

bool memory_file_system()
{
    return false;
}
#else
std::string make_folder_under(const std::string &base)
{
    // mkdtemp replaces the six X's in place, so after the call this string is the name of the new
    // folder. The folder is open to its owner only, which matters for a child run as another user.
    std::string pattern = base + "/quenvar-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + base);
    }
    return pattern;
}

std::string temporary_base()
{
    const char *base = std::getenv("TMPDIR");
    return base != nullptr ? base : "/tmp";
}

bool memory_file_system()
{
    return access("/dev/shm", W_OK) == 0;
}
#endif

} // namespace

scratch_folder::scratch_folder(place where)
{
    // A wish for memory is only a preference: where /dev/shm is absent or not writable, and on
    // Windows, the folder goes to the temporary folder instead.
    bool in_memory = where == place::memory && memory_file_system();
    folder = make_folder_under(in_memory ? std::string("/dev/shm") : temporary_base());
}

scratch_folder::~scratch_folder()
{
    std::error_code ignored;
    // The process must leave the folder before it is removed, or later tests would run in a
    // working folder that is gone. Errors go to an error_code throughout, since a destructor must
    // not throw.
    if (!entered_from.empty()) {
        fs::current_path(entered_from, ignored);
        if (ignored) {
            std::perror("cannot return to the working folder");
        }
    }
    // A test may have taken away its own write permission on the folder; without it back, the
    // entries could not be removed. This restores the top folder only, not the ones inside it.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder, ignored);
}

void scratch_folder::enter()
{
    // Only the first call records where the process came from, so entering twice still returns to
    // the original folder. The working folder belongs to the whole process, so relative paths
    // change for every thread.
    if (entered_from.empty()) {
        entered_from = fs::current_path().string();
    }
    fs::current_path(folder); // throws when the folder cannot be entered
}

// ---- test data --------------------------------------------------------------------

std::string pngsuite_dir()
{
    return QUENVAR_PNGSUITE_DIR;
}

std::string test_data_dir()
{
    return QUENVAR_TEST_DATA_DIR;
}

std::vector<std::string> pngsuite_files(bool broken)
{
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(pngsuite_dir())) {
        std::string name = entry.path().filename().string();
        // In PngSuite a leading 'x' marks the corrupt files. Comparing that test with `broken`
        // picks one group or the other: "xs1n0g01.png" is listed for true, "basn0g01.png" for
        // false.
        if (entry.path().extension() == ".png" && (name[0] == 'x') == broken) {
            names.push_back(name);
        }
    }
    // Directory order is unspecified; sorting gives each run the same sequence.
    std::sort(names.begin(), names.end());
    return names;
}

// Repeatable noise from a linear congruential generator: the same seed gives the same words, and a
// longer run begins with the shorter one.
std::vector<std::uint32_t> noise_words(std::size_t count, std::uint32_t seed)
{
    std::vector<std::uint32_t> words(count);
    std::uint32_t state = seed;
    for (std::uint32_t &word : words) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The low bits of
        // such a state repeat after short periods, so the shift mixes higher bits into them. Seed
        // 0 gives state 0x3c6ef35f, then the word 0x3c6f1028.
        state = state * 1664525u + 1013904223u;
        word = state ^ (state >> 13);
    }
    return words;
}

// ---- PNG --------------------------------------------------------------------------

namespace {

// libpng needs a setjmp in a function with no C++ object alive across it.
bool encode_png(FILE *file, std::uint32_t width, std::uint32_t height, const std::uint32_t *texels, bool interlaced)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, where setjmp then returns nonzero; the
    // structures are freed and the caller learns of it from false. The stream stays open for
    // write_rgba_png to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Adam7 takes seven passes and a plain image one. Each pass is given every row in full, and
    // libpng picks the pixels that belong to it.
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < height; ++y) {
            // Texels go out as they lie in memory, so on a little-endian machine the low byte is
            // red: 0xff0000ff is written as ff 00 00 ff, opaque red. The cast makes the row offset
            // a size_t product, which a large image could overflow in 32 bits.
            png_write_row(png, reinterpret_cast<png_const_bytep>(texels + static_cast<std::size_t>(y) * width));
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Reads the image in the file's own bit depth and colour type, as no conversion to RGBA is asked
// for. The vector and the string belong to decode_png, so a jump out of libpng skips no destructor
// here, and what was read before an error stays available.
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
    // The row size is final only after this update, so the buffer is sized from the value read
    // next. Samples stay packed: 32 pixels of 1-bit grey take 4 bytes.
    png_read_update_info(png, info);
    out->row_bytes = png_get_rowbytes(png, info);
    // All rows lie in one block, which must not be resized while libpng holds the row pointers
    // into it. Zero filling gives rows that an error leaves unread a fixed content.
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
    // encode_png reads width * height texels through a bare pointer, so a short vector must be
    // refused before the file is created. Surplus texels are ignored.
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
    out.pixels = std::move(pixels);
    // The chunk list is read separately from the file's bytes, so it is filled in even when libpng
    // rejects the image. Only a file that cannot be opened leaves `out` untouched.
    out.chunks = png_chunk_names(read_file_bytes(path));
    return ok;
}

// Walks the chunk headers without checking signature, CRC or content, so it also works on damaged
// files. A chunk whose header is whole is named even if its data is cut short.
std::vector<std::string> png_chunk_names(const std::string &bytes)
{
    std::vector<std::string> names;
    // Chunks start after the 8-byte PNG signature.
    std::size_t at = 8;
    while (at + 8 <= bytes.size()) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        std::uint32_t length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
        names.push_back(bytes.substr(at + 4, 4));
        // Besides its data a chunk has 4 bytes of length, 4 of type and 4 of CRC. IHDR with 13
        // data bytes starts at 8, so the next chunk is at 8 + 12 + 13 = 33. Even an empty chunk
        // moves on by 12, so the loop ends.
        at += 12 + static_cast<std::size_t>(length);
    }
    return names;
}

// ---- DSM text ---------------------------------------------------------------------

std::string dsm_header(const std::string &path, const std::string &label)
{
    return "/* Conversion by Sarnwick Production [Dralmont]\n"
           " * https://quenvar.example.org/\n"
           " * \"" +
           path +
           "\"\n"
           " */\n"
           "\n"
           ".data\n"
           ".DmaPackVif 0\n"
           "\n"
           "# ---- Texture : brakwel.dvpasm ----\n"
           ".include \"vumacros.h\"\n"
           ".global My_texture_" +
           label +
           "\n"
           "\n"
           ".data\n"
           ".align 4\n"
           "My_texture_" +
           label + ":\n";
}

std::string dsm_label(const std::string &path)
{
    // Cuts at the first dot, not the last: "a.b.png" gives "a". A path without a dot is kept
    // whole, since find then returns npos.
    return path.substr(0, path.find('.'));
}

// Fills a buffer of the caller's, which must hold dsm_data_line_size bytes. The word named `later`
// is printed first.
void put_dsm_data_line(char *line, std::uint32_t later, std::uint32_t earlier)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::memcpy(line, "iyx 0x00000000, 0x00000000 \n", dsm_data_line_size);
    for (int i = 0; i < 8; ++i) {
        // The highest hex digit comes first: for i = 0 the shift is 28, for i = 7 it is 0. The
        // digits of the two words begin at columns 6 and 18 of the template.
        line[6 + i] = digits[(later >> (28 - 4 * i)) & 0xf];
        line[18 + i] = digits[(earlier >> (28 - 4 * i)) & 0xf];
    }
}

std::string dsm_data_line(std::uint32_t later, std::uint32_t earlier)
{
    std::string line(dsm_data_line_size, '\0');
    put_dsm_data_line(line.data(), later, earlier);
    return line;
}

namespace {

// Matches one line against a shape in which '#' stands for a lowercase hex digit and any other
// character for itself. `at` must not lie beyond the end of the text, or the unsigned subtraction
// would wrap.
bool is_data_line(const std::string &text, std::size_t at)
{
    static const std::string shape = "iyx 0x########, 0x######## \n";
    if (text.size() - at < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = text[at + i];
        bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (shape[i] == '#' ? !hex_digit : c != shape[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

// Accepts the exact header followed by whole data lines and nothing else. A negative `data_lines`
// accepts any number of them, including none.
bool is_whole_dsm(const std::string &text, const std::string &path, long data_lines)
{
    std::string header = dsm_header(path, dsm_label(path));
    if (text.compare(0, header.size(), header) != 0) {
        return false;
    }
    long lines = 0;
    // Lines have a fixed size, so the position moves by that size without a search for line ends.
    // A last line that was cut short fails is_data_line, which is how a partly written file is
    // noticed.
    for (std::size_t at = header.size(); at < text.size(); at += dsm_data_line_size) {
        if (!is_data_line(text, at)) {
            return false;
        }
        ++lines;
    }
    return data_lines < 0 || lines == data_lines;
}

// ---- the program as a child process -----------------------------------------------
#ifndef _WIN32

namespace {

// In the forked child, before exec: the run's file-size limit and identity.
void apply_limits(const child_options &options)
{
    if (options.file_size_limit > 0) {
        rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
        // Going over the limit would normally kill the process with SIGXFSZ. An ignored signal
        // stays ignored across exec, so the program sees its write fail with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(125);
        }
    }
    // Groups must go first and the user last: after setuid the process no longer has the right to
    // change its groups. Status 125 reports that the run could not be set up, apart from 126 for
    // the folder and 127 for the program.
    if (options.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(125);
    }
}

// In the forked child: standard streams, environment, limits, folder, program.
[[noreturn]] void exec_child(const std::string &program, std::vector<std::string> args, const std::string &work_dir,
                             const child_options &options, int stderr_fd)
{
    dup2(stderr_fd, STDERR_FILENO);
    close(stderr_fd);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    // Without these variables the child does not find the display of the session that runs the
    // tests; it gets one only through `options.display`.
    unsetenv("WAYLAND_DISPLAY");
    if (options.display.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", options.display.c_str(), 1);
    }
    // These come after the display settings and so can override them. putenv keeps the pointer
    // instead of copying, which works because the strings in `options` last until exec replaces
    // the process.
    for (const std::string &setting : options.environment) {
        putenv(const_cast<char *>(setting.c_str()));
    }
    // Limits come before chdir, so the folder is entered with the rights of the child's final
    // user. Standard error is already open by then and needs no further permission.
    apply_limits(options);
    if (chdir(work_dir.c_str()) != 0) {
        _exit(126);
    }
    std::string name = program;
    std::vector<char *> argv{name.data()};
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(name.c_str(), argv.data());
    // The user nobody may not reach a program in a private folder (a checkout
    // under /root, say): that is a run that cannot be done here.
    _exit(options.as_nobody && errno == EACCES ? 125 : 127);
}

} // namespace

namespace {

// Standard error for the child: a file of its own, or the writing end of a
// pipe whose reading end is already closed.
int open_child_stderr(const child_options &options, std::string &stderr_path)
{
    if (options.stderr_reader_gone) {
        int ends[2];
        if (pipe(ends) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // With no reader left, a write to the pipe raises SIGPIPE, or fails with EPIPE where that
        // signal is ignored. `stderr_path` stays empty in this case, which tells the other methods
        // that there is no file to read or delete.
        close(ends[0]);
        return ends[1];
    }
    stderr_path = temporary_base() + "/quenvar-stderr-XXXXXX";
    int fd = mkstemp(stderr_path.data());
    if (fd < 0) {
        throw std::runtime_error("cannot make a file for the child's standard error");
    }
    return fd;
}

} // namespace

child_process::child_process(const std::string &program, const std::vector<std::string> &args,
                             const std::string &work_dir, const child_options &options)
{
    int stderr_fd = open_child_stderr(options, stderr_path);
    child_pid = fork();
    if (child_pid == 0) {
        exec_child(program, args, work_dir, options, stderr_fd);
    }
    // The child has its own copy of the descriptor; the parent would otherwise leak one for each
    // process started.
    close(stderr_fd);
    if (child_pid < 0) {
        // A constructor that throws gets no destructor call, so the file must be deleted here.
        if (!stderr_path.empty()) {
            unlink(stderr_path.c_str());
        }
        throw std::runtime_error("fork failed");
    }
}

child_process::~child_process()
{
    // A child still running is killed and then waited for, so that neither a stray process nor a
    // zombie outlives the object.
    if (running()) {
        kill(child_pid, SIGKILL);
        waitpid(child_pid, nullptr, 0);
    }
    if (!stderr_path.empty()) {
        unlink(stderr_path.c_str());
    }
}

// Splits a wait status in two: an exit with 3 gives exit_status 3 and ending_signal 0, while a
// death by SIGKILL gives -1 and 9.
void child_process::note_end(int wait_status)
{
    reaped = true;
    exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    ending_signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

bool child_process::running()
{
    // Once reaped, the process id may be given to another process, so it must not be waited for or
    // signalled again.
    if (reaped) {
        return false;
    }
    int status = 0;
    // WNOHANG makes this a poll: 0 means the child still runs, its own id that it has just ended
    // and been reaped.
    pid_t got = waitpid(child_pid, &status, WNOHANG);
    if (got == 0) {
        return true;
    }
    if (got == child_pid) {
        note_end(status);
    } else {
        // waitpid failed, so no status can be had. Marking the child as ended keeps wait from
        // polling until its deadline.
        reaped = true;
        exit_status = -1;
    }
    return false;
}

int child_process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child_pid, SIGKILL);
            int status = 0;
            waitpid(child_pid, &status, 0);
            note_end(status);
            // The child may have exited by itself just before the kill, and note_end would then
            // record its real status. Setting -1 afterwards gives each timeout the same result,
            // and `timed_out` tells it from a crash.
            exit_status = -1;
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return exit_status;
}

std::string child_process::stderr_text() const
{
    return stderr_path.empty() ? std::string() : read_file_bytes(stderr_path);
}

program_run run_program(const std::vector<std::string> &args, const std::string &work_dir, const child_options &options,
                        std::chrono::milliseconds timeout)
{
    child_process child(QUENVAR_PROGRAM, args, work_dir, options);
    program_run run;
    run.status = child.wait(timeout);
    run.signal = child.end_signal();
    run.stopped_at_time_limit = child.stopped_at_time_limit();
    // The text is read after the child has ended, so it is complete, and before `child` goes out
    // of scope, which deletes the file.
    run.stderr_text = child.stderr_text();
    return run;
}
namespace {

// Whether something accepts TCP connections on the loopback's `port`.
bool loopback_port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

// A TCP port on the loopback that nothing listens on now, as the system
// hands one out.
int free_loopback_port()
{
    // Binding to port 0, left so by the zeroed address, makes the system choose a free port, and
    // getsockname reads it back. The port is released on return, so another process can take it
    // before sshd does. A failure gives 0.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

} // namespace

bool have_sshd()
{
    // start_loopback_sshd needs root's rights for /run/sshd and runs sshd and ssh-keygen by these
    // same fixed paths.
    return geteuid() == 0 && access("/usr/sbin/sshd", X_OK) == 0 && access("/usr/bin/ssh", X_OK) == 0 &&
           access("/usr/bin/ssh-keygen", X_OK) == 0;
}

// Returns with `port` nonzero once the daemon accepts connections, otherwise with 0 and the reason
// in `failure`. The daemon reads its files from `folder`, which should therefore outlive it.
loopback_sshd start_loopback_sshd(const scratch_folder &folder, const std::string &extra_config)
{
    loopback_sshd sshd;
    for (const char *key : {"host_key", "user_key"}) {
        child_process keygen("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", folder.file(key)},
                             folder.path());
        if (keygen.wait(std::chrono::seconds(30)) != 0) {
            sshd.failure = "ssh-keygen: " + keygen.stderr_text();
            return sshd;
        }
    }
    write_file_bytes(folder.file("authorized_keys"), read_file_bytes(folder.file("user_key.pub")));
    mkdir("/run/sshd", 0755); // sshd's own empty folder for its unprivileged part
    // Each attempt takes a new port, since the last one may have been lost to another process.
    // `port` stays 0 until an attempt succeeds.
    for (int attempt = 0; attempt < 5 && sshd.port == 0; ++attempt) {
        int candidate = free_loopback_port();
        write_file_bytes(folder.file("sshd_config"),
                         "Port " + std::to_string(candidate) + "\nListenAddress 127.0.0.1\nHostKey \"" +
                             folder.file("host_key") + "\"\nAuthorizedKeysFile \"" + folder.file("authorized_keys") +
                             "\"\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                             "UsePAM no\nPermitRootLogin prohibit-password\nPidFile none\n" +
                             extra_config);
        // -D keeps sshd in the foreground, so the forked child is the daemon itself and can be
        // killed through this object. -e sends its log to standard error, where the failure
        // message finds it. Assigning a new daemon ends the one from the attempt before.
        sshd.daemon = std::make_unique<child_process>(
            "/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", folder.file("sshd_config")}, folder.path());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls until the port answers, but stops early when sshd has exited, so that a refused
        // configuration does not cost the full ten seconds.
        while (!loopback_port_accepts(candidate) && sshd.daemon->running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An answer on the port is not enough: if another process took it, that one would answer
        // while this sshd has already quit. Both must hold for the port to count.
        sshd.port = sshd.daemon->running() && loopback_port_accepts(candidate) ? candidate : 0;
    }
    if (sshd.port == 0) {
        sshd.failure = "sshd did not start: " + sshd.daemon->stderr_text();
    }
    return sshd;
}
#endif
