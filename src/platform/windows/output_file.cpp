// The save's steps on Windows (save_policy.h). The folder of the run's
// input is opened when the run starts, and the input opened through it. The
// output's folder (the run's, where the path names it) and the output are
// opened once, when the save starts, the output through the folder's handle,
// and held until the save ends; every later step goes through those handles,
// and the folder's entry is compared with the output through the folder's
// handle, never by opening the name again. The replacement is a new file
// made beside the output through the folder's handle, only where nothing of
// its name is (so nothing else is ever overwritten by it), and marked for
// deletion at once, so that the system removes it when the handle goes, even
// when the process is killed; it is only ever removed through that handle.
// It is given the earlier file's identity through the two handles (owner,
// group and access list, attributes, creation time, named streams), each
// part tried and its result reported; once every byte is written the mark
// comes off and the file is renamed over the output through its own handle,
// by a name relative to the folder's, with the output still held (POSIX
// semantics; where the system has no such rename, the move says so and the
// policy lets the output go first). The writers write the new text straight
// into the new file; where its move is refused, the policy reads it back
// through the new file's handle before dropping it. Text written in place
// waits in a scratch file of the system's temporary folder, which the
// system deletes with its last handle, until the policy has all of it in
// memory; then it goes over the held output under a lock of the whole
// file. The steps report facts and act; save_policy.cpp decides.
//
// One error convention throughout: every function that can fail returns 0
// or an errno value; a Win32 error or an NTSTATUS becomes one in errno_for.
#include <windows.h>

#include <aclapi.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/save_policy.h"

// One output being saved.
struct platform_output {
    std::string path;                      // the output path, as given
    std::wstring name;                     // its last part, as the folder's entries name it
    HANDLE folder = INVALID_HANDLE_VALUE;  // the output's folder: its entries, and what is opened in it
    DWORD volume = 0;                      // the folder's volume serial number
    HANDLE output = INVALID_HANDLE_VALUE;  // the output, held for writing
    bool earlier_file = false;             // there was one at the start, whose identity is below
    BY_HANDLE_FILE_INFORMATION identity{}; // what `output` is
    FILE_BASIC_INFO times{};               // its attributes and times when the save started
    std::uint64_t link_entry = 0;          // the folder's entry of a link at the name (0: none)
    bool let_go = false;                   // the output was let go for a move without POSIX semantics
    HANDLE temp = INVALID_HANDLE_VALUE;    // the new file, until it is at the output's name
    std::uint64_t temp_file = 0;           // its number on the volume
    bool temp_named_beside = false;        // it still has its own name beside the output
    bool delete_pending = false;           // the new file goes when its last handle is closed
    HANDLE buffer = INVALID_HANDLE_VALUE;  // the scratch file of the writers' text
    bool locked = false;
};

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system's two renames of an open file, as NtSetInformationFile names
// them (the cross compiler's headers name neither, nor the later one in
// their enumeration, so the call is declared here with a plain number), and
// what they take: a name relative to a folder's handle.
constexpr ULONG file_rename_information = 10;
constexpr ULONG file_rename_information_ex = 65;
using set_information_file_function = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
constexpr ULONG rename_replace_if_exists = 0x1;
constexpr ULONG rename_posix_semantics = 0x2;

struct rename_information {
    union {
        BOOLEAN replace_if_exists; // the plain rename's
        ULONG flags;               // the POSIX one's
    };
    HANDLE root_directory;
    ULONG file_name_length; // in bytes
    WCHAR file_name[1];     // runs on past the struct
};

// The attribute of a file whose every write goes to new blocks (ReFS's
// integrity streams); not in the cross compiler's headers.
constexpr DWORD integrity_stream_attribute = 0x8000;

// The attributes a file's basic information sets; compression is carried
// over by itself, and an encrypted file is never replaced.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The file systems where a file grown by writing keeps its blocks for an
// overwrite (nothing there writes an overwritten block anew).
const WCHAR *const overwrite_in_place_file_systems[] = {L"NTFS", L"FAT", L"FAT32", L"exFAT"};

// The errno value that says what a Win32 error code says.
int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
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
    case ERROR_INVALID_OWNER: // an owner this process may not give
    case ERROR_PRIVILEGE_NOT_HELD:
        return EPERM;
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
    case ERROR_NOT_SUPPORTED: // the file system (or the system) has no such thing
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return EOPNOTSUPP;
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE: // another program maps the part of the file a cut would take away
        return EBUSY;
    default:
        return EIO;
    }
}

