// Output files on Windows keep the same promise as on Linux: whole or not at
// all through a new file beside the output; written in place where a rename
// would change what the user's file is or is refused, only once the whole
// new text is there and the drive has room for it, so that a failure keeps
// the earlier text; never a stray file, not even when the process is killed.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/output_file.h"
#include "support/test_support.h"

namespace {

const std::string earlier_text = "an earlier output\n";

// Saves `bytes` at `path`; -1 with errno on failure.
int save(const std::string &path, const std::string &bytes)
{
    output_file out;
    if (open_output_file(path.c_str(), &out) != 0) {
        return -1;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), out.file);
    return finish_output_file(&out);
}

// The names in a folder, read in the ANSI code page as the program names them.
std::set<std::string> folder_entries(const std::string &dir)
{
    std::set<std::string> names;
    WIN32_FIND_DATAA entry{};
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        std::string name = entry.cFileName;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    } while (FindNextFileA(search, &entry) != 0);
    FindClose(search);
    return names;
}

// ---- What lies at the output, and what a save makes of it -----------------

struct save_case {
    const char *name;
    // Puts what lies at `path` before the save; returns what is to be undone
    // before the folder can go (a handle to close, an attribute to take off).
    std::function<std::function<void()>(const std::string &path)> arrange;
    int status;             // what the save returns
    int error;              // errno after a failed save
    bool rewritten;         // the output holds the new text afterwards; else the earlier one
    const char *other_name; // a second entry the arrangement made, or nullptr
};

void PrintTo(const save_case &c, std::ostream *out)
{
    *out << c.name;
}

std::function<void()> nothing_to_undo()
{
    return [] {};
}

// A reader's view of the whole file, as viewers map what they show; undone
// by unmapping it.
std::function<void()> map_for_reading(const std::string &path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void *view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    return [file, mapping, view] {
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        CloseHandle(file);
    };
}

const save_case save_cases[] = {
    {"new_file", [](const std::string &) { return nothing_to_undo(); }, 0, 0, true, nullptr},
    {"earlier_file_replaced",
     [](const std::string &path) {
         write_file_bytes(path, earlier_text);
         return nothing_to_undo();
     },
     0, 0, true, nullptr},
    // Both names see the new text, as with fopen(path, "wb").
    {"hard_link_written_in_place",
     [](const std::string &path) {
         write_file_bytes(path, earlier_text);
         CreateHardLinkA((path + ".other").c_str(), path.c_str(), nullptr);
         return nothing_to_undo();
     },
     0, 0, true, "out.dsm.other"},
    // Another program reads the file and lets others write it, but not
    // delete it: no rename can replace it, fopen(path, "wb") writes it.
    {"held_open_without_delete_share_written_in_place",
     [](const std::string &path) {
         write_file_bytes(path, earlier_text);
         HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         return std::function<void()>([reader] { CloseHandle(reader); });
     },
     0, 0, true, nullptr},
    // Held open without sharing writes: refused, as fopen refuses it.
    {"held_open_without_write_share_refused",
     [](const std::string &path) {
         write_file_bytes(path, earlier_text);
         HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
         return std::function<void()>([reader] { CloseHandle(reader); });
     },
     -1, EACCES, false, nullptr},
    {"read_only_file_refused",
     [](const std::string &path) {
         write_file_bytes(path, earlier_text);
         SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
         return std::function<void()>([path] { SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL); });
     },
     -1, EACCES, false, nullptr},
    {"folder_in_the_way_refused",
     [](const std::string &path) {
         CreateDirectoryA(path.c_str(), nullptr);
         return nothing_to_undo();
     },
     -1, EACCES, false, nullptr},
    // A link at the name is written through: replacing it would put a
    // plain file in the link's place and leave its target as it was.
    {"symbolic_link_written_in_place",
     [](const std::string &path) {
         write_file_bytes(path + ".target", earlier_text);
         CreateSymbolicLinkA(path.c_str(), (path + ".target").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
         return nothing_to_undo();
     },
     0, 0, true, "out.dsm.target"},
    // A viewer maps the file with two names: the cut to the shorter new text
    // is refused, before a byte changes, so both names keep the earlier text.
    {"mapped_by_a_reader_shorter_text_keeps_the_earlier_text",
     [](const std::string &path) {
         write_file_bytes(path, earlier_text);
         CreateHardLinkA((path + ".other").c_str(), path.c_str(), nullptr);
         return map_for_reading(path);
     },
     -1, EBUSY, false, "out.dsm.other"},
};

class saving : public ::testing::TestWithParam<save_case> {};

