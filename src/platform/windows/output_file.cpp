// Output files on Windows: a new file beside the output, created with
// CREATE_NEW so that nothing else is ever overwritten by it and marked for
// deletion at once, so that the system removes it when the handle goes, even
// when the process is killed. Once every byte is written the mark is taken
// off and the file renamed over the output through its own handle.
//
// Where a rename would change what the user's file is (a link, a file with
// more than one name, a hidden or system file) or cannot be done (a folder
// the user may not write, a path too long for one more name, a file another
// program holds open without letting it be deleted, also when it opened it
// once the save was under way), the output is written in place, as
// fopen(path, "wb") writes it; a failure then leaves it empty, or removes it
// when this run created it.
#include "platform/output_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

// How one output file is being saved.
struct output_file_state {
    std::string path;                     // the output path, as given
    HANDLE handle = INVALID_HANDLE_VALUE; // the file written, a second handle beside the stream's
    std::string temp_path;                // the temporary file's whole path; empty when in place
    bool delete_pending = false;          // the temporary file goes when its last handle is closed
    bool created = false;                 // the output did not exist before this run
    bool replaces = false;                // a file of the output's name is there to be replaced
};

namespace {

constexpr int temp_name_attempts = 100;

// The errno value that says what a Win32 error code says.
int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: // fopen says the same for a file in use
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DELETE_PENDING:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return EISDIR;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_BUSY:
        return EBUSY;
    default:
        return EIO;
    }
}

// The Win32 error of opening an existing file at `path` for writing, as a
// plain fopen(path, "wb") would; 0 when it could be written, or when there is
// no file yet but its folder is there. A read-only file is refused by its
// attribute too, which holds even where the open would not enforce it.
DWORD write_access_error(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return 0;
    }
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_SHARING_VIOLATION ? 0 : error;
}

// Whether the file cannot be replaced as it is: a symbolic link or junction
// (the new file would replace the link, not write its target), a file with
// further hard links (they would keep the old contents), a hidden or system
// file (the new one would be neither), or a file another program holds open
// without sharing deletion (the rename would be refused, where writing it is
// allowed).
bool must_write_in_place(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false; // no file yet
    }
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
        return true;
    }
    HANDLE handle = CreateFileA(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// Marks the open file for deletion when its last handle is closed, or takes
// the mark off again.
bool set_delete_pending(HANDLE handle, bool pending)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = pending ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Creates a file of a new short name in the output's folder, marked for
// deletion, and notes its path and handle in `state`. On failure returns the
// Win32 error.
DWORD create_temp_file(output_file_state *state)
{
    std::string folder = state->path.substr(0, folder_length(state->path.c_str()));
    char name[64];
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        std::snprintf(name, sizeof name, "~quenvar-%lx-%d.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      attempt);
        std::string candidate = folder + name;
        HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            state->handle = handle;
            state->temp_path = candidate;
            state->delete_pending = set_delete_pending(handle, true);
            return 0;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return error;
        }
    }
    return ERROR_FILE_EXISTS;
}

// Whether a temporary file that could not be made means writing in place: a
// folder the user may not write, or a path with no room for the longer name.
bool in_place_instead(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
}

// Opens the output itself for writing and empties it, as fopen(path, "wb")
// does, but keeping its attributes (a hidden file stays hidden).
DWORD open_in_place(output_file_state *state)
{
    HANDLE handle = CreateFileA(state->path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    state->handle = handle;
    if (SetEndOfFile(handle) == 0) {
        return GetLastError();
    }
    return 0;
}

// The writers hand over a few kilobytes at a time; this buffer writes the
// file in large pieces. The program has one output file at a time.
char stream_buffer[65536];

// A C stream in binary mode over a second handle to the file, so that the
// state keeps its own handle after the stream is closed.
std::FILE *stream_for(HANDLE handle)
{
    HANDLE process = GetCurrentProcess();
    HANDLE copy = nullptr;
    if (DuplicateHandle(process, handle, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(copy);
        return nullptr;
    }
    std::FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
        return nullptr;
    }
    std::setvbuf(file, stream_buffer, _IOFBF, sizeof stream_buffer);
    return file;
}

void discard(output_file_state *state);

// Renames the temporary file over the output through its handle. The
// deletion mark comes off just before, and goes back on when the rename
// fails, so the file is never left behind, whenever the process ends.
DWORD rename_over_output(output_file_state *state)
{
    char full_path[MAX_PATH];
    DWORD full_length = GetFullPathNameA(state->path.c_str(), sizeof full_path, full_path, nullptr);
    if (full_length == 0 || full_length >= sizeof full_path) {
        return full_length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    }
    int name_length = MultiByteToWideChar(CP_ACP, 0, full_path, -1, nullptr, 0);
    if (name_length <= 0) {
        return GetLastError();
    }
    // FILE_RENAME_INFO ends in the new name, which runs on past the struct.
    std::size_t name_bytes = static_cast<std::size_t>(name_length) * sizeof(WCHAR);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes - sizeof(WCHAR));
    MultiByteToWideChar(CP_ACP, 0, full_path, -1, rename->FileName, name_length);

    if (state->delete_pending && !set_delete_pending(state->handle, false)) {
        return GetLastError();
    }
    state->delete_pending = false;
    if (SetFileInformationByHandle(state->handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) == 0) {
        DWORD error = GetLastError();
        state->delete_pending = set_delete_pending(state->handle, true);
        return error;
    }
    state->temp_path.clear(); // it is the output now
    return 0;
}

