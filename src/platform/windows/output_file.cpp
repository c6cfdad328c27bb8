// The save's steps on Windows (save_policy.h). The output is opened by its
// name once, when the save starts, and held until the save ends; every later
// step goes through that handle, and the folder's entry is compared with it
// through a handle of the folder, never by opening the name again. The
// replacement is a new file beside the output, created with CREATE_NEW so
// that nothing else is ever overwritten by it and marked for deletion at
// once, so that the system removes it when the handle goes, even when the
// process is killed. It is given the earlier file's identity through the two
// handles (owner, group and access list, attributes, creation time, named
// streams);
// once every byte is written the mark comes off and the file is renamed over
// the output through its own handle, with the output still held (POSIX
// semantics; where the file system or the system has no such rename, the
// held output is let go just before an ordinary rename). Text written in
// place waits in a scratch file that the system deletes with its last
// handle, and goes over the held output under a lock of the whole file.
#include <windows.h>

#include <aclapi.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/save_policy.h"

// One output being saved.
struct platform_output {
    std::string path;                      // the output path, as given
    std::wstring name;                     // its last part, as the folder's entries name it
    HANDLE folder = INVALID_HANDLE_VALUE;  // the output's folder, for reading its entries
    DWORD volume = 0;                      // the folder's volume serial number
    HANDLE output = INVALID_HANDLE_VALUE;  // the output, held for writing
    BY_HANDLE_FILE_INFORMATION identity{}; // what `output` is
    FILE_BASIC_INFO times{};               // its attributes and times when the save started
    std::uint64_t link_entry = 0;          // the folder's entry of a link at the name (0: none)
    HANDLE temp = INVALID_HANDLE_VALUE;    // the new file
    std::string temp_path;                 // its whole path; empty once it is the output or gone
    bool delete_pending = false;           // the new file goes when its last handle is closed
    HANDLE buffer = INVALID_HANDLE_VALUE;  // the scratch file of text written in place
    bool locked = false;
};