TEST_P(saving, writes_what_fopen_would_whole_or_not_at_all)
{
    const save_case &c = GetParam();
    scratch_folder scratch;
    std::string path = scratch.path() + "\\out.dsm";
    std::function<void()> undo = c.arrange(path);
    bool folder_in_the_way = GetFileAttributesA(path.c_str()) == FILE_ATTRIBUTE_DIRECTORY;
    if (c.other_name != nullptr &&
        GetFileAttributesA((scratch.path() + "\\" + c.other_name).c_str()) == INVALID_FILE_ATTRIBUTES) {
        undo();
        GTEST_SKIP() << "this file system keeps no such second name (no hard or symbolic links)";
    }
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES && c.other_name != nullptr) {
        undo();
        GTEST_SKIP() << "this system makes no such link";
    }
    errno = 0;
    int status = save(path, "the new text\n");
    int error = errno;
    undo();
    EXPECT_EQ(status, c.status);
    if (c.status != 0) {
        EXPECT_EQ(error, c.error);
    }
    if (!folder_in_the_way) {
        EXPECT_EQ(read_file_bytes(path), c.rewritten ? "the new text\n" : earlier_text);
    }
    std::set<std::string> expected{"out.dsm"};
    if (c.other_name != nullptr) {
        expected.insert(c.other_name);
        EXPECT_EQ(read_file_bytes(scratch.path() + "\\" + c.other_name), read_file_bytes(path));
    }
    EXPECT_EQ(folder_entries(scratch.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(cases, saving, ::testing::ValuesIn(save_cases),
                         [](const ::testing::TestParamInfo<save_case> &param) {
                             return std::string(param.param.name);
                         });

TEST(windows_output_file, missing_folder_is_no_such_file)
{
    scratch_folder scratch;
    errno = 0;
    EXPECT_EQ(save(scratch.path() + "\\missing\\x.png", "x"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(folder_entries(scratch.path()).empty());
}

// The run's folder is held from its start: the input is read through it, as
// text where asked (CR LF and Ctrl+Z as fopen reads them), and the output
// saved in it, even after someone renames it away and puts another folder
// at its path.
TEST(windows_output_file, run_folder_holds_input_and_output_where_the_run_began)
{
    scratch_folder scratch;
    std::string work = scratch.path() + "\\work";
    std::string moved = scratch.path() + "\\moved";
    ASSERT_NE(CreateDirectoryA(work.c_str(), nullptr), 0);
    write_file_bytes(work + "\\tex.csv", "1,2\r\n3,4\r\n\x1a"
                                         "after the end");
    {
        run_folder folder((work + "\\tex.csv").c_str());
        std::FILE *input = open_input_file((work + "\\tex.csv").c_str(), "r");
        ASSERT_NE(input, nullptr);
        char text[64] = {};
        std::size_t got = std::fread(text, 1, sizeof text - 1, input);
        std::fclose(input);
        EXPECT_EQ(std::string(text, got), "1,2\n3,4\n");
        if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr) {
            GTEST_SKIP() << "Wine finds an open file by the path it was opened by, so it follows no renamed folder";
        }
        ASSERT_NE(MoveFileA(work.c_str(), moved.c_str()), 0);
        ASSERT_NE(CreateDirectoryA(work.c_str(), nullptr), 0);
        EXPECT_EQ(save(work + "\\tex.png", "the new text\n"), 0);
    }
    EXPECT_EQ(read_file_bytes(moved + "\\tex.png"), "the new text\n");
    EXPECT_EQ(folder_entries(moved), (std::set<std::string>{"tex.csv", "tex.png"}));
    EXPECT_TRUE(folder_entries(work).empty());
}

// Another program opens the output, without letting it be deleted, while
// the save is under way: the rename is refused, the output written in place.
TEST(windows_output_file, output_opened_part_way_is_written_in_place)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex.png";
    write_file_bytes(path, earlier_text);
    output_file out;
    ASSERT_EQ(open_output_file(path.c_str(), &out), 0);
    std::fputs("the new text\n", out.file);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(finish_output_file(&out), 0);
    CloseHandle(reader);
    EXPECT_EQ(read_file_bytes(path), "the new text\n");
    EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"tex.png"}));
}

TEST(windows_output_file, hidden_file_stays_hidden)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex.png";
    write_file_bytes(path, earlier_text);
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
    if ((GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) {
        GTEST_SKIP() << "no hidden attribute on this file system";
    }
    EXPECT_EQ(save(path, "new"), 0);
    EXPECT_EQ(read_file_bytes(path), "new");
    EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0U);
}

// ---- What the replacement carries of the earlier file -------------------

// One trait of a file: given to the earlier file, read back from the output.
struct identity_case {
    const char *name;
    bool (*give)(const std::string &path);        // false where the file system does not keep it
    std::string (*read)(const std::string &path); // the trait as the file shows it now
};

