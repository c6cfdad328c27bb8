// Saving over what is already at the output path, as fopen(path, "wb") would
// write it, but whole or not at all: links, modes, owners, access lists,
// special files, folders the user may not write, replaces the file system
// refuses, long names and paths; written in place without losing the earlier
// text to a size limit or a full disk, and without tearing it when several
// runs write it at once; another user's link planted while the save runs;
// runs interrupted part way, and a sync that fails.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_file.h"
#include "robustness/private_mounts.h"
#include "robustness/syscall_filter.h"
#include "support/test_support.h"

namespace {

constexpr std::uint32_t nobody = 65534;
const std::string earlier_text = "an earlier output\n";

std::string read_at(const std::string &folder, const std::string &relative)
{
    int dir = open(folder.c_str(), O_PATH | O_DIRECTORY);
    int fd = openat(dir, relative.c_str(), O_RDONLY);
    close(dir);
    std::string bytes;
    char buffer[65536];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd >= 0) {
        close(fd);
    }
    return bytes;
}

struct stat status_of(const std::string &path, bool follow = true)
{
    struct stat status {};
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
        status.st_mode = 0;
    }
    return status;
}

// A POSIX access list as the kernel keeps it in the "system.posix_acl_*"
// attributes: owner, the user nobody, group, mask and others, all read-write
// but others read-only.
std::string access_list_with_nobody()
{
    auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &permissions, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    std::uint32_t version = 2;
    std::string list(reinterpret_cast<const char *>(&version), 4);
    constexpr std::uint32_t undefined_id = 0xffffffffU;
    list += entry(0x01, 6, undefined_id); // owner
    list += entry(0x02, 6, nobody);       // the user nobody
    list += entry(0x04, 4, undefined_id); // group
    list += entry(0x10, 6, undefined_id); // mask
    list += entry(0x20, 4, undefined_id); // others
    return list;
}

std::string attribute(const std::string &path, const char *name)
{
    std::string value(4096, '\0');
    ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
    return size < 0 ? std::string() : value.substr(0, static_cast<std::size_t>(size));
}

enum class save {
    mode,
    owner,
    link,
    dangling_link,
    hard_link,
    fifo,
    unwritable_folder,
    sticky_folder,
    other_owner,
    access_list,
    long_name,
    long_path
};

struct save_case {
    const char *name;
    save kind;
};

void PrintTo(const save_case &c, std::ostream *out)
{
    *out << c.name;
}

