// Output files on Windows: a new file beside the output, created with
// CREATE_NEW so that nothing else is ever overwritten by it, moved over the
// output with MoveFileExA once every byte is written (rename refuses an
// existing target here), and deleted on any failure.
//
// Where a move would change what the user's file is (a link, a file with
// more than one name, a hidden or system file), or where no file can be made
// beside it (a folder the user may not write, a path too long for one more
// name), the output is written in place, as fopen(path, "wb") writes it.
#include "platform/output_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

// How one output file is being saved. On Windows `target` is the output path
// itself and `temp_name` the temporary file's whole path: the calls below
// take paths, not a folder.
struct output_file_state {
    std::string path;      // the output path, as given
    std::string target;    // the file written
    std::string temp_name; // the temporary file's whole path; empty while it has none
    bool in_place = false; // writing the output itself, as fopen(path, "wb") does
    bool created = false;  // the output did not exist before this run
};

namespace {

constexpr int temp_name_attempts = 100;

// An existing file at the path must be one we could open for writing, as a
// plain fopen(path, "wb") would; a missing one is fine, a missing folder is
// not. A read-only file is refused by its attribute too, which holds even
// where the open would not enforce it.
bool path_is_writable(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Whether moving a new file over the existing one would lose what it is: a
// symbolic link or junction (the new file would replace the link, not write
// its target), a file with further hard links (they would keep the old
// contents), a hidden or system file (the new one would be neither).
bool replacing_changes_identity(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false; // no file yet
    }
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
        return true;
    }
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    bool linked = GetFileInformationByHandle(handle, &information) == 0 || information.nNumberOfLinks > 1;
    CloseHandle(handle);
    return linked;
}

// The length of the folder part of `path`, its last separator included.
// Paths are in the ANSI code page: in code page 932 a backslash byte can be
// the second byte of a double-byte character, so lead bytes are stepped over
// together with the byte after them.
std::size_t folder_length(const char *path)
{
    std::size_t length = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        unsigned char byte = static_cast<unsigned char>(path[i]);
        if (IsDBCSLeadByte(byte) && path[i + 1] != '\0') {
            ++i;
        } else if (byte == '\\' || byte == '/' || byte == ':') {
            length = i + 1;
        }
    }
    return length;
}

// Creates a file of a new short name in the output's folder and puts its
// path in `temp_path`. INVALID_HANDLE_VALUE when none can be made.
HANDLE create_temp_file(const std::string &path, std::string &temp_path)
{
    std::string folder = path.substr(0, folder_length(path.c_str()));
    char name[64];
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        std::snprintf(name, sizeof name, "~quenvar-%lx-%d.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      attempt);
        std::string candidate = folder + name;
        HANDLE handle =
            CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            temp_path = candidate;
            return handle;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// The writers hand over a few kilobytes at a time; this buffer writes the
// file in large pieces. The program has one output file at a time.
char stream_buffer[65536];

void use_large_buffer(std::FILE *file)
{
    if (file != nullptr) {
        std::setvbuf(file, stream_buffer, _IOFBF, sizeof stream_buffer);
    }
}

// A C stream over the new file's handle, in binary mode.
std::FILE *stream_for(HANDLE handle)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
    }
    use_large_buffer(file);
    return file;
}

void release(output_file *out)
{
    delete out->state;
    *out = output_file{};
}

// Writes the output in place, as fopen(path, "wb") does; no temporary file.
int open_in_place(output_file *out)
{
    out->state->in_place = true;
    out->file = std::fopen(out->state->path.c_str(), "wb");
    if (out->file == nullptr) {
        release(out);
        return -1;
    }
    use_large_buffer(out->file);
    return 0;
}

} // namespace

int open_output_file(const char *path, output_file *out)
{
    *out = output_file{};
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (!path_is_writable(path)) {
        errno = EACCES;
        return -1;
    }
    out->state = new output_file_state{};
    out->state->path = path;
    out->state->target = path;
    out->state->created = GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES;
    if (replacing_changes_identity(path)) {
        return open_in_place(out);
    }
    HANDLE handle = create_temp_file(out->state->path, out->state->temp_name);
    if (handle == INVALID_HANDLE_VALUE) {
        return open_in_place(out);
    }
    out->file = stream_for(handle);
    if (out->file == nullptr) {
        DeleteFileA(out->state->temp_name.c_str());
        release(out);
        return -1;
    }
    return 0;
}

int finish_output_file(output_file *out)
{
    bool ok = std::fflush(out->file) == 0 && std::ferror(out->file) == 0;
    ok = std::fclose(out->file) == 0 && ok;
    if (!out->state->in_place) {
        if (ok) {
            ok = MoveFileExA(out->state->temp_name.c_str(), out->state->path.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }
        if (!ok) {
            DeleteFileA(out->state->temp_name.c_str());
        }
    }
    if (!ok && errno == 0) {
        errno = EIO;
    }
    release(out);
    return ok ? 0 : -1;
}

void abandon_output_file(output_file *out)
{
    if (out->file != nullptr) {
        std::fclose(out->file);
    }
    if (!out->state->in_place) {
        DeleteFileA(out->state->temp_name.c_str());
    } else if (out->state->created) {
        DeleteFileA(out->state->path.c_str());
    }
    release(out);
}