void PrintTo(const identity_case &c, std::ostream *out)
{
    *out << c.name;
}

std::uint64_t file_number(const std::string &path)
{
    HANDLE file =
        CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

bool add_attribute(const std::string &path, DWORD attribute)
{
    SetFileAttributesA(path.c_str(), GetFileAttributesA(path.c_str()) | attribute);
    return (GetFileAttributesA(path.c_str()) & attribute) != 0;
}

std::string attribute_bits(const std::string &path, DWORD which)
{
    return std::to_string(GetFileAttributesA(path.c_str()) & which);
}

// The access list as the file system keeps it (Wine keeps what its files'
// modes can say).
std::string access_list_text(const std::string &path)
{
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &security) != ERROR_SUCCESS) {
        return "unreadable";
    }
    LPSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorA(security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    std::string result = text != nullptr ? text : "unreadable";
    LocalFree(text);
    LocalFree(security);
    return result;
}

// Everyone may write the file, and the access list is protected from the
// folder's inheritance: unlike a new file's.
bool give_access_list(const std::string &path)
{
    std::string before = access_list_text(path);
    PSECURITY_DESCRIPTOR security = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;WD)", SDDL_REVISION_1,
                                                             &security, nullptr) == 0) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL access_list = nullptr;
    GetSecurityDescriptorDacl(security, &present, &access_list, &defaulted);
    DWORD error = SetNamedSecurityInfoA(const_cast<char *>(path.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, access_list, nullptr);
    LocalFree(security);
    return error == ERROR_SUCCESS && access_list_text(path) != before;
}

std::string creation_time(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    return std::to_string(data.ftCreationTime.dwHighDateTime) + ":" + std::to_string(data.ftCreationTime.dwLowDateTime);
}

bool give_creation_time(const std::string &path)
{
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    FILETIME long_ago{0x01c0a000, 0x01c0a000}; // in the year 2001
    SetFileTime(file, &long_ago, nullptr, nullptr);
    CloseHandle(file);
    return creation_time(path) ==
           std::to_string(long_ago.dwHighDateTime) + ":" + std::to_string(long_ago.dwLowDateTime);
}

