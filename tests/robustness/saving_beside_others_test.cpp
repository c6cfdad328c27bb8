// Saving where users are: a copy-on-write file system with no room left, a
// reader that holds its lock for ever, the kernel's guards of sticky
// folders, too few file descriptors, user attributes, an output swapped for
// another file just as the new one is moved there, and a folder on the
// input's path flipped to a link while the run converts.
#include <fcntl.h>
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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// Longer than the new text (a DSM of about 58 KB), so the earlier file's
// blocks would hold all of it were they overwritten where they lie.
const std::string earlier_long_text = [] {
    std::string text;
    while (text.size() < 100 * 1024) {
        text += earlier_text;
    }
    return text;
}();
const std::string waiting_line = "quenvar: in_.dsm: waiting for another program that holds it locked\n";

struct stat status_of(const std::string &path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        status.st_mode = 0;
    }
    return status;
}

// The output of a shell command's first line, without its newline.
std::string command_output(const std::string &command)
{
    std::string text;
    std::FILE *pipe = popen(command.c_str(), "r");
    char line[4096];
    if (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        text = line;
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A btrfs file system on a loop device, made from an image file in `folder`
// and mounted at `where` (the test must be in a mount namespace of its own);
// unmounted and the loop device let go when the object goes.
class btrfs_mount {
public:
    btrfs_mount(const std::string &folder, const std::string &where)
    {
        std::string image = folder + "/btrfs.img";
        std::string quoted = "'" + image + "'";
        if (std::system(
                ("truncate -s 128M " + quoted + " && mkfs.btrfs -q -f " + quoted + " >/dev/null 2>&1").c_str()) != 0) {
            return;
        }
        device = command_output("losetup --find --show " + quoted + " 2>/dev/null");
        if (!device.empty()) {
            mount = std::make_unique<test_mount>(device, where, "btrfs", 0);
        }
    }
    ~btrfs_mount()
    {
        mount.reset();
        if (!device.empty()) {
            std::system(("losetup -d '" + device + "'").c_str());
        }
    }
    btrfs_mount(const btrfs_mount &) = delete;
    btrfs_mount &operator=(const btrfs_mount &) = delete;

    bool mounted() const { return mount != nullptr && mount->mounted(); }

private:
    std::string device;
    std::unique_ptr<test_mount> mount;
};

// A kernel setting under /proc/sys/fs, put back when the object goes.
class kernel_setting {
public:
    kernel_setting(const std::string &name, const std::string &value) : path("/proc/sys/fs/" + name)
    {
        earlier = read_file_bytes(path);
        set = !earlier.empty() && std::system(("echo " + value + " > " + path + " 2>/dev/null").c_str()) == 0;
    }
    ~kernel_setting()
    {
        if (set) {
            write_file_bytes(path, earlier);
        }
    }
    kernel_setting(const kernel_setting &) = delete;
    kernel_setting &operator=(const kernel_setting &) = delete;

    bool set = false;

private:
    std::string path;
    std::string earlier;
};

// A shared lock on the whole file, held by a read-only descriptor of this
// process until the object goes, as any reader of the file may take it.
class read_lock {
public:
    explicit read_lock(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }
    ~read_lock()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    read_lock(const read_lock &) = delete;
    read_lock &operator=(const read_lock &) = delete;

    bool held = false;

private:
    int fd;
};

// A folder's append-only flag (chattr +a), cleared again when the object
// goes so that the folder can be removed.
class append_only_folder_flag {
public:
    explicit append_only_folder_flag(const std::string &folder) : fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY))
    {
        set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_APPEND_FL) != 0 &&
              ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~append_only_folder_flag()
    {
        if (set) {
            flags &= ~FS_APPEND_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    append_only_folder_flag(const append_only_folder_flag &) = delete;
    append_only_folder_flag &operator=(const append_only_folder_flag &) = delete;

    bool set = false;

private:
    int fd;
    int flags = 0;
};

// Runs the program on in.png in `folder` with standard input and output on
// /dev/null, standard error to `stderr_path`, no other file open and at most
// `limit` open at once.
program_run run_with_open_files(int limit, const std::string &folder, const std::string &stderr_path)
{
    program_run run;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int stderr_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        rlimit files{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (null_fd < 0 || stderr_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(stderr_fd, 2) < 0 ||
            chdir(folder.c_str()) != 0 || close_range(3, ~0U, 0) != 0 || setrlimit(RLIMIT_NOFILE, &files) != 0) {
            _exit(126);
        }
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(QUENVAR_PROGRAM, QUENVAR_PROGRAM, "in.png", static_cast<char *>(nullptr));
        _exit(127);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.stderr_text = read_file_bytes(stderr_path);
    return run;
}

enum class place {
    full_btrfs_hard_linked, // both names keep the earlier text
    read_lock_held,         // the wait has a word and a limit
    read_lock_interrupted,  // Ctrl+C ends the wait at once
    protected_regular_file, // refused as a shell's ">" is
    protected_fifo,
    open_files_5, // replaced or failed, never written in place
    open_files_6,
    open_files_5_new,
    open_files_6_new,
    user_attribute, // kept on the replacement
};

struct place_case {
    const char *name;
    place kind;
};

void PrintTo(const place_case &c, std::ostream *out)
{
    *out << c.name;
}

class saving_where_users_are : public ::testing::TestWithParam<place_case> {
protected:
    std::string path(const std::string &name) const { return folder + "/" + name; }

    // The input (a DSM of about 58 KB) and what lies at the output; false
    // with a reason where the case cannot be set up here.
    bool arrange(place kind, std::string *reason)
    {
        bool root = getuid() == 0;
        write_rgba_png(elsewhere.file("in.png"), 64, 64, noise_words(64 * 64, 31));
        std::string png = read_file_bytes(elsewhere.file("in.png"));
        switch (kind) {
        case place::full_btrfs_hard_linked:
            if (!root || !enter_private_mount_namespace()) {
                *reason = "needs root and a mount namespace of its own to mount";
                return false;
            }
            if (read_file_bytes("/proc/filesystems").find("\tbtrfs\n") == std::string::npos &&
                std::system("modprobe btrfs >/dev/null 2>&1") != 0) {
                *reason = "this kernel has no btrfs";
                return false;
            }
            btrfs = std::make_unique<btrfs_mount>(elsewhere.path(), folder);
            if (!btrfs->mounted()) {
                *reason = "no btrfs on a loop device here (mkfs.btrfs, losetup)";
                return false;
            }
            write_file_bytes(path("in.png"), png);
            write_file_bytes(path("in_.dsm"), earlier_long_text);
            link(path("in_.dsm").c_str(), path("other.dsm").c_str());
            fill_file_system(folder);
            sync();
            return true;
        case place::read_lock_held:
        case place::read_lock_interrupted:
            write_file_bytes(path("in.png"), png);
            write_file_bytes(path("in_.dsm"), earlier_text);
            link(path("in_.dsm").c_str(), path("other.dsm").c_str()); // written in place
            lock = std::make_unique<read_lock>(path("in_.dsm"));
            return lock->held;
        case place::protected_regular_file:
        case place::protected_fifo: {
            bool fifo = kind == place::protected_fifo;
            if (!root) {
                *reason = "needs root to give a file to another user and set the kernel's guards";
                return false;
            }
            guard = std::make_unique<kernel_setting>(fifo ? "protected_fifos" : "protected_regular", "1");
            if (!guard->set) {
                *reason = "cannot set the kernel's guards of sticky folders here";
                return false;
            }
            chmod(folder.c_str(), 01777);
            write_file_bytes(path("in.png"), png);
            if (fifo) {
                mkfifo(path("in_.dsm").c_str(), 0666);
            } else {
                write_file_bytes(path("in_.dsm"), earlier_text);
            }
            chmod(path("in_.dsm").c_str(), 0666);
            chown(path("in_.dsm").c_str(), nobody, nobody);
            // The kernel's guard, as a shell meets it.
            if (std::system(("cd '" + folder + "' && timeout 5 sh -c ': > in_.dsm' 2>/dev/null").c_str()) == 0) {
                *reason = "the kernel does not guard this folder";
                return false;
            }
            return true;
        }
        case place::open_files_5:
        case place::open_files_6:
            write_file_bytes(path("in.png"), png);
            write_file_bytes(path("in_.dsm"), earlier_text);
            return true;
        case place::open_files_5_new:
        case place::open_files_6_new:
            write_file_bytes(path("in.png"), png);
            return true;
        case place::user_attribute:
            write_file_bytes(path("in.png"), png);
            write_file_bytes(path("in_.dsm"), earlier_text);
            if (setxattr(path("in_.dsm").c_str(), "user.origin", "drawn by hand", 13, 0) != 0) {
                *reason = "no user attributes on this file system";
                return false;
            }
            return true;
        }
        return false;
    }

    static int open_files_limit(place kind)
    {
        return kind == place::open_files_5 || kind == place::open_files_5_new ? 5 : 6;
    }

    scratch_folder scratch;
    scratch_folder elsewhere;
    const std::string &folder = scratch.path();
    std::unique_ptr<btrfs_mount> btrfs;
    std::unique_ptr<kernel_setting> guard;
    std::unique_ptr<read_lock> lock;
};

TEST_P(saving_where_users_are, never_loses_the_earlier_text_and_says_why)
{
    const place_case &c = GetParam();
    std::string reason;
    if (!arrange(c.kind, &reason)) {
        GTEST_SKIP() << reason;
    }
    struct stat before = status_of(path("in_.dsm"));
    std::string text_before = S_ISREG(before.st_mode) ? read_file_bytes(path("in_.dsm")) : "";
    switch (c.kind) {
    case place::full_btrfs_hard_linked: {
        program_run run = run_program({"in.png"}, folder);
        EXPECT_EQ(run.status, 255);
        EXPECT_NE(run.stderr_text.find("quenvar: in_.dsm: No space left on device\n"), std::string::npos)
            << run.stderr_text;
        EXPECT_EQ(read_file_bytes(path("in_.dsm")), earlier_long_text);
        EXPECT_EQ(read_file_bytes(path("other.dsm")), earlier_long_text);
        break;
    }
    case place::read_lock_held: {
        auto start = std::chrono::steady_clock::now();
        program_run run = run_program({"in.png"}, folder);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.status, 255);
        EXPECT_NE(run.stderr_text.find(waiting_line), std::string::npos) << run.stderr_text;
        EXPECT_NE(run.stderr_text.find("quenvar: in_.dsm: Resource temporarily unavailable\n"), std::string::npos)
            << run.stderr_text;
        EXPECT_GE(took, std::chrono::seconds(10));
        EXPECT_LT(took, std::chrono::seconds(30)) << "the wait has no limit";
        EXPECT_EQ(read_file_bytes(path("in_.dsm")), earlier_text);
        EXPECT_EQ(read_file_bytes(path("other.dsm")), earlier_text);
        break;
    }
    case place::read_lock_interrupted: {
        child_process run(QUENVAR_PROGRAM, {"in.png"}, folder);
        for (int waited = 0; waited < 600 && run.stderr_text().find(waiting_line) == std::string::npos; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(run.stderr_text().find(waiting_line), std::string::npos) << run.stderr_text();
        kill(run.pid(), SIGINT);
        run.wait(std::chrono::seconds(3));
        EXPECT_EQ(run.end_signal(), SIGINT);
        EXPECT_FALSE(run.stopped_at_time_limit()) << "Ctrl+C did not end the wait";
        EXPECT_EQ(read_file_bytes(path("in_.dsm")), earlier_text);
        EXPECT_EQ(read_file_bytes(path("other.dsm")), earlier_text);
        break;
    }
    case place::protected_regular_file:
    case place::protected_fifo: {
        program_run run = run_program({"in.png"}, folder, {}, std::chrono::seconds(20));
        EXPECT_EQ(run.status, 255) << "written where the kernel refuses a shell's \">\"";
        EXPECT_NE(run.stderr_text.find("quenvar: in_.dsm: Permission denied\n"), std::string::npos) << run.stderr_text;
        struct stat after = status_of(path("in_.dsm"));
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, nobody);
        if (c.kind == place::protected_regular_file) {
            EXPECT_EQ(read_file_bytes(path("in_.dsm")), earlier_text);
        }
        break;
    }
    case place::open_files_5:
    case place::open_files_6:
    case place::open_files_5_new:
    case place::open_files_6_new: {
        program_run run = run_with_open_files(open_files_limit(c.kind), folder, elsewhere.file("stderr"));
        int status = run.status;
        ASSERT_TRUE(status == 0 || status == 255) << run.stderr_text;
        std::map<std::string, std::string> left = folder_snapshot(folder);
        if (status == 255) {
            // Nothing changed (the input itself may be past the limit): the
            // earlier file as it was, or still none.
            EXPECT_NE(run.stderr_text.find(": Too many open files\n"), std::string::npos) << run.stderr_text;
            EXPECT_EQ(left.size(), text_before.empty() ? 1u : 2u);
            EXPECT_EQ(left["in_.dsm"], text_before);
            EXPECT_EQ(status_of(path("in_.dsm")).st_ino, before.st_ino);
        } else {
            EXPECT_TRUE(is_whole_dsm(left["in_.dsm"], "in_.dsm", 64 * 64 / 2));
            EXPECT_EQ(left.size(), 2u);
            EXPECT_NE(status_of(path("in_.dsm")).st_ino, before.st_ino) << "written in place";
        }
        break;
    }
    case place::user_attribute: {
        program_run run = run_program({"in.png"}, folder);
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_NE(status_of(path("in_.dsm")).st_ino, before.st_ino);
        char value[64] = {};
        ssize_t size = getxattr(path("in_.dsm").c_str(), "user.origin", value, sizeof value);
        EXPECT_EQ(std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0), "drawn by hand");
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, saving_where_users_are,
    ::testing::Values(place_case{"hard_linked_output_on_a_full_btrfs", place::full_btrfs_hard_linked},
                      place_case{"read_lock_held_for_ever", place::read_lock_held},
                      place_case{"ctrl_c_while_waiting_for_a_lock", place::read_lock_interrupted},
                      place_case{"protected_regular_file_of_another_user", place::protected_regular_file},
                      place_case{"protected_fifo_of_another_user", place::protected_fifo},
                      place_case{"five_open_files_over_a_file", place::open_files_5},
                      place_case{"six_open_files_over_a_file", place::open_files_6},
                      place_case{"five_open_files_new_output", place::open_files_5_new},
                      place_case{"six_open_files_new_output", place::open_files_6_new},
                      place_case{"user_attribute_kept", place::user_attribute}),
    [](const ::testing::TestParamInfo<place_case> &param) { return std::string(param.param.name); });

// ---- Layered and FUSE file systems ----------------------------------------

// What each case expects of the output once the run is over.
enum class outcome {
    earlier_on_every_name, // status 255 with "No space left on device", both names the earlier text
    never_empty,           // the whole new text (status 0) or the whole earlier text (status 255)
    saved,                 // status 0, the whole new text at the output
    replaced,              // status 0, the whole new text in a new file
    in_place,              // status 0, the whole new text in the file that was there
};

struct layer_case {
    const char *name;
    const char *layer; // "overlay", "bindfs", "bindfs -o hard_remove", "fusefat", "bindfs --chmod-deny", "plain",
                       // "bindfs -o hard_remove --rename-deny" (the move refused only when it is made)
    bool on_full_btrfs = false;
    bool hard_linked = false;
    bool bind_mounted = false;
    bool owner_only_with_attribute = false; // 0200, a user.* attribute, saved as its owner nobody
    bool empty_lower_output = false;        // only in the lower layer, empty, mode 0600
    outcome expect = outcome::replaced;
};

void PrintTo(const layer_case &c, std::ostream *out)
{
    *out << c.name;
}

class saving_through_layers : public ::testing::TestWithParam<layer_case> {
protected:
    std::string path(const std::string &name) const { return folder + "/" + name; }

    // The disk under the layer (a small btrfs, full, or the scratch folder),
    // the layer over it at `folder`, and the input and earlier output there;
    // false with a reason where this machine cannot.
    bool arrange(const layer_case &c, std::string *reason)
    {
        if (getuid() != 0 || !enter_private_mount_namespace()) {
            *reason = "needs root and a mount namespace of its own to mount";
            return false;
        }
        std::string layer = c.layer;
        std::string tool = layer.substr(0, layer.find(' '));
        if (tool != "overlay" && tool != "plain" && !have_tool(tool)) {
            *reason = "no " + tool + " here (scripts/install-deps.sh --test installs it)";
            return false;
        }
        if (tool != "overlay" && tool != "plain" && access("/dev/fuse", R_OK | W_OK) != 0) {
            *reason = "no /dev/fuse here";
            return false;
        }
        if (tool == "overlay" && read_file_bytes("/proc/filesystems").find("\toverlay\n") == std::string::npos &&
            std::system("modprobe overlay >/dev/null 2>&1") != 0) {
            *reason = "this kernel has no overlayfs";
            return false;
        }
        std::string disk = below.file("disk");
        mkdir(disk.c_str(), 0755);
        if (c.on_full_btrfs) {
            if (read_file_bytes("/proc/filesystems").find("\tbtrfs\n") == std::string::npos &&
                std::system("modprobe btrfs >/dev/null 2>&1") != 0) {
                *reason = "this kernel has no btrfs";
                return false;
            }
            btrfs = std::make_unique<btrfs_mount>(below.path(), disk);
            if (!btrfs->mounted()) {
                *reason = "no btrfs on a loop device here (mkfs.btrfs, losetup)";
                return false;
            }
        }
        write_rgba_png(below.file("in.png"), 64, 64, noise_words(64 * 64, 47));
        std::string png = read_file_bytes(below.file("in.png"));
        if (tool == "overlay") {
            // The upper layer on a file system of its own where the lower
            // one's file is copied up, so the copy has another inode.
            std::string upper = disk;
            mkdir((disk + "/lower").c_str(), 0755);
            if (c.empty_lower_output) {
                write_file_bytes(disk + "/lower/in_.dsm", "");
                chmod((disk + "/lower/in_.dsm").c_str(), 0600);
                upper = below.file("upper-disk");
                mkdir(upper.c_str(), 0755);
                upper_disk = std::make_unique<test_mount>("quenvar-upper", upper, "tmpfs", 0, "size=4m");
            }
            mkdir((upper + "/upper").c_str(), 0755);
            mkdir((upper + "/work").c_str(), 0755);
            overlay = std::make_unique<test_mount>("overlay", folder, "overlay", 0,
                                                   "lowerdir=" + disk + "/lower,upperdir=" + upper +
                                                       "/upper,workdir=" + upper + "/work");
            if (!overlay->mounted()) {
                *reason = std::string("overlayfs cannot be mounted here: ") + std::strerror(errno);
                return false;
            }
        } else if (tool == "fusefat") {
            std::string image = below.file("fat.img");
            if (!have_tool("mkfs.vfat") ||
                std::system(("truncate -s 8M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null 2>&1").c_str()) !=
                    0) {
                *reason = "no mkfs.vfat here (dosfstools)";
                return false;
            }
            std::string more = layer.find("hard_remove") != std::string::npos ? ",hard_remove" : "";
            fuse = std::make_unique<fuse_mount>("fusefat -o rw+" + more + " '" + image + "' '" + folder + "'", folder);
        } else if (tool == "bindfs") {
            fuse = std::make_unique<fuse_mount>(layer + " '" + disk + "' '" + folder + "'", folder);
        } else {
            disk = folder;
        }
        if (fuse != nullptr && !fuse->mounted()) {
            *reason = "cannot mount " + layer + " here";
            return false;
        }
        write_file_bytes(path("in.png"), png);
        written = path("in_.dsm");
        if (c.bind_mounted) {
            write_file_bytes(written, earlier_text);
            write_file_bytes(below.file("mounted.dsm"), earlier_long_text);
            bind = std::make_unique<test_mount>(below.file("mounted.dsm"), written, nullptr, MS_BIND);
            if (!bind->mounted()) {
                *reason = std::string("cannot bind-mount a file here: ") + std::strerror(errno);
                return false;
            }
            written = below.file("mounted.dsm");
        } else if (!c.empty_lower_output) {
            write_file_bytes(written, earlier_long_text);
        }
        if (c.hard_linked && link(written.c_str(), path("other.dsm").c_str()) != 0) {
            *reason = std::string("no hard links here: ") + std::strerror(errno);
            return false;
        }
        if (c.owner_only_with_attribute) {
            chmod(folder.c_str(), 0777);
            if (setxattr(written.c_str(), "user.origin", "drawn by hand", 13, 0) != 0) {
                *reason = "no user attributes on this file system";
                return false;
            }
            chown(written.c_str(), nobody, nobody);
            chmod(written.c_str(), 0200);
            options.as_nobody = true;
        }
        if (c.on_full_btrfs) {
            fill_file_system(folder);
            sync();
        }
        return true;
    }

    scratch_folder scratch;
    scratch_folder below;
    const std::string &folder = scratch.path();
    std::string written; // where the output's text lies
    child_options options;
    std::unique_ptr<btrfs_mount> btrfs;
    std::unique_ptr<test_mount> upper_disk;
    std::unique_ptr<test_mount> overlay;
    std::unique_ptr<fuse_mount> fuse;
    std::unique_ptr<test_mount> bind;
};

TEST_P(saving_through_layers, keeps_the_earlier_text_or_saves_the_new)
{
    const layer_case &c = GetParam();
    std::string reason;
    if (!arrange(c, &reason)) {
        GTEST_SKIP() << reason;
    }
    struct stat before = status_of(written);
    program_run run = run_program({"in.png"}, folder, options);
    if (run.status == 125) {
        GTEST_SKIP() << "cannot run the program as the user nobody here";
    }
    std::string text = read_file_bytes(written);
    bool whole_new = is_whole_dsm(text, "in_.dsm", 64 * 64 / 2);
    switch (c.expect) {
    case outcome::earlier_on_every_name:
        EXPECT_EQ(run.status, 255);
        EXPECT_NE(run.stderr_text.find("quenvar: in_.dsm: No space left on device\n"), std::string::npos)
            << run.stderr_text;
        EXPECT_EQ(text, earlier_long_text);
        EXPECT_EQ(read_file_bytes(path("other.dsm")), earlier_long_text);
        break;
    case outcome::never_empty:
        EXPECT_TRUE(run.status == 0 ? whole_new : text == earlier_long_text) << run.stderr_text;
        break;
    case outcome::saved:
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_TRUE(whole_new);
        break;
    case outcome::replaced:
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_TRUE(whole_new);
        EXPECT_NE(status_of(written).st_ino, before.st_ino);
        break;
    case outcome::in_place: {
        ASSERT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_TRUE(whole_new);
        struct stat after = status_of(written);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        break;
    }
    }
    if (c.owner_only_with_attribute) {
        char value[64] = {};
        ssize_t size = getxattr(written.c_str(), "user.origin", value, sizeof value);
        EXPECT_EQ(std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0), "drawn by hand");
        EXPECT_EQ(status_of(written).st_uid, nobody);
    }
    if (c.empty_lower_output) {
        EXPECT_EQ(status_of(written).st_mode & 07777, 0600u) << "the copied-up output was taken for the run's own";
    }
    for (const auto &[name, left] : folder_snapshot(folder)) {
        EXPECT_FALSE(name.starts_with(".quenvar-")) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, saving_through_layers,
    ::testing::Values(
        layer_case{"hard_linked_on_a_full_btrfs_under_overlayfs", "overlay", true, true, false, false, false,
                   outcome::earlier_on_every_name},
        layer_case{"hard_linked_on_a_full_btrfs_under_bindfs", "bindfs", true, true, false, false, false,
                   outcome::earlier_on_every_name},
        layer_case{"bind_mounted_output_in_a_hard_remove_view", "bindfs -o hard_remove", false, false, true, false,
                   false, outcome::never_empty},
        layer_case{"bind_mounted_output_on_a_hard_remove_disk", "fusefat -o hard_remove", false, false, true, false,
                   false, outcome::saved},
        layer_case{"bind_mounted_output", "plain", false, false, true, false, false, outcome::never_empty},
        layer_case{"disk_without_chmod_replaced", "fusefat", false, false, false, false, false, outcome::replaced},
        layer_case{"view_refusing_chmod_saved_in_place", "bindfs --chmod-deny", false, false, false, false, false,
                   outcome::in_place},
        layer_case{"hard_remove_view_refusing_the_move_saved_in_place", "bindfs -o hard_remove --rename-deny", false,
                   false, false, false, false, outcome::in_place},
        layer_case{"owner_only_output_with_a_user_attribute", "plain", false, false, false, true, false,
                   outcome::in_place},
        layer_case{"empty_lower_output_copied_up_and_kept", "overlay", false, false, false, false, true,
                   outcome::replaced}),
    [](const ::testing::TestParamInfo<layer_case> &param) { return std::string(param.param.name); });

// ---- Waits that Ctrl+C ends ---------------------------------------------------

// Makes this process's record locks and flock calls find another program's
// lock, for ever, as a reader that never lets go would.
bool make_every_lock_busy()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EWOULDBLOCK),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_syscall_filter(filter);
}

// The program on in.png in `folder`, standard error to `stderr_path`, every
// lock it tries held by another program when `locks_busy`; exit status 3
// where the filter cannot be set.
pid_t start_program(const std::string &folder, const std::string &stderr_path, bool locks_busy)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int stderr_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null_fd < 0 || stderr_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(stderr_fd, 2) < 0 ||
            chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        std::signal(SIGINT, SIG_DFL);
        if (locks_busy && !make_every_lock_busy()) {
            _exit(3);
        }
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(QUENVAR_PROGRAM, QUENVAR_PROGRAM, "in.png", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits up to `limit` for `pid` to end; its wait status, or -1 (then it is
// killed) when it did not.
int wait_at_most(pid_t pid, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    int wait_status = 0;
    while (waitpid(pid, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wait_status;
}

enum class wait_kind {
    lock_in_place,       // a hard-linked output
    lock_move_refused,   // a bind-mounted output, written in place (no file can be moved over it)
    lock_created_at_end, // a new output in an append-only folder
    fifo_reader_stalled, // a FIFO whose reader opened it and reads nothing
};

struct wait_case {
    const char *name;
    wait_kind kind;
};

void PrintTo(const wait_case &c, std::ostream *out)
{
    *out << c.name;
}

class waiting_save : public ::testing::TestWithParam<wait_case> {};

// Whatever the save waits for (another program's lock on each route that
// writes in place, a FIFO's reader that stops reading), Ctrl+C ends the
// run at once, and the earlier text stays whole.
TEST_P(waiting_save, ends_at_once_on_ctrl_c)
{
    const wait_case &c = GetParam();
    scratch_folder scratch;
    scratch_folder elsewhere;
    const std::string &folder = scratch.path();
    std::string stderr_path = elsewhere.file("stderr");
    // A DSM of about 900 KB: far more than a pipe holds.
    write_rgba_png(folder + "/in.png", 256, 256, noise_words(256 * 256, 53));
    std::string written = folder + "/in_.dsm";
    std::unique_ptr<test_mount> bind;
    std::unique_ptr<append_only_folder_flag> append_only;
    int reader = -1;
    switch (c.kind) {
    case wait_kind::lock_in_place:
        write_file_bytes(written, earlier_text);
        link(written.c_str(), (folder + "/other.dsm").c_str());
        break;
    case wait_kind::lock_move_refused:
        if (getuid() != 0 || !enter_private_mount_namespace()) {
            GTEST_SKIP() << "needs root and a mount namespace of its own to mount";
        }
        write_file_bytes(written, earlier_text);
        write_file_bytes(elsewhere.file("mounted.dsm"), earlier_text);
        bind = std::make_unique<test_mount>(elsewhere.file("mounted.dsm"), written, nullptr, MS_BIND);
        ASSERT_TRUE(bind->mounted()) << std::strerror(errno);
        written = elsewhere.file("mounted.dsm");
        break;
    case wait_kind::lock_created_at_end:
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root to set the append-only flag";
        }
        append_only = std::make_unique<append_only_folder_flag>(folder);
        if (!append_only->set) {
            GTEST_SKIP() << "this file system has no append-only folders";
        }
        break;
    case wait_kind::fifo_reader_stalled:
        ASSERT_EQ(mkfifo(written.c_str(), 0644), 0);
        reader = open(written.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
    }
    bool locks = c.kind != wait_kind::fifo_reader_stalled;
    pid_t pid = start_program(folder, stderr_path, locks);
    bool waiting = false;
    for (int waited = 0; waited < 500 && !waiting; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (locks) {
            waiting = read_file_bytes(stderr_path).find(waiting_line) != std::string::npos;
        } else {
            waiting =
                read_file_bytes("/proc/" + std::to_string(pid) + "/wchan").find("pipe_write") != std::string::npos;
        }
    }
    int early = 0;
    if (waitpid(pid, &early, WNOHANG) == pid) {
        ASSERT_FALSE(WIFEXITED(early) && WEXITSTATUS(early) == 3) << "cannot filter system calls here";
        FAIL() << "the run ended before it waited: " << read_file_bytes(stderr_path);
    }
    EXPECT_TRUE(waiting) << read_file_bytes(stderr_path);
    kill(pid, SIGINT);
    int wait_status = wait_at_most(pid, std::chrono::seconds(3));
    if (reader >= 0) {
        close(reader);
    }
    ASSERT_NE(wait_status, -1) << "Ctrl+C did not end the wait";
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGINT);
    switch (c.kind) {
    case wait_kind::lock_in_place:
        EXPECT_EQ(read_file_bytes(folder + "/other.dsm"), earlier_text);
        [[fallthrough]];
    case wait_kind::lock_move_refused:
        EXPECT_EQ(read_file_bytes(written), earlier_text);
        break;
    case wait_kind::lock_created_at_end:
        // The folder keeps every name: the output made for the text stays,
        // empty, where no run may take it away again.
        EXPECT_TRUE(!file_exists(written) || read_file_bytes(written).empty());
        break;
    case wait_kind::fifo_reader_stalled:
        std::remove(written.c_str()); // no reader of the snapshot waits on it
        break;
    }
    for (const auto &[name, left] : folder_snapshot(folder)) {
        EXPECT_FALSE(name.starts_with(".quenvar-")) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, waiting_save,
    ::testing::Values(wait_case{"lock_on_a_hard_linked_output", wait_kind::lock_in_place},
                      wait_case{"lock_on_a_bind_mounted_output", wait_kind::lock_move_refused},
                      wait_case{"lock_on_a_new_output_in_an_append_only_folder", wait_kind::lock_created_at_end},
                      wait_case{"fifo_whose_reader_reads_nothing", wait_kind::fifo_reader_stalled}),
    [](const ::testing::TestParamInfo<wait_case> &param) { return std::string(param.param.name); });

// ---- Two runs that create one output ---------------------------------------

// Two runs at once over an output that is not there yet, as a make -j
// build starts them: both succeed, and the output is one whole text.
TEST(saving_beside_other_writers, two_runs_creating_one_output_both_succeed)
{
    scratch_folder scratch;
    scratch_folder elsewhere;
    const std::string &folder = scratch.path();
    write_rgba_png(folder + "/in.png", 16, 16, noise_words(16 * 16, 59));
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::remove((folder + "/in_.dsm").c_str());
        pid_t first = start_program(folder, elsewhere.file("first"), false);
        pid_t second = start_program(folder, elsewhere.file("second"), false);
        int first_status = wait_at_most(first, std::chrono::seconds(20));
        int second_status = wait_at_most(second, std::chrono::seconds(20));
        ASSERT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0)
            << "attempt " << attempt << ": " << read_file_bytes(elsewhere.file("first"));
        ASSERT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0)
            << "attempt " << attempt << ": " << read_file_bytes(elsewhere.file("second"));
        ASSERT_TRUE(is_whole_dsm(read_file_bytes(folder + "/in_.dsm"), "in_.dsm", 16 * 16 / 2));
        ASSERT_EQ(folder_snapshot(folder).size(), 2u);
    }
}

// ---- An output swapped just as the new file is moved there -----------------

// Installs a filter that stops this thread's every rename until `listener`
// lets it go on; false where the kernel has no such filters.
bool stop_every_rename(int *listener)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    *listener =
        static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    return *listener >= 0;
}

// Another member of a shared folder, for the one rename it is told of:
// exchanges the named new file with a file of its own
// (renameat2 RENAME_EXCHANGE), then lets the rename go on.
void swap_before_the_rename(int listener, const std::string &folder)
{
    seccomp_notif request{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        return;
    }
    int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const auto &[name, text] : folder_snapshot(folder)) {
        if (name.starts_with(".quenvar-")) {
            renameat2(dir, name.c_str(), dir, "theirs", RENAME_EXCHANGE);
        }
    }
    close(dir);
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// The rename then puts the other member's file at the output: the save
// sees that its name does not hold the new file, and fails.
TEST(saving_beside_other_writers, output_swapped_as_it_is_moved_is_detected)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    write_file_bytes(folder + "/out.dsm", earlier_text);
    write_file_bytes(folder + "/theirs", "theirs\n");
    pid_t pid = fork();
    if (pid == 0) {
        int listener = -1;
        std::thread other_member; // made before the filter, so its own calls go unfiltered
        int ready[2];
        if (pipe(ready) != 0) {
            _exit(3);
        }
        other_member = std::thread([&] {
            char byte = 0;
            if (read(ready[0], &byte, 1) == 1 && byte == 'y') {
                swap_before_the_rename(listener, folder);
            }
        });
        bool filtered = stop_every_rename(&listener);
        ssize_t told = write(ready[1], filtered ? "y" : "n", 1);
        if (!filtered || told != 1) {
            other_member.join();
            _exit(3);
        }
        output_file out;
        if (open_output_file((folder + "/out.dsm").c_str(), &out) != 0) {
            _exit(1);
        }
        std::fputs("the new text", out.file);
        int result = finish_output_file(&out);
        int error = errno;
        other_member.join();
        _exit(result == -1 && error == EEXIST ? 0 : 2);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 3) {
        GTEST_SKIP() << "cannot stop system calls for another thread here";
    }
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << "the swap went unseen";
    EXPECT_EQ(read_file_bytes(folder + "/out.dsm"), "theirs\n");
    EXPECT_EQ(read_file_bytes(folder + "/theirs"), "the new text");
}