namespace {

constexpr int temp_name_attempts = 100;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FileRenameInfoEx: the headers leave it out of their enumeration unless
// they are told to declare a later Windows 10 than the program needs.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The attribute of a file whose every write goes to new blocks (ReFS's
// integrity streams); not in the cross compiler's headers.
constexpr DWORD integrity_stream_attribute = 0x8000;

// The attributes a file's basic information sets; compression is carried
// over by itself, and an encrypted file is never replaced.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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

// Whether a call failed only because the file system (or the system) does
// not have what was asked of it.
bool unsupported(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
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

std::wstring wide_text(const std::string &text)
{
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length) - 1);
    return wide;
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

// ---- The folder's entry ------------------------------------------------------

// What the folder's entry of one name is: its file's number on the volume
// and its attributes (a link is a reparse point of its own).
struct folder_entry {
    bool found = false;
    std::uint64_t file = 0;
    DWORD attributes = 0;
};

bool names_match(const WCHAR *entry, DWORD entry_bytes, const std::wstring &name)
{
    int length = static_cast<int>(entry_bytes / sizeof(WCHAR));
    return length > 0 &&
           CompareStringOrdinal(entry, length, name.c_str(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// Reads the folder's entry of `name` (long or short) through the folder's
// handle: a name looked up, no file opened.
DWORD read_folder_entry(HANDLE folder, const std::wstring &name, folder_entry *entry)
{
    *entry = folder_entry{};
    std::vector<unsigned char> listing(64 * 1024);
    for (bool first = true;; first = false) {
        FILE_INFO_BY_HANDLE_CLASS part = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        if (GetFileInformationByHandleEx(folder, part, listing.data(), static_cast<DWORD>(listing.size())) == 0) {
            DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES ? 0 : error;
        }
        for (std::size_t at = 0;;) {
            const auto *item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(listing.data() + at);
            if (names_match(item->FileName, item->FileNameLength, name) ||
                names_match(item->ShortName, item->ShortNameLength, name)) {
                entry->found = true;
                entry->file = static_cast<std::uint64_t>(item->FileId.QuadPart);
                entry->attributes = item->FileAttributes;
                return 0;
            }
            if (item->NextEntryOffset == 0) {
                break;
            }
            at += item->NextEntryOffset;
        }
    }
}

std::uint64_t file_number(const BY_HANDLE_FILE_INFORMATION &file)
{
    return (static_cast<std::uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow;
}

// ---- The earlier file's identity ---------------------------------------------

// A named stream of `file`, opened through the file's own handle.
HANDLE open_stream(HANDLE file, const WCHAR *name, DWORD name_bytes, ACCESS_MASK access, ULONG disposition,
                   DWORD *error)
{
    UNICODE_STRING text{};
    text.Buffer = const_cast<WCHAR *>(name);
    text.Length = static_cast<USHORT>(name_bytes);
    text.MaximumLength = static_cast<USHORT>(name_bytes);
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, file, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE stream = nullptr;
    NTSTATUS status =
        NtCreateFile(&stream, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                     disposition, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        *error = RtlNtStatusToDosError(status);
        return INVALID_HANDLE_VALUE;
    }
    return stream;
}

// Calls `each` with the name of every named stream of `file` (":name:$DATA")
// until it returns an error. A file system without named streams has none.
template <typename Each>
DWORD for_each_named_stream(HANDLE file, Each each)
{
    std::vector<unsigned char> list(16 * 1024);
    while (GetFileInformationByHandleEx(file, FileStreamInfo, list.data(), static_cast<DWORD>(list.size())) == 0) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || unsupported(error)) {
            return 0;
        }
        if (error != ERROR_MORE_DATA || list.size() >= (16U << 20)) {
            return error;
        }
        list.resize(list.size() * 4);
    }
    static const WCHAR unnamed[] = L"::$DATA";
    for (std::size_t at = 0;;) {
        const auto *stream = reinterpret_cast<const FILE_STREAM_INFO *>(list.data() + at);
        bool is_unnamed = stream->StreamNameLength == sizeof unnamed - sizeof(WCHAR) &&
                          std::equal(unnamed, unnamed + stream->StreamNameLength / sizeof(WCHAR), stream->StreamName);
        DWORD error = is_unnamed ? 0 : each(stream->StreamName, stream->StreamNameLength);
        if (error != 0) {
            return error;
        }
        if (stream->NextEntryOffset == 0) {
            return 0;
        }
        at += stream->NextEntryOffset;
    }
}

DWORD copy_bytes(HANDLE from, HANDLE to)
{
    std::vector<char> chunk(65536);
    for (;;) {
        DWORD got = 0;
        if (ReadFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) == 0) {
            return GetLastError();
        }
        if (got == 0) {
            return 0;
        }
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (WriteFile(to, chunk.data() + done, got - done, &put, nullptr) == 0) {
                return GetLastError();
            }
            done += put;
        }
    }
}

DWORD copy_named_streams(HANDLE from, HANDLE to)
{
    return for_each_named_stream(from, [from, to](const WCHAR *name, DWORD name_bytes) -> DWORD {
        DWORD error = 0;
        HANDLE source = open_stream(from, name, name_bytes, GENERIC_READ, FILE_OPEN, &error);
        if (source == INVALID_HANDLE_VALUE) {
            return error;
        }
        HANDLE target = open_stream(to, name, name_bytes, GENERIC_WRITE, FILE_CREATE, &error);
        if (target != INVALID_HANDLE_VALUE) {
            error = copy_bytes(source, target);
            CloseHandle(target);
        }
        CloseHandle(source);
        return error;
    });
}

// Whether every named stream of `file` can be read, so that a new file can
// be given them.
bool named_streams_readable(HANDLE file)
{
    return for_each_named_stream(file, [file](const WCHAR *name, DWORD name_bytes) -> DWORD {
               DWORD error = 0;
               HANDLE stream = open_stream(file, name, name_bytes, GENERIC_READ, FILE_OPEN, &error);
               if (stream != INVALID_HANDLE_VALUE) {
                   CloseHandle(stream);
               }
               return error;
           }) == 0;
}

// Whether this process may give a new file the owner of `file`: itself,
// or the owner its token gives new files (without the privilege to restore
// files, no other owner can be given).
bool owner_can_be_given(HANDLE file)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &security) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
        for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
            std::vector<unsigned char> buffer(256);
            DWORD size = 0;
            if (GetTokenInformation(token, which, buffer.data(), static_cast<DWORD>(buffer.size()), &size) == 0 &&
                GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
                buffer.resize(size);
            }
            if (GetTokenInformation(token, which, buffer.data(), static_cast<DWORD>(buffer.size()), &size) != 0) {
                PSID sid = which == TokenUser ? reinterpret_cast<const TOKEN_USER *>(buffer.data())->User.Sid
                                              : reinterpret_cast<const TOKEN_OWNER *>(buffer.data())->Owner;
                ours = ours || EqualSid(owner, sid) != 0;
            }
        }
        CloseHandle(token);
    }
    LocalFree(security);
    return ours;
}