// The file's named streams and what they hold, where its file system has
// named streams at all.
std::string named_streams(const std::string &path)
{
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    std::vector<unsigned char> list(16 * 1024);
    bool listed = GetFileInformationByHandleEx(file, FileStreamInfo, list.data(), static_cast<DWORD>(list.size())) != 0;
    CloseHandle(file);
    std::string streams;
    for (std::size_t at = 0; listed;) {
        const auto *stream = reinterpret_cast<const FILE_STREAM_INFO *>(list.data() + at);
        std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
        if (name != L"::$DATA") {
            std::wstring whole = std::wstring(path.begin(), path.end()) + name;
            HANDLE part = CreateFileW(whole.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            char bytes[256];
            DWORD got = 0;
            ReadFile(part, bytes, sizeof bytes, &got, nullptr);
            CloseHandle(part);
            streams += std::string(name.begin(), name.end()) + "=" + std::string(bytes, got) + ";";
        }
        if (stream->NextEntryOffset == 0) {
            break;
        }
        at += stream->NextEntryOffset;
    }
    return streams;
}

bool give_named_stream(const std::string &path)
{
    HANDLE part =
        CreateFileA((path + ":Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    WriteFile(part, "[ZoneTransfer]", 14, &put, nullptr);
    CloseHandle(part);
    return !named_streams(path).empty();
}

const identity_case identity_cases[] = {
    {"hidden", [](const std::string &path) { return add_attribute(path, FILE_ATTRIBUTE_HIDDEN); },
     [](const std::string &path) { return attribute_bits(path, FILE_ATTRIBUTE_HIDDEN); }},
    {"system", [](const std::string &path) { return add_attribute(path, FILE_ATTRIBUTE_SYSTEM); },
     [](const std::string &path) { return attribute_bits(path, FILE_ATTRIBUTE_SYSTEM); }},
    {"not_content_indexed",
     [](const std::string &path) { return add_attribute(path, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED); },
     [](const std::string &path) { return attribute_bits(path, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED); }},
    {"access_list", give_access_list, access_list_text},
    {"creation_time", give_creation_time, creation_time},
    {"named_stream", give_named_stream, named_streams},
};

class identity_kept : public ::testing::TestWithParam<identity_case> {};

// The earlier file is replaced by a new one (another file number), which
// shows the trait as the earlier file did. A trait the file system does not
// keep (Wine keeps no creation time, no named streams and not every
// attribute) is skipped.
TEST_P(identity_kept, by_the_file_that_replaces_the_earlier_one)
{
    const identity_case &c = GetParam();
    scratch_folder scratch;
    std::string path = scratch.path() + "\\out.dsm";
    write_file_bytes(path, earlier_text);
    if (!c.give(path)) {
        GTEST_SKIP() << "this file system keeps no such trait";
    }
    std::string given = c.read(path);
    std::uint64_t earlier = file_number(path);
    EXPECT_EQ(save(path, "the new text\n"), 0);
    EXPECT_EQ(read_file_bytes(path), "the new text\n");
    EXPECT_EQ(c.read(path), given);
    EXPECT_NE(file_number(path), earlier) << "written in place, not replaced";
    EXPECT_EQ(folder_entries(scratch.path()).count("out.dsm"), 1U);
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(traits, identity_kept, ::testing::ValuesIn(identity_cases),
                         [](const ::testing::TestParamInfo<identity_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- What the system's answers decide ---------------------------------------

// The slot of this program's import table through which it calls
// `function` of `dll`, or nullptr. The output files' code is linked into
// the test program, so swapping the slot stands another function in for
// the system's, the way a preloaded library does on Linux.
void **import_slot(const char *dll, const char *function)
{
    auto *base = reinterpret_cast<unsigned char *>(GetModuleHandleA(nullptr));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *headers = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (const auto *library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        if (lstrcmpiA(reinterpret_cast<const char *>(base + library->Name), dll) != 0) {
            continue;
        }
        const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + library->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto *by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(by_name->Name), function) == 0) {
                return reinterpret_cast<void **>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// `stand_in` takes the place of `function` while this lives.
class import_swap {
public:
    import_swap(const char *dll, const char *function, void *stand_in) : slot(import_slot(dll, function))
    {
        if (slot != nullptr) {
            original = *slot;
            put(stand_in);
        }
    }
    ~import_swap()
    {
        if (slot != nullptr) {
            put(original);
        }
    }
    import_swap(const import_swap &) = delete;
    import_swap &operator=(const import_swap &) = delete;
    bool swapped() const { return slot != nullptr; }
    void *earlier() const { return original; }

private:
    void put(void *function)
    {
        DWORD protection = 0;
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
        *slot = function;
        VirtualProtect(slot, sizeof *slot, protection, &protection);
    }
    void **slot = nullptr;
    void *original = nullptr;
};

// What the stand-in for SetSecurityInfo answers, for which parts.
SECURITY_INFORMATION refused_parts = 0;
DWORD security_refusal = ERROR_SUCCESS;
void *system_set_security_info = nullptr;

DWORD WINAPI set_security_info_refusing(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner,
                                        PSID group, PACL access_list, PACL audit_list)
{
    if ((what & refused_parts) != 0) {
        return security_refusal;
    }
    using set_security_info_function =
        DWORD(WINAPI *)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);
    return reinterpret_cast<set_security_info_function>(system_set_security_info)(handle, type, what, owner, group,
                                                                                  access_list, audit_list);
}

// One answer of the system to the carry of the earlier file's security.
struct carry_case {
    const char *name;
    SECURITY_INFORMATION refused; // the parts refused
    DWORD refusal;                // with this error
    bool in_place;                // the earlier file kept and written in place; else replaced
};

void PrintTo(const carry_case &c, std::ostream *out)
{
    *out << c.name;
}

const carry_case carry_cases[] = {
    // Without the privilege to restore files, a new file takes no owner but
    // this user's: the earlier file is kept, with its owner.
    {"owner_refused_written_in_place", OWNER_SECURITY_INFORMATION, ERROR_INVALID_OWNER, true},
    {"access_list_refused_written_in_place", DACL_SECURITY_INFORMATION, ERROR_ACCESS_DENIED, true},
    // A file system that keeps no security at all has none to lose.
    {"security_kept_nowhere_replaced", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, ERROR_NOT_SUPPORTED,
     false},
};

class identity_attempt : public ::testing::TestWithParam<carry_case> {};

// The attempt's own answer decides, not a guess from this user's token.
TEST_P(identity_attempt, decides_between_replacing_and_writing_in_place)
{
    const carry_case &c = GetParam();
    scratch_folder scratch;
    std::string path = scratch.path() + "\\out.dsm";
    write_file_bytes(path, earlier_text);
    std::uint64_t earlier = file_number(path);
    refused_parts = c.refused;
    security_refusal = c.refusal;
    import_swap swap("advapi32.dll", "SetSecurityInfo", reinterpret_cast<void *>(set_security_info_refusing));
    ASSERT_TRUE(swap.swapped()) << "the program imports no SetSecurityInfo";
    system_set_security_info = swap.earlier();
    EXPECT_EQ(save(path, "the new text\n"), 0);
    EXPECT_EQ(read_file_bytes(path), "the new text\n");
    if (c.in_place) {
        EXPECT_EQ(file_number(path), earlier) << "replaced, its identity lost";
    } else {
        EXPECT_NE(file_number(path), earlier) << "written in place, not replaced";
    }
    EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"out.dsm"}));
}

INSTANTIATE_TEST_SUITE_P(answers, identity_attempt, ::testing::ValuesIn(carry_cases),
                         [](const ::testing::TestParamInfo<carry_case> &param) {
                             return std::string(param.param.name);
                         });

// SetEndOfFile refuses its `failing_call`-th call (1 the first).
int end_of_file_calls = 0;
int failing_end_of_file_call = 0;
void *system_set_end_of_file = nullptr;

BOOL WINAPI set_end_of_file_failing(HANDLE file)
{
    if (++end_of_file_calls == failing_end_of_file_call) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return reinterpret_cast<BOOL(WINAPI *)(HANDLE)>(system_set_end_of_file)(file);
}

// A file with two names, written in place with a shorter text, meets a cut
// that fails: the first, before a byte changes, keeps the earlier text; the
// one after the last byte leaves the whole new text or nothing, and says
// which. Never the new text followed by the earlier one's tail.
TEST(windows_output_file, failed_cut_never_tears_the_file)
{
    for (int failing : {1, 2, 3}) {
        SCOPED_TRACE("cut " + std::to_string(failing) + " fails");
        scratch_folder scratch;
        std::string path = scratch.path() + "\\tex_.dsm";
        std::string other = scratch.path() + "\\other.dsm";
        std::string earlier(3000, 'e');
        write_file_bytes(path, earlier);
        if (CreateHardLinkA(other.c_str(), path.c_str(), nullptr) == 0) {
            GTEST_SKIP() << "no hard links on this file system";
        }
        std::string text(1000, 'n');
        end_of_file_calls = 0;
        failing_end_of_file_call = failing;
        import_swap swap("kernel32.dll", "SetEndOfFile", reinterpret_cast<void *>(set_end_of_file_failing));
        ASSERT_TRUE(swap.swapped()) << "the program imports no SetEndOfFile";
        system_set_end_of_file = swap.earlier();
        ::testing::internal::CaptureStderr();
        int status = save(path, text);
        std::string said = ::testing::internal::GetCapturedStderr();
        std::string left = read_file_bytes(path);
        EXPECT_TRUE(left == text || left == earlier || left.empty()) << left.size() << " bytes: torn";
        EXPECT_EQ(read_file_bytes(other), left);
        if (status != 0) {
            EXPECT_NE(said, "") << "a failed cut that changed the file went unsaid";
        }
        if (failing == 1) {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(left, earlier);
        }
        EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"tex_.dsm", "other.dsm"}));
    }
}