// The errno value of the calling thread's last Win32 error.
int last_error()
{
    return errno_for(GetLastError());
}

// 0 where the call succeeded, its errno value otherwise.
int result_of(BOOL succeeded)
{
    return succeeded != 0 ? 0 : last_error();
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

std::string folder_of(const platform_output &output)
{
    return output.path.substr(0, folder_length(output.path.c_str()));
}

int wide_text(const std::string &text, std::wstring *wide)
{
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        return last_error();
    }
    wide->assign(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide->data(), length) <= 0) {
        return last_error();
    }
    wide->resize(static_cast<std::size_t>(length) - 1);
    return 0;
}

void close_handle(HANDLE *handle)
{
    if (*handle != INVALID_HANDLE_VALUE) {
        CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
}

// Marks the open file for deletion when its last handle is closed, or takes
// the mark off again.
int set_delete_pending(HANDLE handle, bool pending)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = pending ? TRUE : FALSE;
    return result_of(SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition));
}

// The new file's deletion mark, on or off, as the state records it.
int mark_new_file(platform_output *output, bool pending)
{
    if (output->delete_pending == pending) {
        return 0;
    }
    int error = set_delete_pending(output->temp, pending);
    if (error == 0) {
        output->delete_pending = pending;
    }
    return error;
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
int read_folder_entry(HANDLE folder, const std::wstring &name, folder_entry *entry)
{
    *entry = folder_entry{};
    std::vector<unsigned char> listing(64 * 1024);
    for (bool first = true;; first = false) {
        FILE_INFO_BY_HANDLE_CLASS part = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        if (GetFileInformationByHandleEx(folder, part, listing.data(), static_cast<DWORD>(listing.size())) == 0) {
            DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES ? 0 : errno_for(error);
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

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION &file)
{
    return file_identity{file.dwVolumeSerialNumber, file_number(file)};
}

// ---- The earlier file's identity ---------------------------------------------

// The file `name` names relative to the open file or folder `base` (a
// named stream of a file, a file in a folder), opened through that handle.
int open_relative(HANDLE base, const WCHAR *name, DWORD name_bytes, ACCESS_MASK access, ULONG sharing,
                  ULONG disposition, HANDLE *opened)
{
    UNICODE_STRING text{};
    text.Buffer = const_cast<WCHAR *>(name);
    text.Length = static_cast<USHORT>(name_bytes);
    text.MaximumLength = static_cast<USHORT>(name_bytes);
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, base, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    NTSTATUS status =
        NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, sharing,
                     disposition, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        return errno_for(RtlNtStatusToDosError(status));
    }
    *opened = handle;
    return 0;
}

int open_stream(HANDLE file, const WCHAR *name, DWORD name_bytes, ACCESS_MASK access, ULONG disposition, HANDLE *stream)
{
    return open_relative(file, name, name_bytes, access, FILE_SHARE_READ, disposition, stream);
}

// Calls `each` with the name of every named stream of `file` (":name:$DATA")
// until it returns an error. A file system without named streams has none.
template <typename Each>
int for_each_named_stream(HANDLE file, Each each)
{
    std::vector<unsigned char> list(16 * 1024);
    while (GetFileInformationByHandleEx(file, FileStreamInfo, list.data(), static_cast<DWORD>(list.size())) == 0) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || errno_for(error) == EOPNOTSUPP || error == ERROR_INVALID_PARAMETER) {
            return 0;
        }
        if (error != ERROR_MORE_DATA || list.size() >= (16U << 20)) {
            return errno_for(error);
        }
        list.resize(list.size() * 4);
    }
    static const WCHAR unnamed[] = L"::$DATA";
    for (std::size_t at = 0;;) {
        const auto *stream = reinterpret_cast<const FILE_STREAM_INFO *>(list.data() + at);
        bool is_unnamed = stream->StreamNameLength == sizeof unnamed - sizeof(WCHAR) &&
                          std::equal(unnamed, unnamed + stream->StreamNameLength / sizeof(WCHAR), stream->StreamName);
        int error = is_unnamed ? 0 : each(stream->StreamName, stream->StreamNameLength);
        if (error != 0) {
            return error;
        }
        if (stream->NextEntryOffset == 0) {
            return 0;
        }
        at += stream->NextEntryOffset;
    }
}