class saving : public ::testing::TestWithParam<save_case> {
protected:
    void SetUp() override { png = read_file_bytes(test_data_dir() + "/f3x3.png"); }
    void TearDown() override
    {
        if (fifo_reader.joinable()) {
            int unblock = open(output_path().c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) {
                close(unblock);
            }
            fifo_reader.join();
        }
        // Paths longer than PATH_MAX inside are more than the scratch
        // folder's own removal can reach.
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    std::string output_path() const { return folder + "/" + output; }

    // The input, and what lies at the output before the run.
    void arrange(save kind)
    {
        bool root = getuid() == 0;
        if (kind == save::long_name) {
            input = std::string(250, 'n') + ".png"; // its output's name has 255 bytes
        } else if (kind == save::long_path) {
            // Folders down to an output path of 4,093 bytes, near PATH_MAX.
            std::string relative;
            while (relative.size() + 250 < 4093 - 12) {
                relative += std::string(240, 'd') + "/";
                mkdir((folder + "/" + relative).c_str(), 0755);
            }
            input = relative + std::string(4093 - 5 - relative.size() - 1, 'p') + "x.png";
        }
        output = input.substr(0, input.rfind('.')) + "_.dsm";
        if (kind == save::long_path) {
            int dir = open(folder.c_str(), O_PATH | O_DIRECTORY);
            int fd = openat(dir, input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
            close(fd);
            close(dir);
            ASSERT_EQ(output.size(), 4093u);
            return;
        }
        write_file_bytes(folder + "/" + input, png);
        switch (kind) {
        case save::mode:
            write_file_bytes(output_path(), earlier_text);
            chmod(output_path().c_str(), 0600);
            break;
        case save::owner:
            if (!root) {
                GTEST_SKIP() << "needs root to give the file to another user";
            }
            write_file_bytes(output_path(), earlier_text);
            ASSERT_EQ(chown(output_path().c_str(), nobody, nobody), 0);
            break;
        case save::link:
            mkdir((folder + "/sub").c_str(), 0755);
            write_file_bytes(folder + "/sub/real.dsm", earlier_text);
            ASSERT_EQ(symlink("sub/real.dsm", output_path().c_str()), 0);
            break;
        case save::dangling_link:
            ASSERT_EQ(symlink("new.dsm", output_path().c_str()), 0);
            break;
        case save::hard_link:
            write_file_bytes(output_path(), earlier_text);
            ASSERT_EQ(link(output_path().c_str(), (folder + "/other.dsm").c_str()), 0);
            break;
        case save::fifo:
            ASSERT_EQ(mkfifo(output_path().c_str(), 0644), 0);
            fifo_reader = std::thread([this] { fifo_text = read_file_bytes(output_path()); });
            break;
        case save::unwritable_folder:
        case save::sticky_folder:
        case save::other_owner:
            if (!root) {
                GTEST_SKIP() << "needs root to run the program as the user nobody";
            }
            write_file_bytes(output_path(), earlier_text);
            chmod(output_path().c_str(), 0666);
            chmod(folder.c_str(), kind == save::unwritable_folder ? 0755 : kind == save::sticky_folder ? 01777 : 0777);
            options.as_nobody = true;
            break;
        case save::access_list: {
            std::string list = access_list_with_nobody();
            if (setxattr(folder.c_str(), "system.posix_acl_default", list.data(), list.size(), 0) != 0) {
                GTEST_SKIP() << "no access lists on this file system";
            }
            int fd = open(output_path().c_str(), O_WRONLY | O_CREAT, 0666); // inherits the folder's list
            ASSERT_EQ(write(fd, earlier_text.data(), earlier_text.size()), static_cast<ssize_t>(earlier_text.size()));
            close(fd);
            break;
        }
        case save::long_name:
        case save::long_path:
            break;
        }
    }

    scratch_folder scratch;
    const std::string &folder = scratch.path();
    std::string png;
    std::string input = "in.png";
    std::string output;
    child_options options;
    std::thread fifo_reader;
    std::string fifo_text;
};

TEST_P(saving, writes_what_fopen_would_and_keeps_what_the_file_is)
{
    const save_case &c = GetParam();
    arrange(c.kind);
    if (IsSkipped()) {
        return;
    }
    struct stat before = status_of(output_path(), false);
    std::string list_before = attribute(output_path(), "system.posix_acl_access");
    program_run run = run_program({input}, folder, options);
    if (run.status == 125) {
        GTEST_SKIP() << "cannot run the program as the user nobody here";
    }
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    if (c.kind == save::fifo) {
        fifo_reader.join();
        EXPECT_TRUE(is_whole_dsm(fifo_text, output, 5));
        EXPECT_TRUE(S_ISFIFO(status_of(output_path()).st_mode));
        return;
    }
    EXPECT_TRUE(is_whole_dsm(read_at(folder, output), output, 5));
    struct stat after = status_of(output_path(), false);
    switch (c.kind) {
    case save::mode:
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        break;
    case save::owner:
    case save::unwritable_folder:
    case save::sticky_folder:
    case save::other_owner:
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        break;
    case save::link:
    case save::dangling_link:
        EXPECT_TRUE(S_ISLNK(after.st_mode));
        EXPECT_TRUE(
            is_whole_dsm(read_file_bytes(folder + (c.kind == save::link ? "/sub/real.dsm" : "/new.dsm")), output, 5));
        break;
    case save::hard_link:
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(read_file_bytes(folder + "/other.dsm"), read_file_bytes(output_path()));
        break;
    case save::access_list:
        ASSERT_FALSE(list_before.empty());
        EXPECT_EQ(attribute(output_path(), "system.posix_acl_access"), list_before);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        break;
    default:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, saving,
                         ::testing::Values(save_case{"mode_0600_kept", save::mode},
                                           save_case{"owner_kept_by_root", save::owner},
                                           save_case{"link_target_saved", save::link},
                                           save_case{"dangling_link_target_created", save::dangling_link},
                                           save_case{"hard_links_share_the_new_text", save::hard_link},
                                           save_case{"fifo_written", save::fifo},
                                           save_case{"unwritable_folder_as_nobody", save::unwritable_folder},
                                           save_case{"sticky_folder_as_nobody", save::sticky_folder},
                                           save_case{"other_users_file_as_nobody", save::other_owner},
                                           save_case{"access_list_and_mask_kept", save::access_list},
                                           save_case{"name_of_255_bytes", save::long_name},
                                           save_case{"path_near_path_max", save::long_path}),
                         [](const ::testing::TestParamInfo<save_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- Written in place -------------------------------------------------------

// A DSM of 64 x 64 texels of noise: about 58 KB, more than the earlier text.
const std::string earlier_long_text = [] {
    std::string text;
    while (text.size() < 40 * 1024) {
        text += earlier_text;
    }
    return text;
}();

// A hard-linked output is written in place, but only once the whole new
// text is there and fits: a file-size limit refuses the save before a byte
// of the earlier text changes, on every name of the file.
TEST(saving_in_place, size_limit_keeps_the_earlier_text_on_every_name)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    write_rgba_png(folder + "/in.png", 64, 64, noise_words(64 * 64, 5)); // a DSM far over the limit
    write_file_bytes(folder + "/in_.dsm", earlier_text);
    ASSERT_EQ(link((folder + "/in_.dsm").c_str(), (folder + "/other.dsm").c_str()), 0);
    child_options options;
    options.file_size_limit = 4096;
    program_run run = run_program({"in.png"}, folder, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.stderr_text.find("quenvar: in_.dsm: File too large\n"), std::string::npos) << run.stderr_text;
    EXPECT_EQ(read_file_bytes(folder + "/in_.dsm"), earlier_text);
    EXPECT_EQ(status_of(folder + "/other.dsm").st_ino, status_of(folder + "/in_.dsm").st_ino);
    EXPECT_EQ(folder_snapshot(folder).size(), 3u);
}

enum class full_output { bind_mounted, hard_linked };

struct full_disk_case {
    const char *name;
    full_output kind;
};

void PrintTo(const full_disk_case &c, std::ostream *out)
{
    *out << c.name;
}

class full_disk_in_place : public ::testing::TestWithParam<full_disk_case> {};

// An output that must be written in place on a full file system: a bind
// mount (the rename is refused once the new text is whole beside it) or a
// file with a second name (written in place from the start). No room for the
// new text there: the save fails and the earlier text stays whole.
TEST_P(full_disk_in_place, keeps_the_earlier_text_whole)
{
    const full_disk_case &c = GetParam();
    if (getuid() != 0 || !enter_private_mount_namespace()) {
        GTEST_SKIP() << "needs root and a mount namespace of its own to mount";
    }
    scratch_folder scratch;
    scratch_folder elsewhere;
    const std::string &folder = scratch.path();
    std::string png_path = elsewhere.file("in.png");
    write_rgba_png(png_path, 64, 64, noise_words(64 * 64, 9));
    std::string png = read_file_bytes(png_path);
    std::remove(png_path.c_str());
    std::unique_ptr<test_mount> small;
    std::unique_ptr<test_mount> bind;
    std::string written = folder + "/in_.dsm"; // where the earlier text lies
    std::string other;
    if (c.kind == full_output::bind_mounted) {
        small = std::make_unique<test_mount>("quenvar-full", elsewhere.path(), "tmpfs", 0, "size=1m,nr_inodes=64");
        ASSERT_TRUE(small->mounted()) << std::strerror(errno);
        write_file_bytes(folder + "/in.png", png);
        write_file_bytes(written, earlier_text);
        write_file_bytes(elsewhere.file("mounted.dsm"), earlier_long_text);
        bind = std::make_unique<test_mount>(elsewhere.file("mounted.dsm"), written, nullptr, MS_BIND);
        ASSERT_TRUE(bind->mounted()) << std::strerror(errno);
        fill_file_system(elsewhere.path());
        written = elsewhere.file("mounted.dsm");
    } else {
        small = std::make_unique<test_mount>("quenvar-full", folder, "tmpfs", 0, "size=1m,nr_inodes=64");
        ASSERT_TRUE(small->mounted()) << std::strerror(errno);
        write_file_bytes(folder + "/in.png", png);
        write_file_bytes(written, earlier_long_text);
        other = folder + "/other.dsm";
        ASSERT_EQ(link(written.c_str(), other.c_str()), 0);
        fill_file_system(folder);
    }
    std::map<std::string, std::string> before = folder_snapshot(folder);
    program_run run = run_program({"in.png"}, folder);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.stderr_text.find("quenvar: in_.dsm: No space left on device\n"), std::string::npos)
        << run.stderr_text;
    EXPECT_EQ(read_file_bytes(written), earlier_long_text);
    if (!other.empty()) {
        EXPECT_EQ(read_file_bytes(other), earlier_long_text);
    }
    EXPECT_EQ(folder_snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(cases, full_disk_in_place,
                         ::testing::Values(full_disk_case{"bind_mounted_output", full_output::bind_mounted},
                                           full_disk_case{"hard_linked_output", full_output::hard_linked}),
                         [](const ::testing::TestParamInfo<full_disk_case> &param) {
                             return std::string(param.param.name);
                         });

// The whole file under a shared lock, as a reader that cooperates with the
// program's writes in place takes it.
std::string read_locked(const std::string &path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return bytes;
    }
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) {
        char buffer[65536];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return bytes;
}

// Four runs write four images at once to one file with further hard links
// (each run's output a name of it): every run succeeds, and every snapshot a
// reader takes under its lock, and the file at the end, is one whole version.
TEST(saving_in_place, parallel_writers_leave_one_whole_version)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    constexpr int writers = 4;
    std::vector<std::string> versions;
    for (int k = 0; k < writers; ++k) {
        std::string dir = folder + "/d" + std::to_string(k);
        mkdir(dir.c_str(), 0755);
        std::uint32_t side = 48 + 16 * static_cast<std::uint32_t>(k); // a length of its own for each version
        write_rgba_png(dir + "/x.png", side, side, noise_words(side * side, 20 + static_cast<std::uint32_t>(k)));
        program_run run = run_program({"x.png"}, dir);
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        versions.push_back(read_file_bytes(dir + "/x_.dsm"));
        std::remove((dir + "/x_.dsm").c_str());
    }
    std::string shared = folder + "/shared.dsm";
    for (int batch = 0; batch < 6; ++batch) {
        SCOPED_TRACE(batch);
        write_file_bytes(shared + ".new", earlier_text);
        ASSERT_EQ(rename((shared + ".new").c_str(), shared.c_str()), 0);
        for (int k = 0; k < writers; ++k) {
            std::string name = folder + "/d" + std::to_string(k) + "/x_.dsm";
            std::remove(name.c_str());
            ASSERT_EQ(link(shared.c_str(), name.c_str()), 0);
        }
        std::vector<std::unique_ptr<child_process>> runs;
        runs.reserve(writers);
        for (int k = 0; k < writers; ++k) {
            runs.push_back(std::make_unique<child_process>(QUENVAR_PROGRAM, std::vector<std::string>{"x.png"},
                                                           folder + "/d" + std::to_string(k)));
        }
        auto is_a_version = [&](const std::string &text) {
            return text == earlier_text || std::find(versions.begin(), versions.end(), text) != versions.end();
        };
        int snapshots = 0;
        for (bool any_running = true; any_running; ++snapshots) {
            EXPECT_TRUE(is_a_version(read_locked(shared))) << "a torn snapshot";
            any_running = false;
            for (auto &run : runs) {
                any_running = any_running || run->running();
            }
        }
        for (auto &run : runs) {
            EXPECT_EQ(run->wait(std::chrono::seconds(60)), 0) << run->stderr_text();
        }
        std::string last = read_file_bytes(shared);
        EXPECT_NE(std::find(versions.begin(), versions.end(), last), versions.end()) << "the file at the end is torn";
        EXPECT_EQ(status_of(shared).st_nlink, static_cast<nlink_t>(writers + 1));
    }
}

// ---- Where the file system refuses the replace ----------------------------

// A folder's append-only flag (chattr +a), cleared again when the object goes
// so that the folder can be removed.
class append_only_folder {
public:
    explicit append_only_folder(const std::string &folder) : fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY))
    {
        set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_APPEND_FL) != 0 &&
              ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~append_only_folder()
    {
        if (set) {
            flags &= ~FS_APPEND_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    append_only_folder(const append_only_folder &) = delete;
    append_only_folder &operator=(const append_only_folder &) = delete;

    bool set = false;

private:
    int fd;
    int flags = 0;
};

enum class refusal { append_only_earlier_file, append_only_new_file, bind_mounted_output };

struct refusal_case {
    const char *name;
    refusal kind;
};

void PrintTo(const refusal_case &c, std::ostream *out)
{
    *out << c.name;
}

class refused_replace : public ::testing::TestWithParam<refusal_case> {};

// Where the output may be written but not replaced, it is written in place:
// the run succeeds and leaves no temporary file.
TEST_P(refused_replace, writes_in_place_and_leaves_nothing_behind)
{
    const refusal_case &c = GetParam();
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to set the append-only flag or to mount";
    }
    scratch_folder scratch;
    scratch_folder elsewhere;
    const std::string &folder = scratch.path();
    write_file_bytes(folder + "/in.png", read_file_bytes(test_data_dir() + "/f3x3.png"));
    std::string written = folder + "/in_.dsm"; // where the run's text lands
    if (c.kind != refusal::append_only_new_file) {
        write_file_bytes(written, earlier_text);
    }
    std::unique_ptr<append_only_folder> append_only;
    std::unique_ptr<test_mount> bind;
    if (c.kind == refusal::bind_mounted_output) {
        if (!enter_private_mount_namespace()) {
            GTEST_SKIP() << "needs a mount namespace of its own to mount";
        }
        write_file_bytes(elsewhere.file("mounted.dsm"), earlier_text);
        bind = std::make_unique<test_mount>(elsewhere.file("mounted.dsm"), written, nullptr, MS_BIND);
        ASSERT_TRUE(bind->mounted()) << std::strerror(errno);
        written = elsewhere.file("mounted.dsm");
    } else {
        append_only = std::make_unique<append_only_folder>(folder);
        if (!append_only->set) {
            GTEST_SKIP() << "this file system has no append-only folders";
        }
    }
    program_run run = run_program({"in.png"}, folder);
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_TRUE(is_whole_dsm(read_file_bytes(written), "in_.dsm", 5));
    std::map<std::string, std::string> left = folder_snapshot(folder);
    EXPECT_EQ(left.size(), 2u) << left.rbegin()->first;
}

INSTANTIATE_TEST_SUITE_P(cases, refused_replace,
                         ::testing::Values(refusal_case{"append_only_folder", refusal::append_only_earlier_file},
                                           refusal_case{"append_only_folder_new_file", refusal::append_only_new_file},
                                           refusal_case{"bind_mounted_output", refusal::bind_mounted_output}),
                         [](const ::testing::TestParamInfo<refusal_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- Another user's link in a shared sticky folder ------------------------

// The user nobody leaves a link to a file only root may read or write; root's
// run does not follow it.
TEST(saving_in_sticky_folder, another_users_link_is_not_followed)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to leave a link as another user";
    }
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    chmod(folder.c_str(), 01777);
    mkdir((folder + "/private").c_str(), 0700);
    write_file_bytes(folder + "/private/victim", "root's own text\n");
    chmod((folder + "/private/victim").c_str(), 0600);
    write_file_bytes(folder + "/in.png", read_file_bytes(test_data_dir() + "/f3x3.png"));
    ASSERT_EQ(symlink("private/victim", (folder + "/in_.dsm").c_str()), 0);
    ASSERT_EQ(lchown((folder + "/in_.dsm").c_str(), nobody, nobody), 0);
    program_run run = run_program({"in.png"}, folder);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.stderr_text, "quenvar: in_.dsm: Permission denied\nファイルエラー: ファイルエラー\n");
    EXPECT_EQ(read_file_bytes(folder + "/private/victim"), "root's own text\n");
    EXPECT_TRUE(S_ISLNK(status_of(folder + "/in_.dsm", false).st_mode));
}

// Another user of a shared sticky folder puts a link to the victim's own
// file at the output while the victim's save is under way: after the output
// was found missing (the move over the link is refused), or in place of the
// file the save found there (written in place, as it is the other user's).
// The save fails and writes nothing through the link.
enum class planted { where_nothing_was, over_the_users_own_file };

struct planted_case {
    const char *name;
    planted kind;
};

void PrintTo(const planted_case &c, std::ostream *out)
{
    *out << c.name;
}

class link_planted_during_save : public ::testing::TestWithParam<planted_case> {};

constexpr std::uint32_t victim = 4242; // a user of the shared folder, not root

TEST_P(link_planted_during_save, writes_nothing_through_it)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    const planted_case &c = GetParam();
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    chmod(folder.c_str(), 01777);
    std::string precious = folder + "/precious.txt";
    std::string output = folder + "/tex_.dsm";
    write_file_bytes(precious, "the victim's own text\n");
    ASSERT_EQ(chown(precious.c_str(), victim, victim), 0);
    if (c.kind == planted::over_the_users_own_file) {
        write_file_bytes(output, earlier_text);
        chmod(output.c_str(), 0666);
        ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
    }
    int started[2];
    int planted_link[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(planted_link), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char go = 0;
        if (setgroups(0, nullptr) != 0 || setgid(victim) != 0 || setuid(victim) != 0) {
            _exit(3);
        }
        output_file out;
        if (open_output_file(output.c_str(), &out) != 0) {
            _exit(1);
        }
        std::fputs("the new text\n", out.file);
        if (write(started[1], "s", 1) != 1 || read(planted_link[0], &go, 1) != 1) {
            _exit(4);
        }
        _exit(finish_output_file(&out) == 0 ? 2 : 0);
    }
    close(started[1]); // the child's ends: a child that ends early ends the read
    close(planted_link[0]);
    char ready = 0;
    bool save_started = read(started[0], &ready, 1) == 1;
    if (save_started) {
        std::remove(output.c_str());
        EXPECT_EQ(symlink("precious.txt", output.c_str()), 0);
        EXPECT_EQ(lchown(output.c_str(), nobody, nobody), 0);
        EXPECT_EQ(write(planted_link[1], "p", 1), 1);
    }
    close(planted_link[1]);
    close(started[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    ASSERT_TRUE(WIFEXITED(wait_status));
    if (WEXITSTATUS(wait_status) == 3) {
        GTEST_SKIP() << "cannot act as another user here";
    }
    ASSERT_TRUE(save_started) << "the save did not start: exit status " << WEXITSTATUS(wait_status);
    EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "the save succeeded through the link";
    EXPECT_EQ(read_file_bytes(precious), "the victim's own text\n");
    EXPECT_TRUE(S_ISLNK(status_of(output, false).st_mode));
    EXPECT_EQ(folder_snapshot(folder).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(cases, link_planted_during_save,
                         ::testing::Values(planted_case{"where_nothing_was", planted::where_nothing_was},
                                           planted_case{"over_the_users_own_file", planted::over_the_users_own_file}),
                         [](const ::testing::TestParamInfo<planted_case> &param) {
                             return std::string(param.param.name);
                         });

// Puts a link owned by `owner` at `path` in one step, and only where no
// file is yet: the link is made and given away in the private `stage`
// folder, then moved into place. A link made at `path` and given away after
// would be the folder owner's for a moment, and that link the run may
// rightly follow.
bool plant_link_as(std::uint32_t owner, const char *target, const std::string &stage, const std::string &path)
{
    std::string staged = stage + "/link";
    std::remove(staged.c_str());
    if (symlink(target, staged.c_str()) != 0 || lchown(staged.c_str(), owner, owner) != 0) {
        return false;
    }
    return renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
}

// The same attack on whole runs, as it was seen: the other user waits for
// the run to close its input and then plants the link. The run as nobody
// either finds the link (refused) or has its move over it refused; either
// way it fails, and the victim's file keeps its text.
TEST(saving_in_sticky_folder, link_planted_when_the_input_is_closed_is_not_written_through)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    chmod(folder.c_str(), 01777);
    std::string input = folder + "/tex.png";
    std::string output = folder + "/tex_.dsm";
    std::string precious = folder + "/precious.txt";
    write_rgba_png(input, 256, 256, noise_words(256 * 256, 3));
    chmod(input.c_str(), 0644);
    std::string stage = folder + "/stage";
    ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
    int planted_runs = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::remove(output.c_str());
        write_file_bytes(precious, "nobody's own text\n");
        ASSERT_EQ(chown(precious.c_str(), nobody, nobody), 0);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, input.c_str(), IN_CLOSE_NOWRITE), 0);
        child_options options;
        options.as_nobody = true;
        child_process run(QUENVAR_PROGRAM, {"tex.png"}, folder, options);
        // A run that cannot start as nobody never opens its input.
        pollfd ready{watch, POLLIN, 0};
        char events[4096];
        bool closed = poll(&ready, 1, 10000) == 1 && read(watch, events, sizeof events) > 0;
        bool plant = closed && plant_link_as(victim, "precious.txt", stage, output);
        close(watch);
        int status = run.wait(std::chrono::seconds(60));
        if (status == 125) {
            GTEST_SKIP() << "cannot run the program as the user nobody here";
        }
        if (!plant) {
            continue; // the run had saved before the link could be planted
        }
        ++planted_runs;
        EXPECT_EQ(status, 255) << run.stderr_text();
        EXPECT_EQ(read_file_bytes(precious), "nobody's own text\n");
        EXPECT_TRUE(S_ISLNK(status_of(output, false).st_mode));
    }
    EXPECT_GT(planted_runs, 0);
}