// The output held since the start is renamed away and another file put at
// its name, which a third program holds without letting it be deleted: the
// save fails and neither file changes. Writing in place through the held
// handle would put the new text under the other name, and opening the name
// again would write over the other program's file.
TEST(windows_output_file, output_swapped_part_way_fails_and_changes_nothing)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex.png";
    std::string moved = scratch.path() + "\\moved.png";
    write_file_bytes(path, earlier_text);
    output_file out;
    ASSERT_EQ(open_output_file(path.c_str(), &out), 0);
    std::fputs("the new text\n", out.file);
    ASSERT_NE(MoveFileA(path.c_str(), moved.c_str()), 0);
    write_file_bytes(path, "another program's file\n");
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(finish_output_file(&out), -1);
    EXPECT_EQ(errno, EACCES);
    CloseHandle(reader);
    EXPECT_EQ(read_file_bytes(path), "another program's file\n");
    EXPECT_EQ(read_file_bytes(moved), earlier_text);
    EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"tex.png", "moved.png"}));
}

// ---- Failures part way -----------------------------------------------------

// Writes some bytes to the file, then makes the stream's next write fail by
// closing the descriptor under it.
output_file started_and_broken(const std::string &path)
{
    output_file out;
    EXPECT_EQ(open_output_file(path.c_str(), &out), 0);
    if (out.file != nullptr) {
        std::fputs("half of ", out.file);
        std::fflush(out.file);
        std::fputs("the new text", out.file);
        _close(_fileno(out.file));
    }
    return out;
}

