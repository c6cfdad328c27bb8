// The save's steps on Windows (save_policy.h). The replacement is a new
// file beside the output, created with CREATE_NEW so that nothing else is
// ever overwritten by it and marked for deletion at once, so that the system
// removes it when the handle goes, even when the process is killed; once
// every byte is written the mark comes off and the file is renamed over the
// output through its own handle. The output is held open from the start
// without letting it be deleted or renamed; its identity (volume and file
// index) is kept, so that a rename refused later writes in place only over
// the same file. Text written in place waits in a scratch file that the
// system deletes with its last handle, and goes over the output under a lock
// of the whole file.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/save_policy.h"

// One output being saved.
struct platform_output {
    std::string path;                      // the output path, as given
    HANDLE output = INVALID_HANDLE_VALUE;  // the output, held for writing
    BY_HANDLE_FILE_INFORMATION identity{}; // what `output` was when it was first opened
    HANDLE temp = INVALID_HANDLE_VALUE;    // the replacement
    std::string temp_path;                 // its whole path; empty once it is the output or gone
    bool delete_pending = false;           // the replacement goes when its last handle is closed
    HANDLE buffer = INVALID_HANDLE_VALUE;  // the scratch file of text written in place
    bool locked = false;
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

// A file of a new short name in `folder` (with its last separator), opened
// with `access` and `flags`; INVALID_HANDLE_VALUE with the Win32 error.
HANDLE create_new_file(const std::string &folder, DWORD access, DWORD flags, std::string *path, DWORD *error)
{
    char name[64];
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        std::snprintf(name, sizeof name, "~quenvar-%lx-%d.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      attempt);
        std::string candidate = folder + name;
        HANDLE handle = CreateFileA(candidate.c_str(), access, 0, nullptr, CREATE_NEW, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            *path = candidate;
            return handle;
        }
        *error = GetLastError();
        if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    *error = ERROR_FILE_EXISTS;
    return INVALID_HANDLE_VALUE;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Opens the output for writing, sharing reads and writes but not its
// deletion or renaming. A file this run creates may be deleted through its
// handle again.
HANDLE open_output(const std::string &path, DWORD disposition)
{
    DWORD access = disposition == CREATE_NEW ? GENERIC_WRITE | DELETE : GENERIC_WRITE;
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether a new file renamed over the output would not be what it is: a
// symbolic link or junction (the new file would replace the link, not write
// its target), a file with further hard links (they would keep the old
// text), a hidden or system file (the new one would be neither), or a file
// another program holds open without sharing deletion (the rename would be
// refused; `deletable`, asked before this program holds it itself).
bool must_write_in_place(const platform_output &output, DWORD attributes, bool deletable)
{
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0 ||
           output.identity.nNumberOfLinks > 1 || !deletable;
}

bool may_be_deleted(const std::string &path)
{
    HANDLE probe = CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(probe);
    return true;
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

// Renames the temporary file over the output through its handle. The
// deletion mark comes off just before, and goes back on when the rename
// fails, so the file is never left behind, whenever the process ends.
DWORD rename_over_output(platform_output *state)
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

    if (state->delete_pending && !set_delete_pending(state->temp, false)) {
        return GetLastError();
    }
    state->delete_pending = false;
    if (SetFileInformationByHandle(state->temp, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) == 0) {
        DWORD error = GetLastError();
        state->delete_pending = set_delete_pending(state->temp, true);
        return error;
    }
    state->temp_path.clear(); // it is the output now
    return 0;
}

DWORD write_all(HANDLE handle, const char *bytes, DWORD size)
{
    while (size > 0) {
        DWORD put = 0;
        if (WriteFile(handle, bytes, size, &put, nullptr) == 0) {
            return GetLastError();
        }
        if (put == 0) {
            return ERROR_DISK_FULL;
        }
        bytes += put;
        size -= put;
    }
    return 0;
}

DWORD seek(HANDLE handle, std::uint64_t offset)
{
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) != 0 ? 0 : GetLastError();
}

DWORD cut_at(HANDLE handle, std::uint64_t length)
{
    DWORD error = seek(handle, length);
    if (error == 0 && SetEndOfFile(handle) == 0) {
        error = GetLastError();
    }
    return error;
}

void close_handle(HANDLE *handle)
{
    if (*handle != INVALID_HANDLE_VALUE) {
        CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
}

} // namespace

platform_output *new_output_state()
{
    return new platform_output{};
}

void release_output_state(platform_output *output)
{
    drop_new_text(output);
    close_handle(&output->output);
    delete output;
}

// Fails where fopen(path, "wb") would: a read-only file (by its attribute
// too, which holds even where the open would not enforce it), a folder, a
// missing folder, a file held open without sharing writes.
int find_output(platform_output *output, const char *path, output_found *found)
{
    output->path = path;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return EACCES;
    }
    bool deletable = may_be_deleted(output->path);
    output->output = open_output(output->path, OPEN_EXISTING);
    if (output->output == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            return errno_for(error);
        }
        found->replaceable = true;
        return 0;
    }
    if (GetFileInformationByHandle(output->output, &output->identity) == 0) {
        return errno_for(GetLastError());
    }
    found->exists = true;
    found->plain = GetFileType(output->output) == FILE_TYPE_DISK;
    found->replaceable = found->plain && !must_write_in_place(*output, attributes, deletable);
    found->has_text = output->identity.nFileSizeHigh != 0 || output->identity.nFileSizeLow != 0;
    return 0;
}

int start_replacement(platform_output *output, std::FILE **stream)
{
    std::string folder = output->path.substr(0, folder_length(output->path.c_str()));
    DWORD error = 0;
    output->temp = create_new_file(folder, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_NORMAL,
                                   &output->temp_path, &error);
    if (output->temp == INVALID_HANDLE_VALUE) {
        return errno_for(error);
    }
    output->delete_pending = set_delete_pending(output->temp, true);
    *stream = stream_for(output->temp);
    return *stream != nullptr ? 0 : ENOMEM;
}

// A file that replaces an earlier one reaches the disk first, so that a crash
// soon after cannot leave an empty file where the earlier one was. The held
// output is let go first: the rename cannot replace a file this process
// holds open.
put_result put_replacement(platform_output *output, bool sync, int *error)
{
    if (sync && FlushFileBuffers(output->temp) == 0) {
        *error = errno_for(GetLastError());
        return put_result::failed;
    }
    close_handle(&output->output);
    DWORD rename_error = rename_over_output(output);
    if (rename_error == 0) {
        return put_result::done;
    }
    *error = errno_for(rename_error);
    bool refused = rename_error == ERROR_ACCESS_DENIED || rename_error == ERROR_SHARING_VIOLATION;
    return refused ? put_result::refused : put_result::failed;
}

// In the folder the system keeps for such files, deleted with its last
// handle.
int start_new_text_buffer(platform_output *output, std::FILE **stream)
{
    char folder[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) {
        return length == 0 ? errno_for(GetLastError()) : ENAMETOOLONG;
    }
    std::string path;
    DWORD error = 0;
    output->buffer = create_new_file(folder, GENERIC_READ | GENERIC_WRITE,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, &path, &error);
    if (output->buffer == INVALID_HANDLE_VALUE) {
        return errno_for(error);
    }
    *stream = stream_for(output->buffer);
    return *stream != nullptr ? 0 : ENOMEM;
}

int read_new_text(platform_output *output, std::uint64_t offset, char *bytes, std::size_t size, std::size_t *got)
{
    HANDLE text = output->temp != INVALID_HANDLE_VALUE ? output->temp : output->buffer;
    DWORD read_bytes = 0;
    DWORD error = seek(text, offset);
    if (error == 0 && ReadFile(text, bytes, static_cast<DWORD>(size), &read_bytes, nullptr) == 0) {
        error = GetLastError();
    }
    *got = read_bytes;
    return error == 0 ? 0 : errno_for(error);
}

int create_output(platform_output *output)
{
    output->output = open_output(output->path, CREATE_NEW);
    if (output->output == INVALID_HANDLE_VALUE || GetFileInformationByHandle(output->output, &output->identity) == 0) {
        return errno_for(GetLastError());
    }
    return 0;
}

// The output let go for a rename that was refused is opened again, and must
// be the file held before; then the whole file is locked, waiting for
// another writer's lock to go.
int lock_output(platform_output *output)
{
    if (output->output == INVALID_HANDLE_VALUE) {
        output->output = open_output(output->path, OPEN_EXISTING);
        BY_HANDLE_FILE_INFORMATION now{};
        if (output->output == INVALID_HANDLE_VALUE || GetFileInformationByHandle(output->output, &now) == 0) {
            return errno_for(GetLastError());
        }
        if (!same_file(now, output->identity)) {
            return EACCES;
        }
    }
    OVERLAPPED whole{};
    if (LockFileEx(output->output, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) == 0) {
        return errno_for(GetLastError());
    }
    output->locked = true;
    return 0;
}

void unlock_output(platform_output *output)
{
    if (output->locked) {
        OVERLAPPED whole{};
        UnlockFileEx(output->output, 0, MAXDWORD, MAXDWORD, &whole);
        output->locked = false;
    }
}

// The file grows by its new part first, written as zeros, so that the drive
// has given every byte the new text needs before the earlier text changes;
// without room it goes back to its length.
int reserve_output(platform_output *output, std::uint64_t length)
{
    LARGE_INTEGER size{};
    if (GetFileSizeEx(output->output, &size) == 0) {
        return errno_for(GetLastError());
    }
    std::uint64_t earlier = static_cast<std::uint64_t>(size.QuadPart);
    DWORD error = earlier < length ? seek(output->output, earlier) : 0;
    static const char zeros[65536] = {};
    for (std::uint64_t at = earlier; error == 0 && at < length;) {
        DWORD piece = static_cast<DWORD>(length - at < sizeof zeros ? length - at : sizeof zeros);
        error = write_all(output->output, zeros, piece);
        at += piece;
    }
    if (error != 0) {
        cut_at(output->output, earlier);
        return errno_for(error);
    }
    return 0;
}

int write_output_at(platform_output *output, std::uint64_t offset, const char *bytes, std::size_t size)
{
    DWORD error = GetFileType(output->output) == FILE_TYPE_DISK ? seek(output->output, offset) : 0;
    if (error == 0) {
        error = write_all(output->output, bytes, static_cast<DWORD>(size));
    }
    return error == 0 ? 0 : errno_for(error);
}

int cut_output(platform_output *output, std::uint64_t length)
{
    DWORD error = cut_at(output->output, length);
    return error == 0 ? 0 : errno_for(error);
}

void drop_new_text(platform_output *output)
{
    if (output->temp != INVALID_HANDLE_VALUE) {
        close_handle(&output->temp);
        if (!output->delete_pending && !output->temp_path.empty()) {
            DeleteFileA(output->temp_path.c_str());
        }
        output->temp_path.clear();
        output->delete_pending = false;
    }
    close_handle(&output->buffer);
}

// Through its own handle, which nobody else could have let be renamed.
void remove_created_output(platform_output *output)
{
    if (output->output != INVALID_HANDLE_VALUE && !set_delete_pending(output->output, true)) {
        cut_at(output->output, 0);
    }
    close_handle(&output->output);
}

// The C run-time's errno is not always the reason (some run-times map a
// stale system error after a write that went part way), so a drive with no
// room left says so itself.
int stream_failure(platform_output *output)
{
    std::string folder = output->path.substr(0, folder_length(output->path.c_str()));
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExA(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr) != 0 &&
        available.QuadPart == 0) {
        return ENOSPC;
    }
    return errno != 0 ? errno : EIO;
}