// ---- The new text on the disk before it replaces the earlier ---------------

// Makes every open of an unnamed temporary file (O_TMPFILE) in this process
// fail as on a file system that has none.
bool make_unnamed_files_unsupported()
{
    constexpr std::uint32_t tmpfile_flag = O_TMPFILE & ~O_DIRECTORY; // the bit that is O_TMPFILE's own
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_flag, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
    };
    return install_syscall_filter(filter);
}

// Makes every fsync and fdatasync of this process fail with EIO, as a disk
// that loses the write would.
bool make_syncs_fail()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    return install_syscall_filter(filter);
}

// A new text that cannot be synced does not replace the earlier one.
TEST(saving_durably, failed_sync_keeps_the_earlier_file)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    write_file_bytes(folder + "/out.dsm", earlier_text);
    pid_t pid = fork();
    if (pid == 0) {
        if (!make_syncs_fail()) {
            _exit(3);
        }
        output_file out;
        if (open_output_file((folder + "/out.dsm").c_str(), &out) != 0) {
            _exit(1);
        }
        std::fputs("the new text", out.file);
        _exit(finish_output_file(&out) == -1 && errno == EIO ? 0 : 2);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 3) {
        GTEST_SKIP() << "cannot filter system calls here";
    }
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << "the save succeeded without a sync";
    std::map<std::string, std::string> left = folder_snapshot(folder);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left["out.dsm"], earlier_text);
}