TEST(windows_output_file, failed_or_abandoned_save_keeps_the_earlier_file)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex.png";
    write_file_bytes(path, earlier_text);
    output_file failed = started_and_broken(path);
    EXPECT_EQ(finish_output_file(&failed), -1);
    EXPECT_EQ(read_file_bytes(path), earlier_text);

    output_file abandoned;
    ASSERT_EQ(open_output_file(path.c_str(), &abandoned), 0);
    std::fputs("half", abandoned.file);
    abandon_output_file(&abandoned);
    EXPECT_EQ(read_file_bytes(path), earlier_text);
    EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"tex.png"}));
}

// Written in place, a save that fails or is given up before its text is
// whole keeps the earlier text on every name of the file.
TEST(windows_output_file, failed_or_abandoned_write_in_place_keeps_the_earlier_text)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex.png";
    std::string other = scratch.path() + "\\other.png";
    for (bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "failed");
        write_file_bytes(path, earlier_text);
        DeleteFileA(other.c_str());
        if (CreateHardLinkA(other.c_str(), path.c_str(), nullptr) == 0) {
            GTEST_SKIP() << "no hard links on this file system";
        }
        output_file out = started_and_broken(path);
        if (abandon) {
            abandon_output_file(&out);
        } else {
            EXPECT_EQ(finish_output_file(&out), -1);
        }
        EXPECT_EQ(read_file_bytes(path), earlier_text);
        EXPECT_EQ(read_file_bytes(other), earlier_text);
        EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"tex.png", "other.png"}));
    }
}

// Two saves at once to a file with two names, each written in place: the
// second waits for the first's lock, and the file ends as one whole version.
TEST(windows_output_file, saves_in_place_at_once_leave_one_whole_version)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex.png";
    std::string other = scratch.path() + "\\other.png";
    write_file_bytes(path, earlier_text);
    if (CreateHardLinkA(other.c_str(), path.c_str(), nullptr) == 0) {
        GTEST_SKIP() << "no hard links on this file system";
    }
    std::string longer(300 * 1024, 'a');
    std::string shorter(100 * 1024, 'b');
    output_file first;
    output_file second;
    ASSERT_EQ(open_output_file(path.c_str(), &first), 0);
    ASSERT_EQ(open_output_file(other.c_str(), &second), 0);
    std::setvbuf(second.file, nullptr, _IOFBF, 1 << 16); // the module's own buffer serves one output at a time
    std::fwrite(longer.data(), 1, longer.size(), first.file);
    std::fwrite(shorter.data(), 1, shorter.size(), second.file);
    int second_status = -1;
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    ASSERT_NE(LockFileEx(reader, 0, 0, MAXDWORD, MAXDWORD, &whole), 0); // a reader holds the file a moment
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID argument) -> DWORD {
            auto *pair = static_cast<std::pair<output_file *, int *> *>(argument);
            *pair->second = finish_output_file(pair->first);
            return 0;
        },
        new std::pair<output_file *, int *>(&second, &second_status), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    Sleep(200);
    EXPECT_EQ(read_file_bytes(path), earlier_text) << "written while a reader held its lock";
    UnlockFileEx(reader, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(reader);
    EXPECT_EQ(finish_output_file(&first), 0);
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    EXPECT_EQ(second_status, 0);
    std::string last = read_file_bytes(path);
    EXPECT_TRUE(last == longer || last == shorter) << last.size() << " bytes";
    EXPECT_EQ(read_file_bytes(other), last);
}

// Two saves of one output that is not there yet, at once, as two steps of
// a parallel build may make it: both succeed, the later one's text whole at
// the name, nothing else left in the folder.
TEST(windows_output_file, two_saves_creating_one_output_both_succeed)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex.png";
    std::string first_text(50 * 1024, 'a');
    std::string second_text(30 * 1024, 'b');
    struct run {
        const std::string *path;
        const std::string *text;
        HANDLE go;
        int status;
        int error;
    };
    static char second_buffer[1 << 16]; // the module's own buffer serves one output at a time
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        run runs[2] = {{&path, &first_text, go, -1, 0}, {&path, &second_text, go, -1, 0}};
        HANDLE threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = CreateThread(
                nullptr, 0,
                [](LPVOID argument) -> DWORD {
                    auto *r = static_cast<run *>(argument);
                    WaitForSingleObject(r->go, INFINITE);
                    output_file out;
                    r->status = open_output_file(r->path->c_str(), &out);
                    if (r->status == 0) {
                        if (r->text->front() == 'b') {
                            std::setvbuf(out.file, second_buffer, _IOFBF, sizeof second_buffer);
                        }
                        std::fwrite(r->text->data(), 1, r->text->size(), out.file);
                        r->status = finish_output_file(&out);
                    }
                    r->error = errno;
                    return 0;
                },
                &runs[i], 0, nullptr);
            ASSERT_NE(threads[i], nullptr);
        }
        SetEvent(go);
        WaitForMultipleObjects(2, threads, TRUE, 30000);
        CloseHandle(threads[0]);
        CloseHandle(threads[1]);
        CloseHandle(go);
        EXPECT_EQ(runs[0].status, 0) << std::strerror(runs[0].error);
        EXPECT_EQ(runs[1].status, 0) << std::strerror(runs[1].error);
        std::string left = read_file_bytes(path);
        EXPECT_TRUE(left == first_text || left == second_text) << left.size() << " bytes";
        EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"tex.png"}));
        DeleteFileA(path.c_str());
        if (HasFailure()) {
            break;
        }
    }
}