// Copies every byte of `from`, from its start, over `to`, emptied first.
DWORD copy_file_bytes(HANDLE from, HANDLE to)
{
    LARGE_INTEGER start{};
    if (SetFilePointerEx(from, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(to) == 0) {
        return GetLastError();
    }
    for (;;) {
        DWORD got = 0;
        if (ReadFile(from, stream_buffer, sizeof stream_buffer, &got, nullptr) == 0) {
            return GetLastError();
        }
        if (got == 0) {
            return 0;
        }
        DWORD put = 0;
        if (WriteFile(to, stream_buffer, got, &put, nullptr) == 0) {
            return GetLastError();
        }
        if (put != got) {
            return ERROR_DISK_FULL;
        }
    }
}

// Writes the whole temporary file into the output in place, for an output
// that another program opened, without letting it be deleted, after the save
// began. As when written in place from the start, a failure leaves it empty.
DWORD copy_over_output(output_file_state *state)
{
    HANDLE output = CreateFileA(state->path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD error = copy_file_bytes(state->handle, output);
    if (error != 0) {
        LARGE_INTEGER start{};
        SetFilePointerEx(output, start, nullptr, FILE_BEGIN);
        SetEndOfFile(output);
    }
    CloseHandle(output);
    return error;
}

// Puts the whole temporary file in place. A file that replaces an earlier
// one reaches the disk first, so that a crash soon after cannot leave an
// empty file where the earlier one was. Where the rename is refused because
// the output is in use, it is written in place instead, and the temporary
// file goes.
DWORD put_in_place(output_file_state *state)
{
    if (state->replaces && FlushFileBuffers(state->handle) == 0) {
        return GetLastError();
    }
    DWORD error = rename_over_output(state);
    if (state->replaces && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
        DWORD copy_error = copy_over_output(state);
        if (copy_error == 0) {
            discard(state);
            return 0;
        }
        if (copy_error != ERROR_ACCESS_DENIED && copy_error != ERROR_SHARING_VIOLATION) {
            return copy_error; // the output was opened and is now empty
        }
    }
    return error;
}

// Why the stream failed. The C run-time's errno is not always the reason
// (some run-times map a stale system error after a write that went part
// way), so a drive with no room left says so itself.
int stream_error(const output_file_state *state)
{
    std::string folder = state->path.substr(0, folder_length(state->path.c_str()));
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExA(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr) != 0 &&
        available.QuadPart == 0) {
        return ENOSPC;
    }
    return errno != 0 ? errno : EIO;
}

// Whatever was written goes: the temporary file, or what was written in
// place (a file this run created is removed, an earlier one left empty).
void discard(output_file_state *state)
{
    if (!state->temp_path.empty()) {
        CloseHandle(state->handle);
        state->handle = INVALID_HANDLE_VALUE;
        if (!state->delete_pending) {
            DeleteFileA(state->temp_path.c_str());
        }
        return;
    }
    if (state->created) {
        CloseHandle(state->handle);
        state->handle = INVALID_HANDLE_VALUE;
        DeleteFileA(state->path.c_str());
        return;
    }
    LARGE_INTEGER start{};
    if (SetFilePointerEx(state->handle, start, nullptr, FILE_BEGIN) != 0) {
        SetEndOfFile(state->handle);
    }
}

void release(output_file *out)
{
    if (out->state != nullptr && out->state->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(out->state->handle);
    }
    delete out->state;
    *out = output_file{};
}

// Starts writing: a temporary file where one can be made and renamed over
// the output, the output itself otherwise. Returns 0, or the Win32 error.
DWORD start_output(output_file_state *state)
{
    if (!must_write_in_place(state->path.c_str())) {
        DWORD error = create_temp_file(state);
        if (error == 0 || !in_place_instead(error)) {
            return error;
        }
    }
    return open_in_place(state);
}

} // namespace

int open_output_file(const char *path, output_file *out)
{
    *out = output_file{};
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    DWORD access_error = write_access_error(path);
    if (access_error != 0) {
        errno = errno_for(access_error);
        return -1;
    }
    out->state = new output_file_state{};
    output_file_state *state = out->state;
    state->path = path;
    state->created = GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES;
    state->replaces = !state->created;
    DWORD error = start_output(state);
    if (error == 0) {
        out->file = stream_for(state->handle);
        if (out->file == nullptr) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (error != 0) {
        if (state->handle != INVALID_HANDLE_VALUE) {
            discard(state);
        }
        release(out);
        errno = errno_for(error);
        return -1;
    }
    return 0;
}

int finish_output_file(output_file *out)
{
    output_file_state *state = out->state;
    int error = 0;
    if (std::fflush(out->file) != 0 || std::ferror(out->file) != 0) {
        error = stream_error(state);
    }
    if (std::fclose(out->file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    out->file = nullptr;
    if (error == 0 && !state->temp_path.empty()) {
        DWORD rename_error = put_in_place(state);
        if (rename_error != 0) {
            error = errno_for(rename_error);
        }
    }
    if (error != 0) {
        discard(state);
    }
    release(out);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void abandon_output_file(output_file *out)
{
    int error = errno;
    if (out->file != nullptr) {
        std::fclose(out->file);
    }
    discard(out->state);
    release(out);
    errno = error;
}