// ---- A cut that fails --------------------------------------------------------

// Makes this process's cuts (ftruncate) fail with EIO: every one, or only
// those to `length` bytes.
bool make_cuts_fail(bool every, std::uint32_t length)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ftruncate, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])), // the length's low half
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, length, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, every ? SECCOMP_RET_ERRNO | EIO : SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_syscall_filter(filter);
}

// A hard-linked output written in place whose cut to the new, shorter length
// fails: never the new text followed by the earlier one's end. That cut is
// made before the first byte, so whether every cut fails or only those to
// the new length, the earlier text stays, and the line says so.
TEST(saving_in_place, failed_cut_never_leaves_a_mix)
{
    struct cut_case {
        bool every;
        const char *left; // what the file holds after: "earlier" or "empty"
        const char *line;
    };
    const std::string new_text = "the new text";
    const char *kept = "it could not be cut to the new text's length: the earlier text is kept\n";
    for (cut_case c : {cut_case{true, "earlier", kept}, cut_case{false, "earlier", kept}}) {
        SCOPED_TRACE(c.left);
        scratch_folder scratch;
        scratch_folder elsewhere;
        const std::string &folder = scratch.path();
        write_file_bytes(folder + "/out.dsm", earlier_long_text);
        ASSERT_EQ(link((folder + "/out.dsm").c_str(), (folder + "/other.dsm").c_str()), 0);
        std::string said = elsewhere.file("said");
        pid_t pid = fork();
        if (pid == 0) {
            int line_file = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (line_file < 0 || dup2(line_file, STDERR_FILENO) < 0 ||
                !make_cuts_fail(c.every, static_cast<std::uint32_t>(new_text.size()))) {
                _exit(3);
            }
            output_file out;
            if (open_output_file((folder + "/out.dsm").c_str(), &out) != 0) {
                _exit(1);
            }
            std::fputs(new_text.c_str(), out.file);
            _exit(finish_output_file(&out) == -1 && errno == EIO ? 0 : 2);
        }
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 3) {
            GTEST_SKIP() << "cannot filter system calls here";
        }
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << read_file_bytes(said);
        std::string left = read_file_bytes(folder + "/out.dsm");
        EXPECT_EQ(left, std::string(c.left) == "earlier" ? earlier_long_text : "");
        EXPECT_EQ(read_file_bytes(folder + "/other.dsm"), left);
        std::string line = c.line[0] == '\0' ? "" : "quenvar: " + folder + "/out.dsm: " + c.line;
        EXPECT_EQ(read_file_bytes(said), line);
    }
}