// A reader holds a shared lock on a file written in place and never lets
// it go: the save says so after a second, gives up after ten with nothing
// changed on either name, and does not wait for ever.
TEST(windows_output_file, shared_lock_held_for_ever_is_waited_for_with_a_word_and_a_limit)
{
    scratch_folder scratch;
    std::string path = scratch.path() + "\\tex_.dsm";
    std::string other = scratch.path() + "\\other.dsm";
    write_file_bytes(path, earlier_text);
    if (CreateHardLinkA(other.c_str(), path.c_str(), nullptr) == 0) {
        GTEST_SKIP() << "no hard links on this file system";
    }
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    ASSERT_NE(LockFileEx(reader, 0, 0, MAXDWORD, MAXDWORD, &whole), 0);
    output_file out;
    ASSERT_EQ(open_output_file(path.c_str(), &out), 0);
    std::fputs("the new text\n", out.file);
    ::testing::internal::CaptureStderr();
    ULONGLONG started = GetTickCount64();
    errno = 0;
    int status = finish_output_file(&out);
    int error = errno;
    ULONGLONG waited = GetTickCount64() - started;
    std::string said = ::testing::internal::GetCapturedStderr();
    UnlockFileEx(reader, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(reader);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_GE(waited, 9500U);
    EXPECT_LT(waited, 60000U) << "the wait has no limit";
    EXPECT_EQ(said, "quenvar: " + path + ": waiting for another program that holds it locked\n");
    EXPECT_EQ(read_file_bytes(path), earlier_text);
    EXPECT_EQ(read_file_bytes(other), earlier_text);
    EXPECT_EQ(folder_entries(scratch.path()), (std::set<std::string>{"tex_.dsm", "other.dsm"}));
}

// In code page 932 the second byte of a double-byte character can be a
// backslash: the new file still goes into the output's own folder.
TEST(windows_output_file, folder_name_with_a_backslash_trail_byte)
{
    if (GetACP() != 932) {
        GTEST_SKIP() << "the ANSI code page is not 932";
    }
    scratch_folder scratch;
    std::string folder = scratch.path() + "\\\x95\x5c"; // "表"
    ASSERT_EQ(CreateDirectoryA(folder.c_str(), nullptr), TRUE);
    EXPECT_EQ(save(folder + "\\tex.png", "new"), 0);
    EXPECT_EQ(read_file_bytes(folder + "\\tex.png"), "new");
    EXPECT_EQ(folder_entries(folder), (std::set<std::string>{"tex.png"}));
}

// ---- A full disk -----------------------------------------------------------

// QUENVAR_FULL_DRIVE names a small empty drive ("F:") the test may fill; CI
// mounts a small memory file system there.
TEST(windows_output_file, full_disk_keeps_the_earlier_file)
{
    const char *drive = std::getenv("QUENVAR_FULL_DRIVE");
    if (drive == nullptr || drive[0] == '\0') {
        GTEST_SKIP() << "QUENVAR_FULL_DRIVE names no small drive to fill";
    }
    std::string folder = std::string(drive) + "\\quenvar-full";
    std::filesystem::remove_all(folder);
    ASSERT_EQ(CreateDirectoryA(folder.c_str(), nullptr), TRUE);
    std::string path = folder + "\\tex_.dsm";
    std::string linked = folder + "\\linked_.dsm";
    write_file_bytes(path, earlier_text);
    write_file_bytes(linked, earlier_text);
    ASSERT_NE(CreateHardLinkA((folder + "\\other.dsm").c_str(), linked.c_str(), nullptr), 0);
    // Fill the drive to its last byte.
    std::FILE *filler = std::fopen((folder + "\\filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
    std::string big(256 * 1024, 'n');

    errno = 0;
    EXPECT_EQ(save(path, big), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read_file_bytes(path), earlier_text);

    errno = 0;
    EXPECT_EQ(save(linked, big), -1); // written in place, once there is room for it
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read_file_bytes(linked), earlier_text);
    EXPECT_EQ(read_file_bytes(folder + "\\other.dsm"), earlier_text);

    EXPECT_EQ(folder_entries(folder), (std::set<std::string>{"tex_.dsm", "linked_.dsm", "other.dsm", "filler"}));
    std::filesystem::remove_all(folder);
}

// ---- Ctrl+C during a wait ----------------------------------------------------

// Run by scripts/windows/wine_checks.py as a process of its own, on a file
// written in place that another program holds locked: the save waits for
// the lock, and Ctrl+C must end it at once, the earlier text whole.
TEST(interrupted_save, child_waits_for_a_lock)
{
    const char *path = std::getenv("QUENVAR_WAIT_SAVE");
    if (path == nullptr) {
        GTEST_SKIP() << "run by wine_checks.py";
    }
    output_file out;
    ASSERT_EQ(open_output_file(path, &out), 0);
    std::fputs("the new text\n", out.file);
    finish_output_file(&out);
}

// ---- A process killed part way ---------------------------------------------

// Run by the test below as a process of its own: starts a save at the path
// QUENVAR_HOLD_SAVE names, writes part of it and waits to be killed.
TEST(killed_save, child_holds_a_save)
{
    const char *path = std::getenv("QUENVAR_HOLD_SAVE");
    if (path == nullptr) {
        GTEST_SKIP() << "run by killed_save.leaves_no_temporary_file";
    }
    output_file out;
    ASSERT_EQ(open_output_file(path, &out), 0);
    std::string part(200 * 1024, 'p');
    std::fwrite(part.data(), 1, part.size(), out.file);
    std::fflush(out.file);
    Sleep(60000);
    abandon_output_file(&out);
}

// A forced end (taskkill /f, TerminateProcess) during a save leaves the
// earlier file and nothing else: the system removes the new file beside the
// output (a replacement) and the scratch file of the system's temporary
// folder (text written in place, here for a hard-linked output).
TEST(killed_save, leaves_no_temporary_file)
{
    if (std::getenv("QUENVAR_HOLD_SAVE") != nullptr) {
        GTEST_SKIP() << "in the child";
    }
    for (bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "written in place" : "replaced");
        scratch_folder scratch;
        std::string path = scratch.path() + "\\tex_.dsm";
        write_file_bytes(path, earlier_text);
        std::set<std::string> names{"tex_.dsm"};
        if (hard_linked) {
            ASSERT_NE(CreateHardLinkA((path + ".other").c_str(), path.c_str(), nullptr), 0);
            names.insert("tex_.dsm.other");
        }
        char program[MAX_PATH];
        ASSERT_NE(GetModuleFileNameA(nullptr, program, sizeof program), 0U);
        std::string command = std::string("\"") + program + "\" --gtest_filter=killed_save.child_holds_a_save";
        ASSERT_NE(SetEnvironmentVariableA("QUENVAR_HOLD_SAVE", path.c_str()), 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        BOOL started =
            CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
        SetEnvironmentVariableA("QUENVAR_HOLD_SAVE", nullptr);
        ASSERT_NE(started, 0);
        // Wait for what the child wrote: in the new file beside the output,
        // or in the scratch file.
        char temporary_folder[MAX_PATH + 1];
        ASSERT_NE(GetTempPathA(sizeof temporary_folder, temporary_folder), 0U);
        char text_name[64];
        std::snprintf(text_name, sizeof text_name, "~quenvar-%lx-text-0.tmp",
                      static_cast<unsigned long>(child.dwProcessId));
        std::string text_path = std::string(temporary_folder) + text_name;
        bool writing = false;
        for (int i = 0; i < 300 && !writing; ++i) {
            std::error_code error;
            if (hard_linked) {
                auto size = std::filesystem::file_size(text_path, error);
                writing = !error && size >= 200 * 1024;
            }
            for (const auto &name : folder_entries(scratch.path())) {
                auto size = std::filesystem::file_size(scratch.path() + "\\" + name, error);
                writing = writing || (names.count(name) == 0 && !error && size >= 200 * 1024);
            }
            Sleep(writing ? 0 : 100);
        }
        EXPECT_TRUE(writing);
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, 30000);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        Sleep(500); // the system closes the dead process's handles
        EXPECT_EQ(folder_entries(scratch.path()), names);
        EXPECT_EQ(GetFileAttributesA(text_path.c_str()), INVALID_FILE_ATTRIBUTES) << "the scratch file is left";
        EXPECT_EQ(read_file_bytes(path), earlier_text);
        if (hard_linked) {
            EXPECT_EQ(read_file_bytes(path + ".other"), earlier_text);
        }
    }
}

} // namespace
