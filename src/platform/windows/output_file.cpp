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

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

char *copy_text(const char *text)
{
    std::size_t length = std::strlen(text);
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

// Creates a file of a new short name in the output's folder; fills
// `temp_path` with its name. INVALID_HANDLE_VALUE when none can be made.
HANDLE create_temp_file(const char *path, char **temp_path)
{
    std::size_t folder = folder_length(path);
    char name[64];
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        int name_length = std::snprintf(name, sizeof name, "~quenvar-%lx-%d.tmp",
                                        static_cast<unsigned long>(GetCurrentProcessId()), attempt);
        char *candidate = static_cast<char *>(std::malloc(folder + static_cast<std::size_t>(name_length) + 1));
        if (candidate == nullptr) {
            return INVALID_HANDLE_VALUE;
        }
        std::memcpy(candidate, path, folder);
        std::memcpy(candidate + folder, name, static_cast<std::size_t>(name_length) + 1);
        HANDLE handle = CreateFileA(candidate, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            *temp_path = candidate;
            return handle;
        }
        DWORD error = GetLastError();
        std::free(candidate);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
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
    return file;
}

void release(output_file *out)
{
    std::free(out->temp_path);
    std::free(out->final_path);
    out->file = nullptr;
    out->temp_path = nullptr;
    out->final_path = nullptr;
}

// Writes the output in place: no temporary file, temp_path stays null.
int open_in_place(output_file *out)
{
    out->file = std::fopen(out->final_path, "wb");
    if (out->file == nullptr) {
        release(out);
        return -1;
    }
    return 0;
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
    out->final_path = copy_text(path);
    if (out->final_path == nullptr) {
        return -1;
    }
    if (replacing_changes_identity(path)) {
        return open_in_place(out);
    }
    HANDLE handle = create_temp_file(path, &out->temp_path);
    if (handle == INVALID_HANDLE_VALUE) {
        return open_in_place(out);
    }
    out->file = stream_for(handle);
    if (out->file == nullptr) {
        DeleteFileA(out->temp_path);
        release(out);
        return -1;
    }
    return 0;
}

int finish_output_file(output_file *out)
{
    bool ok = std::fflush(out->file) == 0 && std::ferror(out->file) == 0;
    ok = std::fclose(out->file) == 0 && ok;
    if (out->temp_path != nullptr) {
        if (ok) {
            ok = MoveFileExA(out->temp_path, out->final_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        }
        if (!ok) {
            DeleteFileA(out->temp_path);
        }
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
        DeleteFileA(out->temp_path);
    }
    release(out);
}
