// Output files in the page's in-memory file system. The output is assembled
// in the program's own memory (a memory stream) and, once every byte is
// there, written to a new file beside the output in one piece and renamed
// over it; on any failure no file is left. The file system grows a file by
// copying it each time a write outgrows it, so many small writes to a file
// there cost far more than one large one. The page's folder holds only the
// files of one conversion: no links, owners or access lists to carry over.
#include "platform/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

struct output_file_state {
    std::string path;      // the output path, as given
    char *bytes = nullptr; // the memory stream's buffer
    std::size_t size = 0;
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

// Writes the bytes to a new file beside the output and renames it over the
// output. Returns 0, or -1 with errno set and no file left behind.
int save_bytes(const output_file_state &state)
{
    std::string temp_name;
    std::FILE *file = open_new_file_beside(state.path, temp_name);
    if (file == nullptr) {
        return -1;
    }
    bool written = std::fwrite(state.bytes, 1, state.size, file) == state.size;
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(temp_name.c_str(), state.path.c_str()) == 0) {
        return 0;
    }
    if (written) {
        error = errno;
    }
    std::remove(temp_name.c_str());
    errno = error;
    return -1;
}

void release(output_file *out)
{
    std::free(out->state->bytes);
    delete out->state;
    out->state = nullptr;
    out->file = nullptr;
}

} // namespace

// Fails where fopen(path, "wb") would fail for want of a folder or because
// the path is a folder; the file itself is made when the output is finished.
int open_output_file(const char *path, output_file *out)
{
    std::string folder = path;
    std::size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    auto *state = new output_file_state{path};
    std::FILE *file = open_memstream(&state->bytes, &state->size);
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
    bool written = std::ferror(out->file) == 0;
    int error = errno;
    // Closing the stream leaves its whole contents in bytes and size.
    if (std::fclose(out->file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        release(out);
        errno = error;
        return -1;
    }
    int result = save_bytes(*out->state);
    error = errno;
    release(out);
    errno = error;
    return result;
}

void abandon_output_file(output_file *out)
{
    int error = errno;
    std::fclose(out->file);
    release(out);
    errno = error;
}
