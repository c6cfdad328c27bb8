// Output files on Windows: whole or not at all through a new file beside the
// output, and written in place where a move would change what the user's
// file is.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/output_file.h"
#include "support/test_support.h"

namespace {

int save(const std::string &path, const std::string &bytes)
{
    output_file out;
    if (open_output_file(path.c_str(), &out) != 0) {
        return -1;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), out.file);
    return finish_output_file(&out);
}

std::set<std::string> folder_entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(windows_output_file, replaces_a_file_and_leaves_nothing_else)
{
    scratch_folder scratch;
    std::string dir = scratch.path();
    write_file_bytes(dir + "\\tex.png", std::string(5000, 'o'));
    EXPECT_EQ(save(dir + "\\tex.png", "new"), 0);
    EXPECT_EQ(read_file_bytes(dir + "\\tex.png"), "new");
    EXPECT_EQ(save(dir + "\\fresh.png", "first"), 0);
    EXPECT_EQ(folder_entries(dir), (std::set<std::string>{"tex.png", "fresh.png"}));
}

TEST(windows_output_file, abandoned_or_failed_output_keeps_the_earlier_file)
{
    scratch_folder scratch;
    std::string dir = scratch.path();
    std::string path = dir + "\\tex.png";
    write_file_bytes(path, "earlier");

    output_file out;
    ASSERT_EQ(open_output_file(path.c_str(), &out), 0);
    std::fputs("half", out.file);
    abandon_output_file(&out);
    EXPECT_EQ(read_file_bytes(path), "earlier");

    // A folder in the way, a missing folder, a read-only file: refused
    // before anything is made.
    ASSERT_EQ(CreateDirectoryA((dir + "\\in_the_way.png").c_str(), nullptr), TRUE);
    EXPECT_EQ(save(dir + "\\in_the_way.png", "x"), -1);
    EXPECT_EQ(save(dir + "\\missing\\x.png", "x"), -1);
    write_file_bytes(dir + "\\locked.png", "kept");
    ASSERT_EQ(SetFileAttributesA((dir + "\\locked.png").c_str(), FILE_ATTRIBUTE_READONLY), TRUE);
    EXPECT_EQ(save(dir + "\\locked.png", "x"), -1);
    EXPECT_EQ(read_file_bytes(dir + "\\locked.png"), "kept");
    SetFileAttributesA((dir + "\\locked.png").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(folder_entries(dir), (std::set<std::string>{"tex.png", "in_the_way.png", "locked.png"}));
}

// A second name for the file sees the new contents, as with fopen(path, "wb").
TEST(windows_output_file, hard_linked_file_is_written_in_place)
{
    scratch_folder scratch;
    std::string dir = scratch.path();
    write_file_bytes(dir + "\\tex.png", "old");
    if (CreateHardLinkA((dir + "\\other.png").c_str(), (dir + "\\tex.png").c_str(), nullptr) == 0) {
        GTEST_SKIP() << "no hard links on this file system";
    }
    EXPECT_EQ(save(dir + "\\tex.png", "new"), 0);
    EXPECT_EQ(read_file_bytes(dir + "\\other.png"), "new");
}

TEST(windows_output_file, hidden_file_stays_hidden)
{
    scratch_folder scratch;
    std::string dir = scratch.path();
    std::string path = dir + "\\tex.png";
    write_file_bytes(path, "old");
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
    if ((GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) {
        GTEST_SKIP() << "no hidden attribute on this file system";
    }
    EXPECT_EQ(save(path, "new"), 0);
    EXPECT_EQ(read_file_bytes(path), "new");
    EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0U);
}

// In code page 932 the second byte of a double-byte character can be a
// backslash: the new file still goes into the output's own folder.
TEST(windows_output_file, folder_name_with_a_backslash_trail_byte)
{
    if (GetACP() != 932) {
        GTEST_SKIP() << "the ANSI code page is not 932";
    }
    scratch_folder scratch;
    std::string dir = scratch.path();
    std::string folder = dir + "\\\x95\x5c"; // "表"
    ASSERT_EQ(CreateDirectoryA(folder.c_str(), nullptr), TRUE);
    EXPECT_EQ(save(folder + "\\tex.png", "new"), 0);
    EXPECT_EQ(read_file_bytes(folder + "\\tex.png"), "new");
    EXPECT_EQ(folder_entries(dir).size(), 1U);
}

} // namespace