// Whether a new file can be given everything the held output is: its owner,
// its group and access list, its named streams; an encrypted file is never
// put in the place of one that is not, nor the other way round.
bool identity_can_be_kept(const platform_output &output)
{
    return (output.times.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0 && owner_can_be_given(output.output) &&
           named_streams_readable(output.output);
}

// The owner, group and access list of `from` given to `to`, the access
// list protected from inheritance where the earlier one was.
DWORD copy_security(HANDLE from, HANDLE to)
{
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL access_list = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD error = GetSecurityInfo(from, SE_FILE_OBJECT, what, &owner, &group, &access_list, nullptr, &security);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(security, &control, &revision);
    what |= (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
    error = SetSecurityInfo(to, SE_FILE_OBJECT, what, owner, group, access_list, nullptr);
    LocalFree(security);
    return error;
}

// A compressed earlier file gives a compressed new one (where its folder
// does not compress new files by itself).
DWORD copy_compression(const platform_output &output, HANDLE to)
{
    if ((output.times.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
        return 0;
    }
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (DeviceIoControl(to, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr) == 0) {
        return GetLastError();
    }
    return 0;
}

// Everything of the held output's identity that the new file can take
// before its text is written.
DWORD carry_identity(const platform_output &output, HANDLE to)
{
    DWORD error = copy_security(output.output, to);
    if (error == 0) {
        error = copy_compression(output, to);
    }
    if (error == 0) {
        error = copy_named_streams(output.output, to);
    }
    return error;
}

// The earlier file's attributes and creation time, given to the new file
// once its text is whole (writing sets the archive attribute again).
DWORD carry_attributes_and_creation_time(const platform_output &output, HANDLE to)
{
    FILE_BASIC_INFO basic{}; // times left 0 stay as they are
    basic.CreationTime = output.times.CreationTime;
    basic.FileAttributes = output.times.FileAttributes & settable_attributes;
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) != 0 ? 0 : GetLastError();
}

// Whether this run may add names to the output's folder: asked through the
// folder's handle.
bool folder_lets_names_be_added(const platform_output &output)
{
    HANDLE probe = ReOpenFile(output.folder, FILE_ADD_FILE, share_all, FILE_FLAG_BACKUP_SEMANTICS);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(probe);
    return true;
}

// Whether another program holding the output lets it be deleted (and so
// replaced): asked through the held handle, never by opening its name.
bool others_let_it_be_deleted(const platform_output &output)
{
    HANDLE probe = ReOpenFile(output.output, DELETE, share_all, 0);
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

// How the new file takes the output's name.
enum class rename_kind {
    posix,   // over whatever is there, which others may hold open if they let it be deleted
    replace, // over whatever is there, which nobody may hold open
    add,     // only where nothing is there
};

// Renames the new file to the output's name through its handle. The
// deletion mark comes off just before and goes back on when the rename
// fails, so the file is never left behind, whenever the process ends.
DWORD rename_new_file(platform_output *state, rename_kind kind)
{
    char full_path[MAX_PATH];
    DWORD full_length = GetFullPathNameA(state->path.c_str(), sizeof full_path, full_path, nullptr);
    if (full_length == 0 || full_length >= sizeof full_path) {
        return full_length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    }
    std::wstring name = wide_text(full_path);
    if (name.empty()) {
        return ERROR_INVALID_NAME;
    }
    // FILE_RENAME_INFO ends in the new name, which runs on past the struct.
    std::size_t name_bytes = name.size() * sizeof(WCHAR);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    if (kind == rename_kind::posix) {
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    } else {
        rename->ReplaceIfExists = kind == rename_kind::replace ? TRUE : FALSE;
    }
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), rename->FileName);

    if (state->delete_pending && !set_delete_pending(state->temp, false)) {
        return GetLastError();
    }
    state->delete_pending = false;
    FILE_INFO_BY_HANDLE_CLASS how = kind == rename_kind::posix ? file_rename_info_ex : FileRenameInfo;
    if (SetFileInformationByHandle(state->temp, how, rename, static_cast<DWORD>(buffer.size())) == 0) {
        DWORD error = GetLastError();
        state->delete_pending = set_delete_pending(state->temp, true);
        return error;
    }
    state->temp_path.clear(); // it is the output now
    return 0;
}

// Writes every byte; `*done` counts those that went, whatever it returns.
DWORD write_all(HANDLE handle, const char *bytes, DWORD size, DWORD *done)
{
    *done = 0;
    while (*done < size) {
        DWORD put = 0;
        if (WriteFile(handle, bytes + *done, size - *done, &put, nullptr) == 0) {
            return GetLastError();
        }
        if (put == 0) {
            return ERROR_DISK_FULL;
        }
        *done += put;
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

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION &file)
{
    return file_identity{file.dwVolumeSerialNumber, file_number(file)};
}

// A console's Ctrl+C or Ctrl+Break (or its closing) while the signals are
// held waits until they are released, then ends the run as it would have.
HANDLE signals_released = nullptr;

BOOL WINAPI wait_for_release(DWORD)
{
    WaitForSingleObject(signals_released, INFINITE);
    return FALSE;
}

} // namespace

platform_output *new_output_state()
{
    return new platform_output{};
}

void release_output_state(platform_output *output)
{
    drop_new_text(output);
    unlock_output(output);
    close_handle(&output->output);
    close_handle(&output->folder);
    delete output;
}

// No folder is held for the run on Windows: each file is opened by its path.
int enter_run_folder(const char *)
{
    return 0;
}

void leave_run_folder() {}

int open_input(const char *path, const char *mode, std::FILE **stream)
{
    *stream = std::fopen(path, mode);
    return *stream != nullptr ? 0 : (errno != 0 ? errno : EIO);
}

// The output is opened once, following a link at its name as fopen does,
// and held with every kind of sharing, so that a rename can replace it while
// it is held; whether its name is a link is read from the folder's entry.
// Fails where fopen(path, "wb") would: a read-only file (by its attribute
// too, which holds even where the open would not enforce it), a folder, a
// missing folder, a file held open without sharing writes.
int find_output(platform_output *output, const char *path, output_facts *facts)
{
    *facts = output_facts{};
    output->path = path;
    std::size_t folder_part = folder_length(path);
    output->name = wide_text(output->path.substr(folder_part));
    std::string folder = output->path.substr(0, folder_part) + ".";
    output->folder = CreateFileA(folder.c_str(), FILE_LIST_DIRECTORY, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION folder_info{};
    if (output->folder == INVALID_HANDLE_VALUE || GetFileInformationByHandle(output->folder, &folder_info) == 0) {
        return errno_for(GetLastError());
    }
    output->volume = folder_info.dwVolumeSerialNumber;
    facts->folder_writable = folder_lets_names_be_added(*output);
    output->output = CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output->output == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : errno_for(error);
    }
    if (GetFileInformationByHandle(output->output, &output->identity) == 0 ||
        GetFileInformationByHandleEx(output->output, FileBasicInfo, &output->times, sizeof output->times) == 0) {
        return errno_for(GetLastError());
    }
    if ((output->times.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return EACCES;
    }
    folder_entry entry;
    DWORD error = read_folder_entry(output->folder, output->name, &entry);
    if (error != 0) {
        return errno_for(error);
    }
    // A link's entry is a file of its own, not the one held through it.
    bool link = !entry.found || (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                entry.file != file_number(output->identity);
    output->link_entry = link ? entry.file : 0;
    // A link's target is what is held and written in place, a plain file to
    // be locked and cut; a new file put at the name would replace the link.
    facts->kind = GetFileType(output->output) == FILE_TYPE_DISK ? output_kind::plain : output_kind::special;
    facts->identity = identity_of(output->identity);
    facts->links = output->identity.nNumberOfLinks;
    facts->length = (static_cast<std::uint64_t>(output->identity.nFileSizeHigh) << 32) | output->identity.nFileSizeLow;
    facts->identity_kept = !link && identity_can_be_kept(*output);
    facts->held_by_others = !others_let_it_be_deleted(*output);
    return 0;
}

// The folder's entry of the output's name: the file it names, as the
// folder lists it. A link found there at the start stands for the file
// held through it.
int identify_output_name(platform_output *output, file_identity *now)
{
    folder_entry entry;
    DWORD error = read_folder_entry(output->folder, output->name, &entry);
    if (error != 0) {
        return errno_for(error);
    }
    *now = file_identity{};
    if (entry.found && output->link_entry != 0 && entry.file == output->link_entry) {
        *now = identity_of(output->identity);
    } else if (entry.found) {
        *now = file_identity{output->volume, entry.file};
    }
    return 0;
}

int start_new_file(platform_output *output, std::FILE **stream, file_identity *identity)
{
    std::string folder = output->path.substr(0, folder_length(output->path.c_str()));
    DWORD error = 0;
    output->temp = create_new_file(folder, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
                                   FILE_ATTRIBUTE_NORMAL, &output->temp_path, &error);
    if (output->temp == INVALID_HANDLE_VALUE) {
        return errno_for(error);
    }
    // The identity first: a file marked for deletion takes no new streams.
    if (output->output != INVALID_HANDLE_VALUE) {
        error = carry_identity(*output, output->temp);
        if (error != 0) {
            return errno_for(error);
        }
    }
    output->delete_pending = set_delete_pending(output->temp, true);
    BY_HANDLE_FILE_INFORMATION made{};
    if (GetFileInformationByHandle(output->temp, &made) == 0) {
        return errno_for(GetLastError());
    }
    *identity = identity_of(made);
    *stream = stream_for(output->temp);
    return *stream != nullptr ? 0 : ENOMEM;
}

int sync_new_file(platform_output *output)
{
    return FlushFileBuffers(output->temp) != 0 ? 0 : errno_for(GetLastError());
}

int link_new_file(platform_output *output)
{
    DWORD error = rename_new_file(output, rename_kind::add);
    return error == 0 ? 0 : errno_for(error);
}

// The held output stays held through the rename where the system renames
// with POSIX semantics. Elsewhere (an older system, FAT, Wine) it is let go
// just before an ordinary rename, unless another program holds it without
// letting it be deleted: that rename would be refused (EBUSY), and the
// output is then written in place through the handle held since the start.
// A rename refused while the output is still held is EBUSY too.
int move_new_file(platform_output *output)
{
    bool held = output->output != INVALID_HANDLE_VALUE;
    DWORD error = held ? carry_attributes_and_creation_time(*output, output->temp) : 0;
    if (error != 0) {
        return errno_for(error);
    }
    error = rename_new_file(output, rename_kind::posix);
    if (unsupported(error)) {
        if (held && !others_let_it_be_deleted(*output)) {
            return EBUSY;
        }
        close_handle(&output->output);
        error = rename_new_file(output, rename_kind::replace);
    }
    if (error == 0) {
        return 0;
    }
    bool refused = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    return refused && output->output != INVALID_HANDLE_VALUE ? EBUSY : errno_for(error);
}

// In the folder the system keeps for such files, deleted with its last
// handle.
int start_text_buffer(platform_output *output, std::FILE **stream)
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

// Held without sharing its deletion, so that its name names it until it is
// let go.
int create_output(platform_output *output, file_identity *identity)
{
    output->output =
        CreateFileA(output->path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output->output == INVALID_HANDLE_VALUE || GetFileInformationByHandle(output->output, &output->identity) == 0) {
        return errno_for(GetLastError());
    }
    *identity = identity_of(output->identity);
    return 0;
}

// One try at a lock of the whole file; a shared lock another program holds
// for reading refuses it as an exclusive one does.
int lock_output(platform_output *output, lock_kind kind)
{
    if (kind != lock_kind::record) {
        return EINVAL;
    }
    OVERLAPPED whole{};
    if (LockFileEx(output->output, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole) == 0) {
        DWORD error = GetLastError();
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EAGAIN : errno_for(error);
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

// Growing a file writes its new blocks, and an overwrite stays in them,
// except on a file whose integrity stream makes every write go to new blocks.
int measure_room(platform_output *output, room_facts *room)
{
    *room = room_facts{};
    std::string folder = output->path.substr(0, folder_length(output->path.c_str()));
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExA(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr) == 0) {
        return errno_for(GetLastError());
    }
    room->free_bytes = available.QuadPart;
    room->reservation_holds = (output->times.FileAttributes & integrity_stream_attribute) == 0;
    return 0;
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
        DWORD put = 0;
        error = write_all(output->output, zeros, piece, &put);
        at += piece;
    }
    if (error != 0) {
        cut_at(output->output, earlier);
        return errno_for(error);
    }
    return 0;
}

int write_output_at(platform_output *output, std::uint64_t offset, const char *bytes, std::size_t size,
                    std::size_t *written)
{
    DWORD put = 0;
    DWORD error = GetFileType(output->output) == FILE_TYPE_DISK ? seek(output->output, offset) : 0;
    if (error == 0) {
        error = write_all(output->output, bytes, static_cast<DWORD>(size), &put);
    }
    *written = put;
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
    unlock_output(output);
    if (output->output != INVALID_HANDLE_VALUE && !set_delete_pending(output->output, true)) {
        cut_at(output->output, 0);
    }
    close_handle(&output->output);
}

void hold_signals(platform_output *)
{
    if (signals_released == nullptr) {
        signals_released = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ResetEvent(signals_released);
    SetConsoleCtrlHandler(wait_for_release, TRUE);
}

void release_signals(platform_output *)
{
    SetEvent(signals_released);
    SetConsoleCtrlHandler(wait_for_release, FALSE);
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