// ---- File systems without locks -------------------------------------------

// Makes this process's record locks (fcntl F_OFD_SETLK) fail with ENOLCK, as
// on a file system without them, and its flock calls too when `flock_too`.
bool make_locks_missing(bool flock_too)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, flock_too ? SECCOMP_RET_ERRNO | ENOLCK : SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_syscall_filter(filter);
}

// A hard-linked output, written in place where the file system keeps no
// record locks (then locked with flock) or no locks at all (then written
// unlocked): the save succeeds and says which, in one line.
TEST(saving_beside_other_writers, file_system_without_locks_says_how_it_wrote)
{
    struct lock_case {
        bool flock_too;
        const char *line;
    };
    for (lock_case c : {lock_case{false, "the file system keeps no record locks: locked with flock instead\n"},
                        lock_case{true, "the file system keeps no locks: written in place unlocked\n"}}) {
        SCOPED_TRACE(c.line);
        scratch_folder scratch;
        const std::string &folder = scratch.path();
        write_file_bytes(folder + "/out.dsm", earlier_text);
        ASSERT_EQ(link((folder + "/out.dsm").c_str(), (folder + "/other.dsm").c_str()), 0);
        std::string said = folder + "/said";
        pid_t pid = fork();
        if (pid == 0) {
            int line_file = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (line_file < 0 || dup2(line_file, STDERR_FILENO) < 0 || !make_locks_missing(c.flock_too)) {
                _exit(3);
            }
            output_file out;
            if (open_output_file((folder + "/out.dsm").c_str(), &out) != 0) {
                _exit(1);
            }
            std::fputs("the new text", out.file);
            _exit(finish_output_file(&out) == 0 ? 0 : 2);
        }
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 3) {
            GTEST_SKIP() << "cannot filter system calls here";
        }
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
        EXPECT_EQ(read_file_bytes(said), "quenvar: " + folder + "/out.dsm: " + c.line);
        EXPECT_EQ(read_file_bytes(folder + "/out.dsm"), "the new text");
        EXPECT_EQ(read_file_bytes(folder + "/other.dsm"), "the new text");
        std::remove(said.c_str());
    }
}