// ---- What cannot be kept is said --------------------------------------------

// Makes every unlinkat of this process fail with EIO, as a FUSE disk that
// dies during the save does.
bool make_removals_fail()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_syscall_filter(filter);
}

// A named temporary file that cannot be removed when the save is given up
// stays beside the output, and one line says so.
TEST(saving_says_what_it_cannot_keep, temporary_file_that_cannot_be_removed)
{
    scratch_folder scratch;
    scratch_folder elsewhere;
    const std::string &folder = scratch.path();
    write_file_bytes(folder + "/out.dsm", earlier_text);
    std::string said = elsewhere.file("said");
    pid_t pid = fork();
    if (pid == 0) {
        int line_file = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (line_file < 0 || dup2(line_file, STDERR_FILENO) < 0 || !make_unnamed_files_unsupported() ||
            !make_removals_fail()) {
            _exit(3);
        }
        output_file out;
        if (open_output_file((folder + "/out.dsm").c_str(), &out) != 0) {
            _exit(1);
        }
        std::fputs("part of the new text", out.file);
        abandon_output_file(&out);
        _exit(0);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 3) {
        GTEST_SKIP() << "cannot filter system calls here";
    }
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    EXPECT_EQ(read_file_bytes(said),
              "quenvar: " + folder +
                  "/out.dsm: a temporary file beside it could not be removed: " + std::strerror(EIO) + "\n");
    std::map<std::string, std::string> left = folder_snapshot(folder);
    EXPECT_EQ(left["out.dsm"], earlier_text);
    EXPECT_EQ(left.size(), 2u) << "the temporary file is not beside the output";
}

