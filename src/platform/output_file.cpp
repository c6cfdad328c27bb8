#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An existing file at the path must be one we could open for writing, as a
// plain fopen(path, "wb") would; a missing one is fine.
bool path_is_writable(const char *path)
{
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno == ENOENT;
}

char *copy_text(const char *text, const char *suffix)
{
    std::size_t length = std::strlen(text);
    std::size_t suffix_length = std::strlen(suffix);
    char *copy = static_cast<char *>(std::malloc(length + suffix_length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        std::memcpy(copy + length, suffix, suffix_length + 1);
    }
    return copy;
}

mode_t default_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666) & ~mask;
}

void release(output_file *out)
{
    std::free(out->temp_path);
    std::free(out->final_path);
    out->file = nullptr;
    out->temp_path = nullptr;
    out->final_path = nullptr;
}

} // namespace

int open_output_file(const char *path, output_file *out)
{
    out->file = nullptr;
    out->temp_path = nullptr;
    out->final_path = nullptr;
    if (path == nullptr || path[0] == '\0' || !path_is_writable(path)) {
        return -1;
    }
    out->final_path = copy_text(path, "");
    out->temp_path = copy_text(path, ".XXXXXX");
    if (out->final_path == nullptr || out->temp_path == nullptr) {
        release(out);
        return -1;
    }
    int fd = mkostemp(out->temp_path, O_CLOEXEC);
    if (fd < 0) {
        release(out);
        return -1;
    }
    fchmod(fd, default_file_mode());
    out->file = fdopen(fd, "wb");
    if (out->file == nullptr) {
        close(fd);
        unlink(out->temp_path);
        release(out);
        return -1;
    }
    // The writers hand over a few kilobytes at a time; this buffer writes
    // the file in large pieces. The program has one output file at a time.
    static char stream_buffer[65536];
    std::setvbuf(out->file, stream_buffer, _IOFBF, sizeof stream_buffer);
    return 0;
}

int finish_output_file(output_file *out)
{
    bool ok = std::fflush(out->file) == 0 && std::ferror(out->file) == 0;
    ok = std::fclose(out->file) == 0 && ok;
    if (ok) {
        ok = std::rename(out->temp_path, out->final_path) == 0;
    }
    if (!ok) {
        unlink(out->temp_path);
    }
    release(out);
    return ok ? 0 : -1;
}

void abandon_output_file(output_file *out)
{
    if (out->file != nullptr) {
        std::fclose(out->file);
    }
    if (out->temp_path != nullptr) {
        unlink(out->temp_path);
    }
    release(out);
}
