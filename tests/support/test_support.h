// What the unit tests, the robustness tests and the fuzz targets share: files
// and scratch folders, the conformance images, PNG files made and decoded
// with libpng directly, the DSM text as the tests expect it, and the program
// run as a child process. It knows nothing of the program's own sources.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- files and folders ----------------------------------------------------------

std::string read_file_bytes(const std::string &path);
void write_file_bytes(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Every entry of a folder, by name: a file's bytes, or "<folder>" for a
// folder with what it holds.
std::map<std::string, std::string> folder_snapshot(const std::string &folder);

// A fresh, empty folder of its own. When it goes out of scope it returns to
// the working folder it was entered from (if it was entered) and removes
// itself with everything in it, whatever the folder's mode.
class scratch_folder {
public:
    enum class place { temporary, memory };

    // `memory` puts it on the memory file system when there is one (for
    // sweeps that write hundreds of thousands of small files).
    explicit scratch_folder(place where = place::temporary);
    ~scratch_folder();
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

    const std::string &path() const { return folder; }
    // `name` inside the folder.
    std::string file(const std::string &name) const { return folder + "/" + name; }
    // Makes the folder the working folder until the object goes.
    void enter();

private:
    std::string folder;
    std::string entered_from;
};

// ---- test data --------------------------------------------------------------------

// The PNG conformance images' folder (tests/data/pngsuite) and the fixtures'.
std::string pngsuite_dir();
std::string test_data_dir();

// The names of the conformance images, sorted: the ones libpng must accept,
// or with `broken` the deliberately broken ones (names starting with "x").
std::vector<std::string> pngsuite_files(bool broken);

// `count` words from a fixed pseudo-random sequence.
std::vector<std::uint32_t> noise_words(std::size_t count, std::uint32_t seed);

// ---- PNG --------------------------------------------------------------------------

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

// ---- DSM text ---------------------------------------------------------------------

// The fifteen header lines of a DSM file written for `path`, whose texture
// label is `label`.
std::string dsm_header(const std::string &path, const std::string &label);

// The label a DSM file's header names: its path before the first ".".
std::string dsm_label(const std::string &path);

inline constexpr std::size_t dsm_data_line_size = 28;

// "iyx 0x<later>, 0x<earlier> \n", into `line` (28 bytes, no NUL) or as a string.
void put_dsm_data_line(char *line, std::uint32_t later, std::uint32_t earlier);
std::string dsm_data_line(std::uint32_t later, std::uint32_t earlier);

// Whether `text` is a whole DSM texture source written for `path`: its
// header, then nothing but whole data lines. When `data_lines` is not
// negative, exactly that many.
bool is_whole_dsm(const std::string &text, const std::string &path, long data_lines = -1);

// ---- the program as a child process -----------------------------------------------
// Whole runs fork, set resource limits and switch users: Linux only. The
// Windows program is run end to end by its CI script.
#ifndef _WIN32

struct child_options {
    std::string display;                  // DISPLAY for the child; empty: no display at all
    std::vector<std::string> environment; // further NAME=value settings
    // A file-size limit in bytes (0: none; the child ignores SIGXFSZ, so a
    // write past the limit fails with EFBIG), and running as the unprivileged
    // user nobody (exit status 125 when that cannot be done).
    long file_size_limit = 0;
    bool as_nobody = false;
    // Standard error a pipe whose reader has gone before the child starts.
    bool stderr_reader_gone = false;
};

// A program started in `work_dir` with `args`, standard input and output on
// /dev/null and standard error kept in a file of its own outside `work_dir`.
// A child still running when the object goes is killed.
class child_process {
public:
    child_process(const std::string &program, const std::vector<std::string> &args, const std::string &work_dir,
                  const child_options &options = {});
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    pid_t pid() const { return child_pid; }
    bool running();
    // The exit status, or -1 when the child did not exit normally or had to be
    // killed once `timeout` had passed.
    int wait(std::chrono::milliseconds timeout);
    std::string stderr_text() const;
    // The signal that ended the child (0: none), and whether it was killed
    // because `wait` ran out of time.
    int end_signal() const { return ending_signal; }
    bool stopped_at_time_limit() const { return timed_out; }

private:
    void note_end(int wait_status);

    pid_t child_pid = -1;
    bool reaped = false;
    int exit_status = -1;
    int ending_signal = 0;
    bool timed_out = false;
    std::string stderr_path; // empty when standard error is a pipe without a reader
};

struct program_run {
    int status = -1; // exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that ended the program, if one did
    bool stopped_at_time_limit = false;
    std::string stderr_text;
};

// Runs the built program headless (no display) with `args`, in `work_dir`,
// killing it after `timeout`.
program_run run_program(const std::vector<std::string> &args, const std::string &work_dir = ".",
                        const child_options &options = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
// This machine's own sshd on a loopback port the system hands out (another
// is tried should a program take it first), letting root log in with the
// key folder/user_key. Its keys and configuration stay in `folder`, so no two
// tests share one; `extra_config` is added to the configuration, a setting
// a line. `port` is 0 when it did not start, and `failure` then says why.
// Needs root and openssh-server (have_sshd).
struct loopback_sshd {
    std::unique_ptr<child_process> daemon;
    int port = 0;
    std::string failure;
};

bool have_sshd();
loopback_sshd start_loopback_sshd(const scratch_folder &folder, const std::string &extra_config = "");
#endif