// ---- A new output in an append-only folder ---------------------------------

// Sets or clears a folder's append-only flag (chattr +a); false where the
// file system has none.
bool set_append_only(const std::string &folder, bool on)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return done;
}

// The folder keeps every name, so the output can only be made where it is
// written. It is made once the whole text is there, and the run's signals
// wait from then to its last byte: SIGTERM at any moment leaves no output or
// a whole one, never an empty one.
TEST(saving_beside_other_writers, sigterm_in_an_append_only_folder_leaves_no_empty_output)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to set the append-only flag";
    }
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    write_rgba_png(folder + "/in.png", 256, 256, noise_words(256 * 256, 41));
    int outputs_left = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (!set_append_only(folder, true)) {
            GTEST_SKIP() << "this file system has no append-only folders";
        }
        child_process run(QUENVAR_PROGRAM, {"in.png"}, folder);
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
        kill(run.pid(), SIGTERM);
        run.wait(std::chrono::seconds(30));
        set_append_only(folder, false);
        if (file_exists(folder + "/in_.dsm")) {
            ++outputs_left;
            EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder + "/in_.dsm"), "in_.dsm", 256 * 256 / 2))
                << "after " << attempt << " ms";
            std::remove((folder + "/in_.dsm").c_str());
        }
        EXPECT_EQ(folder_snapshot(folder).size(), 1u);
    }
    RecordProperty("outputs_left", outputs_left);
}

