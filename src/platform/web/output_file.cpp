// Output files in the page's in-memory file system: a new file beside the
// output, opened so that it never replaces anything, renamed over the output
// once every byte is written, and removed on any failure. The page's folder
// holds only the files of one conversion, so no links, owners or access lists
// need carrying over, and a missing folder fails the open as it would fail
// fopen(path, "wb").
#include "platform/output_file.h"

#include <cerrno>
#include <cstdio>
#include <string>

struct output_file_state {
    std::string path;      // the output path, as given
    std::string temp_name; // the file being written, beside the output
};

namespace {

constexpr int temp_name_attempts = 100;

// Opens a file that did not exist, beside `path`. Returns nullptr with errno
// set when none could be made.
std::FILE *open_new_file_beside(const std::string &path, std::string &temp_name)
{
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        temp_name = path + ".quenvar-" + std::to_string(attempt);
        std::FILE *file = std::fopen(temp_name.c_str(), "wbx");
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    errno = EEXIST;
    return nullptr;
}

void release(output_file *out)
{
    delete out->state;
    out->state = nullptr;
    out->file = nullptr;
}

} // namespace

int open_output_file(const char *path, output_file *out)
{
    auto *state = new output_file_state{path, {}};
    std::FILE *file = open_new_file_beside(state->path, state->temp_name);
    if (file == nullptr) {
        int error = errno;
        delete state;
        errno = error;
        return -1;
    }
    out->file = file;
    out->state = state;
    return 0;
}

int finish_output_file(output_file *out)
{
    bool written = std::fflush(out->file) == 0 && std::ferror(out->file) == 0;
    int error = errno;
    if (std::fclose(out->file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(out->state->temp_name.c_str(), out->state->path.c_str()) == 0) {
        release(out);
        return 0;
    }
    if (written) {
        error = errno;
    }
    std::remove(out->state->temp_name.c_str());
    release(out);
    errno = error;
    return -1;
}

void abandon_output_file(output_file *out)
{
    int error = errno;
    std::fclose(out->file);
    std::remove(out->state->temp_name.c_str());
    release(out);
    errno = error;
}