// ---- Runs interrupted part way --------------------------------------------

// Whether the process holds a file in `folder` open other than `input`: the
// output being written, named or not.
bool writing_in(pid_t pid, const std::string &folder, const std::string &input)
{
    std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd";
    std::string prefix = folder + "/";
    std::string input_path = prefix + input;
    DIR *dir = opendir(fd_folder.c_str());
    bool found = false;
    for (dirent *entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr && !found; entry = readdir(dir)) {
        char target[4096];
        ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (length > 0) {
            std::string path(target, static_cast<std::size_t>(length));
            found = path.starts_with(prefix) && path != input_path;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return found;
}

TEST(interrupted_run, leaves_no_stray_file)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    write_rgba_png(folder + "/big.png", 512, 512, noise_words(512 * 512, 11));
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        bool interrupted = false;
        for (int attempt = 0; attempt < 20 && !interrupted; ++attempt) {
            child_process run(QUENVAR_PROGRAM, {"big.png"}, folder);
            while (run.running()) {
                if (writing_in(run.pid(), folder, "big.png")) {
                    kill(run.pid(), signal_number);
                    run.wait(std::chrono::seconds(10));
                    break;
                }
            }
            interrupted = run.end_signal() == signal_number;
            // Besides the input, at most the whole output (when the signal came
            // while it was being put in place).
            std::map<std::string, std::string> left = folder_snapshot(folder);
            left.erase("big.png");
            if (left.count("big_.dsm") != 0) {
                EXPECT_TRUE(is_whole_dsm(left["big_.dsm"], "big_.dsm", 512 * 512 / 2));
                left.erase("big_.dsm");
            }
            EXPECT_TRUE(left.empty()) << left.begin()->first;
            std::remove((folder + "/big_.dsm").c_str());
        }
        EXPECT_TRUE(interrupted) << "never caught the program while it wrote";
    }
}