// Writes every byte; `*done` counts those that went, whatever it returns.
int write_all(HANDLE handle, const char *bytes, DWORD size, DWORD *done)
{
    *done = 0;
    while (*done < size) {
        DWORD put = 0;
        if (WriteFile(handle, bytes + *done, size - *done, &put, nullptr) == 0) {
            return last_error();
        }
        if (put == 0) {
            return ENOSPC;
        }
        *done += put;
    }
    return 0;
}

int copy_bytes(HANDLE from, HANDLE to)
{
    std::vector<char> chunk(65536);
    for (;;) {
        DWORD got = 0;
        if (ReadFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) == 0) {
            return last_error();
        }
        if (got == 0) {
            return 0;
        }
        DWORD put = 0;
        int error = write_all(to, chunk.data(), got, &put);
        if (error != 0) {
            return error;
        }
    }
}

// Every named stream of `from` copied to `to`; EACCES where one may not be
// read.
int copy_named_streams(HANDLE from, HANDLE to)
{
    return for_each_named_stream(from, [from, to](const WCHAR *name, DWORD name_bytes) {
        HANDLE source = INVALID_HANDLE_VALUE;
        int error = open_stream(from, name, name_bytes, GENERIC_READ, FILE_OPEN, &source);
        if (error != 0) {
            return error;
        }
        HANDLE target = INVALID_HANDLE_VALUE;
        error = open_stream(to, name, name_bytes, GENERIC_WRITE, FILE_CREATE, &target);
        if (error == 0) {
            error = copy_bytes(source, target);
            CloseHandle(target);
        }
        CloseHandle(source);
        return error;
    });
}

// The parts of `from`'s security descriptor named by `what` given to `to`,
// the access list protected from inheritance where the earlier one was.
// EPERM where this process may not give that owner.
int copy_security(HANDLE from, HANDLE to, SECURITY_INFORMATION what)
{
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL access_list = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    DWORD error = GetSecurityInfo(from, SE_FILE_OBJECT, what, &owner, &group, &access_list, nullptr, &security);
    if (error != ERROR_SUCCESS) {
        return errno_for(error);
    }
    if ((what & DACL_SECURITY_INFORMATION) != 0) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (GetSecurityDescriptorControl(security, &control, &revision) == 0) {
            error = GetLastError();
        }
        what |= (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                   : UNPROTECTED_DACL_SECURITY_INFORMATION;
    }
    if (error == ERROR_SUCCESS) {
        error = SetSecurityInfo(to, SE_FILE_OBJECT, what, owner, group, access_list, nullptr);
    }
    LocalFree(security);
    return errno_for(error);
}

// A compressed earlier file gives a compressed new one (where its folder
// does not compress new files by itself).
int copy_compression(const platform_output &output, HANDLE to)
{
    if ((output.times.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
        return 0;
    }
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    return result_of(
        DeviceIoControl(to, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr));
}

// The earlier file's attributes and creation time given to the new file
// (writing sets the archive attribute again, so this is done once more when
// the text is whole).
int copy_attributes_and_creation_time(const platform_output &output, HANDLE to)
{
    FILE_BASIC_INFO basic{}; // times left 0 stay as they are
    basic.CreationTime = output.times.CreationTime;
    basic.FileAttributes = output.times.FileAttributes & settable_attributes;
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return result_of(SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic));
}