// ---- The run's folder, opened once -----------------------------------------

// `work/secret.csv` in a folder others may write: once the run has read its
// input, another member renames `work` and puts a link to another folder in
// its place. The output still lands beside the input, never in the other
// folder.
TEST(saving_beside_other_writers, folder_flipped_to_a_link_after_the_input_is_read)
{
    scratch_folder scratch;
    const std::string &folder = scratch.path();
    std::string csv;
    for (int row = 0; row < 256; ++row) {
        for (int column = 0; column < 256; ++column) {
            csv += (column == 0 ? "" : ",") + std::to_string(row * 256 + column);
        }
        csv += "\n";
    }
    mkdir((folder + "/elsewhere").c_str(), 0755);
    int flipped_runs = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string remove_work = "rm -rf '";
        remove_work += folder;
        remove_work += "/work' '";
        remove_work += folder;
        remove_work += "/work.moved'";
        std::system(remove_work.c_str());
        std::remove((folder + "/elsewhere/secret.png").c_str());
        mkdir((folder + "/work").c_str(), 0755);
        write_file_bytes(folder + "/work/secret.csv", csv);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, (folder + "/work/secret.csv").c_str(), IN_CLOSE_NOWRITE), 0);
        child_process run(QUENVAR_PROGRAM, {"work/secret.csv"}, folder);
        pollfd ready{watch, POLLIN, 0};
        char events[4096];
        bool closed = poll(&ready, 1, 10000) == 1 && read(watch, events, sizeof events) > 0;
        bool flipped = closed && run.running() &&
                       rename((folder + "/work").c_str(), (folder + "/work.moved").c_str()) == 0 &&
                       symlink("elsewhere", (folder + "/work").c_str()) == 0;
        close(watch);
        EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0) << run.stderr_text();
        EXPECT_FALSE(file_exists(folder + "/elsewhere/secret.png")) << "saved through the link";
        if (flipped) {
            ++flipped_runs;
            EXPECT_TRUE(file_exists(folder + "/work.moved/secret.png"));
        }
    }
    EXPECT_GT(flipped_runs, 0);
}

} // namespace