// Where the file system has no unnamed temporary files, the named one is
// removed by any signal that ends the run; the earlier file stays. A signal
// the program ignores (as it does SIGPIPE and SIGXFSZ) stays ignored.
TEST(interrupted_run, named_temporary_file_removed_by_every_fatal_signal)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    write_file_bytes(folder + "/out.dsm", earlier_text);
    std::vector<int> fatal = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                              SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                              SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS,  SIGRTMIN,  SIGRTMAX};
    for (int signal_number : fatal) {
        SCOPED_TRACE(strsignal(signal_number));
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_DUMPABLE, 0);           // no core file
            std::signal(signal_number, SIG_DFL); // as at the program's start, whatever the test runner set
            if (!make_unnamed_files_unsupported()) {
                _exit(3);
            }
            output_file out;
            if (open_output_file((folder + "/out.dsm").c_str(), &out) != 0 || folder_snapshot(folder).size() != 2) {
                _exit(1); // no named temporary file beside the output
            }
            std::fputs("part of the new text", out.file);
            std::fflush(out.file);
            raise(signal_number);
            _exit(2);
        }
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 3) {
            GTEST_SKIP() << "cannot filter system calls here";
        }
        ASSERT_TRUE(WIFSIGNALED(wait_status)) << "exit status " << WEXITSTATUS(wait_status);
        EXPECT_EQ(WTERMSIG(wait_status), signal_number);
        std::map<std::string, std::string> left = folder_snapshot(folder);
        EXPECT_EQ(left.size(), 1u);
        EXPECT_EQ(left["out.dsm"], earlier_text);
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_IGN);
        if (!make_unnamed_files_unsupported()) {
            _exit(3);
        }
        output_file out;
        if (open_output_file((folder + "/out.dsm").c_str(), &out) != 0) {
            _exit(1);
        }
        raise(SIGPIPE);
        std::fputs("the new text", out.file);
        _exit(finish_output_file(&out) == 0 ? 0 : 2);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << "an ignored signal ended the run";
    EXPECT_EQ(read_file_bytes(folder + "/out.dsm"), "the new text");
}

} // namespace