// The file's attributes, compression and named streams given to the new
// file: the first failure's errno value. An encrypted file's encryption is
// not carried (EPERM), nor is a file that is not made encrypted.
int copy_attributes(platform_output *output)
{
    if ((output->times.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
        return EPERM;
    }
    int error = copy_compression(*output, output->temp);
    if (error == 0) {
        error = copy_attributes_and_creation_time(*output, output->temp);
    }
    if (error == 0) {
        // A file marked for deletion takes no new streams: the mark is off
        // while they are copied.
        error = mark_new_file(output, false);
        if (error == 0) {
            error = copy_named_streams(output->output, output->temp);
            int marked = mark_new_file(output, true);
            error = error != 0 ? error : marked;
        }
    }
    return error;
}

// Whether a handle with `access` to the file or folder behind `handle` can
// be had: asked through the handle, never by opening a name. 0 it can;
// EACCES (or another errno value) it cannot.
int reopen_allowed(HANDLE handle, DWORD access, DWORD flags)
{
    HANDLE probe = ReOpenFile(handle, access, share_all, flags);
    if (probe == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    CloseHandle(probe);
    return 0;
}

// The writers hand over a few kilobytes at a time; this buffer writes the
// file in large pieces. The program has one output file at a time.
char stream_buffer[65536];

// A C stream in binary mode over a second handle to the file, so that the
// state keeps its own handle after the stream is closed.
int stream_for(HANDLE handle, std::FILE **stream)
{
    HANDLE process = GetCurrentProcess();
    HANDLE copy = nullptr;
    if (DuplicateHandle(process, handle, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return last_error();
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(copy);
        return EMFILE;
    }
    std::FILE *file = _fdopen(fd, "wb");
    if (file == nullptr) {
        int error = errno != 0 ? errno : ENOMEM;
        _close(fd);
        return error;
    }
    std::setvbuf(file, stream_buffer, _IOFBF, sizeof stream_buffer);
    *stream = file;
    return 0;
}

// How the new file takes the output's name.
enum class rename_kind {
    posix,   // over whatever is there, which others may hold open if they let it be deleted
    replace, // over whatever is there, which nobody may hold open
    add,     // only where nothing is there
};

// Renames the new file to the output's name in the output's folder, both
// through their handles. The deletion mark comes off just before and goes
// back on when the rename fails, so the file is never left behind,
// whenever the process ends.
int rename_new_file(platform_output *output, rename_kind kind)
{
    const std::wstring &name = output->name;
    std::size_t name_bytes = name.size() * sizeof(WCHAR);
    std::vector<unsigned char> buffer(sizeof(rename_information) + name_bytes);
    auto *rename = reinterpret_cast<rename_information *>(buffer.data());
    if (kind == rename_kind::posix) {
        rename->flags = rename_replace_if_exists | rename_posix_semantics;
    } else {
        rename->replace_if_exists = kind == rename_kind::replace ? TRUE : FALSE;
    }
    rename->root_directory = output->folder;
    rename->file_name_length = static_cast<ULONG>(name_bytes);
    std::copy(name.begin(), name.end(), rename->file_name);

    int error = mark_new_file(output, false);
    if (error != 0) {
        return error;
    }
    IO_STATUS_BLOCK io{};
    NTSTATUS status = reinterpret_cast<set_information_file_function>(&NtSetInformationFile)(
        output->temp, &io, rename, static_cast<ULONG>(buffer.size()),
        kind == rename_kind::posix ? file_rename_information_ex : file_rename_information);
    if (!NT_SUCCESS(status)) {
        DWORD refused = RtlNtStatusToDosError(status);
        int marked = mark_new_file(output, true);
        if (kind == rename_kind::posix && (refused == ERROR_INVALID_PARAMETER || errno_for(refused) == EOPNOTSUPP)) {
            return marked != 0 ? marked : EOPNOTSUPP; // no POSIX rename here
        }
        // A file at the name that is open (the held output, or one another
        // run has just put there) is in the way.
        bool in_use = refused == ERROR_ACCESS_DENIED || refused == ERROR_SHARING_VIOLATION;
        bool something_there = kind != rename_kind::add;
        return marked != 0 ? marked : (in_use && something_there ? EBUSY : errno_for(refused));
    }
    // It is the output now. Its handle goes at once: a later save of the
    // same output, by another run, may replace it only once no handle is
    // open on it where the system has no POSIX rename.
    output->temp_named_beside = false;
    close_handle(&output->temp);
    return 0;
}

int seek(HANDLE handle, std::uint64_t offset)
{
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return result_of(SetFilePointerEx(handle, position, nullptr, FILE_BEGIN));
}

int cut_at(HANDLE handle, std::uint64_t length)
{
    int error = seek(handle, length);
    return error != 0 ? error : result_of(SetEndOfFile(handle));
}

// Writes zeros from `from` up to `length`.
int write_zeros(HANDLE handle, std::uint64_t from, std::uint64_t length)
{
    static const char zeros[65536] = {};
    int error = seek(handle, from);
    for (std::uint64_t at = from; error == 0 && at < length;) {
        DWORD piece = static_cast<DWORD>(length - at < sizeof zeros ? length - at : sizeof zeros);
        DWORD put = 0;
        error = write_all(handle, zeros, piece, &put);
        at += put;
    }
    return error;
}

int file_size(HANDLE handle, std::uint64_t *size)
{
    LARGE_INTEGER now{};
    if (GetFileSizeEx(handle, &now) == 0) {
        return last_error();
    }
    *size = static_cast<std::uint64_t>(now.QuadPart);
    return 0;
}

// Whether the output's volume is one whose overwrites stay in the blocks a
// file already has, and the file one that keeps them (not compressed, not
// sparse, no integrity stream).
bool overwrite_stays_in_place(const platform_output &output)
{
    DWORD kept = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE | integrity_stream_attribute;
    if ((output.times.FileAttributes & kept) != 0) {
        return false;
    }
    WCHAR file_system[MAX_PATH + 1] = {};
    if (GetVolumeInformationByHandleW(output.output, nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                      MAX_PATH + 1) == 0) {
        return false;
    }
    for (const WCHAR *known : overwrite_in_place_file_systems) {
        if (CompareStringOrdinal(file_system, -1, known, -1, TRUE) == CSTR_EQUAL) {
            return true;
        }
    }
    return false;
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

namespace {

// The folder of the run's input, held from the run's start to its end, and
// its part of the input's path as given ("" for the working folder).
HANDLE run_folder_handle = INVALID_HANDLE_VALUE;
std::string run_folder_part;

// Opens the folder whose path `folder_part` is (its last separator
// included), for its entries and for opening what lies in it.
int open_folder(const std::string &folder_part, HANDLE *folder)
{
    *folder = CreateFileA((folder_part + ".").c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE, share_all, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return *folder != INVALID_HANDLE_VALUE ? 0 : last_error();
}

// The folder of `path`: a copy of the run's handle where it is the run's
// folder, opened by its path otherwise.
int folder_for(const std::string &folder_part, HANDLE *folder)
{
    if (run_folder_handle == INVALID_HANDLE_VALUE || folder_part != run_folder_part) {
        return open_folder(folder_part, folder);
    }
    HANDLE process = GetCurrentProcess();
    return result_of(DuplicateHandle(process, run_folder_handle, process, folder, 0, FALSE, DUPLICATE_SAME_ACCESS));
}

} // namespace

int enter_run_folder(const char *input_path)
{
    std::string folder_part(input_path, folder_length(input_path));
    int error = open_folder(folder_part, &run_folder_handle);
    if (error == 0) {
        run_folder_part = folder_part;
    }
    return error;
}

void leave_run_folder()
{
    close_handle(&run_folder_handle);
    run_folder_part.clear();
}

// An input in the run's folder is opened through its handle, shared as
// fopen shares it, and read as fopen's `mode` reads (text or binary).
int open_input(const char *path, const char *mode, std::FILE **stream)
{
    std::size_t folder_part = folder_length(path);
    if (run_folder_handle == INVALID_HANDLE_VALUE || std::string(path, folder_part) != run_folder_part) {
        *stream = std::fopen(path, mode);
        return *stream != nullptr ? 0 : (errno != 0 ? errno : EIO);
    }
    std::wstring name;
    int error = wide_text(path + folder_part, &name);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (error == 0) {
        error = open_relative(run_folder_handle, name.c_str(), static_cast<DWORD>(name.size() * sizeof(WCHAR)),
                              GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &file);
    }
    if (error != 0) {
        return error;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file),
                             _O_RDONLY | (std::strchr(mode, 'b') != nullptr ? _O_BINARY : _O_TEXT));
    if (fd < 0) {
        CloseHandle(file);
        return EMFILE;
    }
    *stream = _fdopen(fd, mode);
    if (*stream == nullptr) {
        error = errno != 0 ? errno : ENOMEM;
        _close(fd);
    }
    return error;
}

// The output is opened once, following a link at its name as fopen does,
// and held with every kind of sharing, so that a rename can replace it while
// it is held; whether its name is a link is read from the folder's entry.
// Fails where the open fails: a folder, a missing folder, a file held open
// without sharing writes; a read-only file is reported as such.
int find_output(platform_output *output, const char *path, output_facts *facts)
{
    *facts = output_facts{};
    output->path = path;
    std::size_t folder_part = folder_length(path);
    int error = wide_text(output->path.substr(folder_part), &output->name);
    if (error != 0) {
        return error;
    }
    error = folder_for(output->path.substr(0, folder_part), &output->folder);
    if (error != 0) {
        return error;
    }
    BY_HANDLE_FILE_INFORMATION folder_info{};
    if (GetFileInformationByHandle(output->folder, &folder_info) == 0) {
        return last_error();
    }
    output->volume = folder_info.dwVolumeSerialNumber;
    facts->folder_writable = reopen_allowed(output->folder, FILE_ADD_FILE, FILE_FLAG_BACKUP_SEMANTICS) == 0;
    error = open_relative(output->folder, output->name.c_str(), static_cast<DWORD>(output->name.size() * sizeof(WCHAR)),
                          GENERIC_WRITE | FILE_READ_ATTRIBUTES, share_all, FILE_OPEN, &output->output);
    if (error != 0) {
        output->output = INVALID_HANDLE_VALUE;
        return error == ENOENT ? 0 : error;
    }
    if (GetFileInformationByHandle(output->output, &output->identity) == 0 ||
        GetFileInformationByHandleEx(output->output, FileBasicInfo, &output->times, sizeof output->times) == 0) {
        return last_error();
    }
    output->earlier_file = true;
    folder_entry entry;
    error = read_folder_entry(output->folder, output->name, &entry);
    if (error != 0) {
        return error;
    }
    // A link's entry is a file of its own, not the one held through it.
    facts->name_is_link = !entry.found || (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                          entry.file != file_number(output->identity);
    output->link_entry = facts->name_is_link ? entry.file : 0;
    facts->kind = GetFileType(output->output) == FILE_TYPE_DISK ? output_kind::plain : output_kind::special;
    facts->identity = identity_of(output->identity);
    facts->links = output->identity.nNumberOfLinks;
    facts->length = (static_cast<std::uint64_t>(output->identity.nFileSizeHigh) << 32) | output->identity.nFileSizeLow;
    facts->marked_read_only = (output->times.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    facts->held_by_others = reopen_allowed(output->output, DELETE, 0) != 0;
    return 0;
}

// A pipe or device at the output is opened by find_output, which never waits.
int wait_for_reader(platform_output *, output_facts *)
{
    return EINVAL;
}

// The folder's entry of the output's name: the file it names, as the
// folder lists it. A link found there at the start stands for the file
// held through it.
int identify_output_name(platform_output *output, file_identity *now)
{
    folder_entry entry;
    int error = read_folder_entry(output->folder, output->name, &entry);
    if (error != 0) {
        return error;
    }
    *now = file_identity{};
    if (entry.found && output->link_entry != 0 && entry.file == output->link_entry) {
        *now = identity_of(output->identity);
    } else if (entry.found) {
        *now = file_identity{output->volume, entry.file};
    }
    return 0;
}

// A new file of a short name of this process's beside the output, marked
// for deletion, so that the system removes it whenever the run ends. No
// other program can open a file so marked, which it is until the moment of
// its move; once it is the output, another run saving the same output may
// open and replace it while this run still has it open.
int start_new_file(platform_output *output, new_file_kind kind, std::FILE **stream, file_identity *identity)
{
    if (kind != new_file_kind::named) {
        return EOPNOTSUPP; // every file on Windows has a name
    }
    static unsigned serial = 0;
    WCHAR name[64];
    int length = std::swprintf(name, sizeof name / sizeof name[0], L"~quenvar-%lx-%u.tmp",
                               static_cast<unsigned long>(GetCurrentProcessId()), serial++);
    int error = open_relative(output->folder, name, static_cast<DWORD>(length) * sizeof(WCHAR),
                              GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, share_all, FILE_CREATE,
                              &output->temp);
    if (error != 0) {
        output->temp = INVALID_HANDLE_VALUE;
        return error;
    }
    output->temp_named_beside = true;
    error = mark_new_file(output, true);
    BY_HANDLE_FILE_INFORMATION made{};
    if (error == 0 && GetFileInformationByHandle(output->temp, &made) == 0) {
        error = last_error();
    }
    if (error == 0) {
        error = stream_for(output->temp, stream);
    }
    if (error == 0) {
        *identity = identity_of(made);
        output->temp_file = file_number(made);
    }
    return error;
}

// Each part tried through the two handles; its own result says how it went.
int carry_identity(platform_output *output, identity_carry *carry)
{
    *carry = identity_carry{};
    if (!output->earlier_file || output->output == INVALID_HANDLE_VALUE || output->temp == INVALID_HANDLE_VALUE) {
        return 0;
    }
    carry->owner = copy_security(output->output, output->temp, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION);
    carry->access_list = copy_security(output->output, output->temp, DACL_SECURITY_INFORMATION);
    carry->attributes = copy_attributes(output);
    return 0;
}

// The new file, at the output's name since, is opened by its number on the
// volume: no file of that number is left once a later save replaced it (or
// it is marked to go with its last handle).
int count_new_file_names(platform_output *output, std::uint64_t *names)
{
    FILE_ID_DESCRIPTOR id{};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = static_cast<LONGLONG>(output->temp_file);
    HANDLE file = OpenFileById(output->folder, &id, FILE_READ_ATTRIBUTES, share_all, nullptr, 0);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        bool gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_PARAMETER;
        *names = 0;
        return gone ? 0 : errno_for(error);
    }
    FILE_STANDARD_INFO standard{};
    int error = result_of(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard));
    CloseHandle(file);
    if (error == 0) {
        *names = standard.DeletePending != 0 ? 0 : standard.NumberOfLinks;
    }
    return error;
}

int sync_new_file(platform_output *output)
{
    return result_of(FlushFileBuffers(output->temp));
}

int link_new_file(platform_output *output)
{
    return rename_new_file(output, rename_kind::add);
}

// With POSIX semantics, over a file others hold open if they let it be
// deleted (EOPNOTSUPP where the system has none: an older system, FAT,
// Wine); once the policy has let the output go, an ordinary rename. A
// rename that a file open at the name is in the way of is EBUSY. The new
// file takes the earlier one's attributes again first, since writing it set
// its archive attribute.
int move_new_file(platform_output *output)
{
    int error = output->earlier_file ? copy_attributes_and_creation_time(*output, output->temp) : 0;
    if (error != 0) {
        return error;
    }
    return rename_new_file(output, output->let_go ? rename_kind::replace : rename_kind::posix);
}

// Asked through the held handle: another program that holds the output
// without letting it be deleted keeps it from being replaced.
int let_go_of_output(platform_output *output)
{
    if (output->output != INVALID_HANDLE_VALUE && reopen_allowed(output->output, DELETE, 0) != 0) {
        return EBUSY;
    }
    unlock_output(output);
    close_handle(&output->output);
    output->let_go = true;
    return 0;
}

// In the folder the system keeps for such files, deleted with its last
// handle.
int start_text_buffer(platform_output *output, std::FILE **stream)
{
    char folder[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) {
        return length == 0 ? last_error() : ENAMETOOLONG;
    }
    for (unsigned attempt = 0; output->buffer == INVALID_HANDLE_VALUE; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "~quenvar-%lx-text-%u.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      attempt);
        output->buffer = CreateFileA((std::string(folder) + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        int error = output->buffer == INVALID_HANDLE_VALUE ? last_error() : 0;
        if (error != 0 && (error != EEXIST || attempt >= 100)) {
            return error;
        }
    }
    return stream_for(output->buffer, stream);
}

// The scratch file is no memory of the program's: the policy reads it.
int take_text_buffer(platform_output *, char **bytes, std::size_t *size)
{
    *bytes = nullptr;
    *size = 0;
    return EOPNOTSUPP;
}

// Through the new file's handle where there is one (a refused move), the
// scratch file's otherwise.
int read_new_text(platform_output *output, std::uint64_t offset, char *bytes, std::size_t size, std::size_t *got)
{
    HANDLE text = output->temp != INVALID_HANDLE_VALUE ? output->temp : output->buffer;
    DWORD read_bytes = 0;
    int error = seek(text, offset);
    if (error == 0 &&
        ReadFile(text, bytes, static_cast<DWORD>(std::min<std::size_t>(size, 1U << 24)), &read_bytes, nullptr) == 0) {
        error = last_error();
    }
    *got = read_bytes;
    return error;
}

// Held without sharing its deletion, so that its name names it until it is
// let go.
int create_output(platform_output *output, file_identity *identity)
{
    int error =
        open_relative(output->folder, output->name.c_str(), static_cast<DWORD>(output->name.size() * sizeof(WCHAR)),
                      GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                      &output->output);
    if (error != 0) {
        output->output = INVALID_HANDLE_VALUE;
        return error;
    }
    if (GetFileInformationByHandle(output->output, &output->identity) == 0) {
        return last_error();
    }
    *identity = identity_of(output->identity);
    return 0;
}

// Nothing removes a created output by itself on Windows.
void keep_created_output(platform_output *) {}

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

int unlock_output(platform_output *output)
{
    if (!output->locked) {
        return 0;
    }
    OVERLAPPED whole{};
    output->locked = false;
    return result_of(UnlockFileEx(output->output, 0, MAXDWORD, MAXDWORD, &whole));
}

// The drive's free space for this user; a reservation is trusted only on
// the file systems named above, for a file that keeps its blocks.
int measure_room(platform_output *output, room_facts *room)
{
    *room = room_facts{};
    std::string folder = folder_of(*output);
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExA(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr) == 0) {
        return last_error();
    }
    room->free_bytes = available.QuadPart;
    room->reservation_holds = overwrite_stays_in_place(*output);
    return 0;
}

// Blocks: the file's allocation raised to `length` (its length unchanged),
// where the file system can. Grow: the file grown by its new part, written
// as zeros, so that the drive has given every byte the new text needs before
// the earlier text changes; without room it goes back to its length.
int reserve_output(platform_output *output, reserve_kind kind, std::uint64_t length)
{
    std::uint64_t earlier = 0;
    int error = file_size(output->output, &earlier);
    if (error != 0 || earlier >= length) {
        return error;
    }
    if (kind == reserve_kind::blocks) {
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
        if (SetFileInformationByHandle(output->output, FileAllocationInfo, &allocation, sizeof allocation) == 0) {
            DWORD refused = GetLastError();
            return refused == ERROR_INVALID_PARAMETER ? EOPNOTSUPP : errno_for(refused);
        }
        return 0;
    }
    error = write_zeros(output->output, earlier, length);
    if (error != 0) {
        int shrunk = cut_at(output->output, earlier);
        return shrunk != 0 ? shrunk : error;
    }
    return 0;
}

int write_output_at(platform_output *output, std::uint64_t offset, const char *bytes, std::size_t size,
                    std::size_t *written)
{
    DWORD put = 0;
    int error = GetFileType(output->output) == FILE_TYPE_DISK ? seek(output->output, offset) : 0;
    if (error == 0) {
        error = write_all(output->output, bytes, static_cast<DWORD>(size), &put);
    }
    *written = put;
    return error;
}

int cut_output(platform_output *output, std::uint64_t length)
{
    return cut_at(output->output, length);
}

// Through the new file's own handle, never by its name: marked for deletion
// (if it is not yet) and closed. The scratch file goes with its handle.
int drop_new_text(platform_output *output)
{
    int error = 0;
    if (output->temp != INVALID_HANDLE_VALUE) {
        if (output->temp_named_beside) {
            error = mark_new_file(output, true);
        }
        close_handle(&output->temp);
        output->temp_named_beside = false;
        output->delete_pending = false;
    }
    close_handle(&output->buffer);
    return error;
}

// Through its own handle, which nobody else could have let be renamed.
int remove_created_output(platform_output *output)
{
    if (output->output == INVALID_HANDLE_VALUE) {
        return 0;
    }
    unlock_output(output);
    int error = set_delete_pending(output->output, true);
    if (error == 0) {
        close_handle(&output->output);
    }
    return error;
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
// room left (the new file's, or the scratch file's) says so itself.
int stream_failure(platform_output *output)
{
    bool scratch = output->temp == INVALID_HANDLE_VALUE;
    std::string folder = folder_of(*output);
    if (scratch) {
        char temporary[MAX_PATH + 1];
        DWORD length = GetTempPathA(sizeof temporary, temporary);
        folder.assign(temporary, length < sizeof temporary ? length : 0);
    }
    ULARGE_INTEGER available{};
    if ((!scratch || !folder.empty()) &&
        GetDiskFreeSpaceExA(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr) != 0 &&
        available.QuadPart == 0) {
        return ENOSPC;
    }
    return errno != 0 ? errno : EIO;
}