// sshfs gives every file one link and no attributes, so the save cannot see
// a hard-linked output's other name: it replaces the file, and says what
// that cannot keep. The new text is whole and nothing is left beside it.
TEST(saving_beside_other_writers, sshfs_says_what_a_replacement_cannot_keep)
{
    if (!have_sshd() || !have_tool("sshfs")) {
        GTEST_SKIP() << "needs root, sshd and sshfs (openssh-server, sshfs)";
    }
    scratch_folder keys;
    scratch_folder served;
    scratch_folder view;
    loopback_sshd sshd = start_loopback_sshd(keys, "Subsystem sftp internal-sftp\n");
    ASSERT_NE(sshd.port, 0) << sshd.failure;
    write_rgba_png(served.file("in.png"), 8, 8, noise_words(64, 3));
    write_file_bytes(served.file("in_.dsm"), earlier_text);
    ASSERT_EQ(link(served.file("in_.dsm").c_str(), served.file("other_.dsm").c_str()), 0);
    fuse_mount sshfs("sshfs -p " + std::to_string(sshd.port) + " -o IdentityFile='" + keys.file("user_key") +
                         "',StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes root@127.0.0.1:'" +
                         served.path() + "' '" + view.path() + "'",
                     view.path());
    if (!sshfs.mounted()) {
        GTEST_SKIP() << "cannot mount sshfs here (no /dev/fuse, or no right to mount)";
    }

    program_run run = run_program({"in.png"}, view.path());
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, "quenvar: in_.dsm: the file system does not report hard links: any other name of the "
                               "file keeps the earlier text\n"
                               "quenvar: in_.dsm: the file system reports no attributes or access list: any the file "
                               "had are not kept\n");
    EXPECT_TRUE(is_whole_dsm(read_file_bytes(served.file("in_.dsm")), "in_.dsm", 32));
    EXPECT_EQ(read_file_bytes(served.file("other_.dsm")), earlier_text);
    for (const auto &[name, left] : folder_snapshot(served.path())) {
        EXPECT_FALSE(name.starts_with(".quenvar-")) << name;
    }
}
