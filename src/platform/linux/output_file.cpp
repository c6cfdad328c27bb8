// The save's steps on Linux and other POSIX systems (save_policy.h), all
// through descriptors taken once: the run's folder, opened before the input
// is read, the output's folder (the run's, where the output lies there) and,
// where there is one, the output itself, opened as fopen(path, "wb") opens
// it (with O_CREAT, so the kernel's guards of sticky folders apply) and
// never emptied. The replacement is an unnamed temporary file in that folder
// (a short named one, removed by a signal handler, where the file system has
// no unnamed ones), linked at the output's name or moved over the output
// with renameat once complete; the writers write the new text straight into
// it. Text written in place waits in memory until it is whole, and then goes
// through the held descriptor.
// The steps report facts and act; save_policy.cpp decides, and holds the
// signals (save_signals.cpp).
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/linux/save_signals.h"
#include "platform/save_policy.h"

// One output being saved.
struct platform_output {
    int folder = -1;              // the folder of the file written
    bool folder_borrowed = false; // it is the run's folder, closed with the run
    std::string target;           // its name there: the path's last name, or a link's target
    int output = -1;              // the output, held from the start (or from its creation) for writing
    struct stat identity {};      // what `output` was when it was opened
    int temp = -1;                // the replacement, open for reading and writing
    std::string temp_name;        // the replacement's name in `folder`; empty while it has none
    bool unnamed = false;         // the replacement has no name until it is complete
    char *bytes = nullptr;        // the buffer of the new text of a file written in place, until it is taken
    std::size_t size = 0;
    bool locked_by_flock = false; // where open-file-description locks are missing
    bool locked = false;
};

namespace {

constexpr int link_depth_limit = 40;
constexpr char access_list_attribute[] = "system.posix_acl_access";

// ---- Where the output goes ------------------------------------------------

// "a/b/c" gives the folder "a/b" and the name "c"; "c" gives "." and "c".
void split_path(const std::string &path, std::string *folder, std::string *name)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder->assign(1, '.');
        *name = path;
        return;
    }
    folder->assign(path, 0, slash == 0 ? 1 : slash);
    name->assign(path, slash + 1);
}

// The run's folder: the folder of its input, opened once; `run_folder_path`
// is that folder as the input's path names it.
int run_folder_fd = -1;
std::string run_folder_path;

// The folder `folder_path` names: the run's, borrowed, when it is that one.
int open_folder(const std::string &folder_path, bool *borrowed)
{
    *borrowed = run_folder_fd >= 0 && folder_path == run_folder_path;
    return *borrowed ? run_folder_fd : open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void close_folder(int folder, bool borrowed)
{
    if (folder >= 0 && !borrowed) {
        close(folder);
    }
}

// A link that someone else left in a world-writable sticky folder is not
// followed: that is how such a folder's other users redirect a save.
bool may_follow_link(int folder, const struct stat &link)
{
    struct stat folder_status {};
    if (fstat(folder, &folder_status) != 0) {
        return false;
    }
    bool shared_sticky = (folder_status.st_mode & S_ISVTX) != 0 && (folder_status.st_mode & S_IWOTH) != 0;
    return !shared_sticky || link.st_uid == geteuid() || link.st_uid == folder_status.st_uid;
}

// A short name, unlikely to be taken, for a temporary file.
std::string random_temporary_name()
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    unsigned char bytes[10];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        unsigned seed = static_cast<unsigned>(getpid()) * 2654435761U + ++counter * 40503U;
        for (unsigned char &byte : bytes) {
            seed = seed * 1103515245U + 12345U;
            byte = static_cast<unsigned char>(seed >> 16);
        }
    }
    std::string name = ".quenvar-";
    for (unsigned char byte : bytes) {
        name += letters[byte % (sizeof letters - 1)];
    }
    return name;
}

// Opens the folder of the file to write (the run's, where the path names
// it) and names the file in it, following links at the path's last name.
// Another user's link in a shared sticky folder is refused (EACCES, as the
// kernel refuses such links where it guards sticky folders). Fails where
// fopen would.
int find_target(const std::string &path, platform_output *output)
{
    std::string folder_path;
    std::string name;
    split_path(path, &folder_path, &name);
    bool borrowed = false;
    int folder = open_folder(folder_path, &borrowed);
    int error = folder < 0 ? errno : ELOOP;
    for (int depth = 0; folder >= 0 && depth <= link_depth_limit; ++depth) {
        struct stat status {};
        if (name.empty() || name == "." || name == "..") {
            error = EISDIR;
            break;
        }
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
            error = errno;
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            output->folder = folder;
            output->folder_borrowed = borrowed;
            output->target = name;
            return 0;
        }
        if (!may_follow_link(folder, status)) {
            error = EACCES;
            break;
        }
        std::string link(PATH_MAX, '\0');
        ssize_t length = readlinkat(folder, name.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
            error = length < 0 ? errno : ENAMETOOLONG;
            break;
        }
        link.resize(static_cast<std::size_t>(length));
        std::string next_folder;
        split_path(link, &next_folder, &name);
        int next = openat(link[0] == '/' ? AT_FDCWD : folder, next_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        error = next < 0 ? errno : ELOOP;
        close_folder(folder, borrowed);
        folder = next;
        borrowed = false;
    }
    close_folder(folder, borrowed);
    return error;
}

// What the folder lets this run do with names in it.
void describe_folder(int folder, const struct stat *file, output_facts *facts)
{
    struct statx folder_status {};
    if (statx(folder, "", AT_EMPTY_PATH, STATX_MODE, &folder_status) != 0) {
        struct stat status {};
        folder_status.stx_mode = fstat(folder, &status) == 0 ? static_cast<std::uint16_t>(status.st_mode) : 0;
    }
    facts->folder_writable = faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
    facts->folder_append_only = (folder_status.stx_attributes & STATX_ATTR_APPEND) != 0;
    facts->others_file_in_sticky_folder =
        file != nullptr && (folder_status.stx_mode & S_ISVTX) != 0 && file->st_uid != geteuid();
}

file_identity identity_of(const struct stat &status)
{
    return file_identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool same_file(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// ---- What the file system is ------------------------------------------------

constexpr long ext_magic = 0xef53; // ext2, ext3, ext4
constexpr long xfs_magic = 0x58465342;
constexpr long tmpfs_magic = 0x01021994;
constexpr long fuse_magic = 0x65735546;

long file_system_type(int fd)
{
    struct statfs status {};
    return fstatfs(fd, &status) == 0 ? static_cast<long>(status.f_type) : 0;
}

// The type /proc/self/mountinfo gives the mount `fd` lies on ("fuse.sshfs"),
// or "" where it cannot be found.
std::string mount_type(int fd)
{
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0) {
        return "";
    }
    std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) {
        return "";
    }
    std::string type;
    char line[4096];
    std::string id = std::to_string(status.stx_mnt_id) + " ";
    while (type.empty() && std::fgets(line, sizeof line, mounts) != nullptr) {
        std::string text = line;
        std::size_t separator = text.find(" - ");
        if (text.starts_with(id) && separator != std::string::npos) {
            std::size_t end = text.find(' ', separator + 3);
            type = text.substr(separator + 3, end == std::string::npos ? std::string::npos : end - separator - 3);
        }
    }
    std::fclose(mounts);
    return type;
}

// Whether a file on xfs shares blocks with another (a reflinked copy): its
// overwrite then needs new blocks, as on a copy-on-write file system. True
// where the map cannot be read.
bool shares_blocks(int fd)
{
    constexpr unsigned batch = 32;
    alignas(fiemap) unsigned char buffer[sizeof(fiemap) + batch * sizeof(fiemap_extent)] = {};
    auto *map = reinterpret_cast<fiemap *>(buffer);
    std::uint64_t start = 0;
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = batch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            return true;
        }
        if (map->fm_mapped_extents == 0) {
            return false;
        }
        for (unsigned at = 0; at < map->fm_mapped_extents; ++at) {
            const fiemap_extent &extent = map->fm_extents[at];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
                return true;
            }
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return false;
            }
            start = extent.fe_logical + extent.fe_length;
        }
    }
}

// The file systems whose blocks reserved for a file (fallocate) are known to
// take its overwrite: ext2/3/4, tmpfs, and xfs for a file that shares no
// blocks. Every other (btrfs, ZFS, bcachefs write every block anew; overlay,
// FUSE and network file systems say their own type, not the disk's) is not
// trusted to.
bool reservation_holds(int fd)
{
    long type = file_system_type(fd);
    return type == ext_magic || type == tmpfs_magic || (type == xfs_magic && !shares_blocks(fd));
}

// Where the file system reports a file's hard links and attributes: sshfs
// gives every file one link and no attributes.
void describe_file_system(int fd, output_facts *facts)
{
    if (file_system_type(fd) == fuse_magic && mount_type(fd) == "fuse.sshfs") {
        facts->links_reported = false;
        facts->attributes_reported = false;
    }
}

// ---- The file being written -----------------------------------------------

// The earlier file's access list goes to the new one; a new file that
// inherited a list from its folder loses it when the earlier had none.
int copy_access_list(int from, int to)
{
    ssize_t size = fgetxattr(from, access_list_attribute, nullptr, 0);
    if (size < 0) {
        if (errno != ENODATA) {
            return errno;
        }
        return fremovexattr(to, access_list_attribute) == 0 || errno == ENODATA || errno == ENOTSUP ? 0 : errno;
    }
    std::string list(static_cast<std::size_t>(size), '\0');
    size = fgetxattr(from, access_list_attribute, list.data(), list.size());
    if (size < 0 || fsetxattr(to, access_list_attribute, list.data(), static_cast<std::size_t>(size), 0) != 0) {
        return errno;
    }
    return 0;
}

// The earlier file's user attributes ("user.*") go to the new one. Reading
// them needs read permission on the earlier file.
int copy_user_attributes(int from, int to)
{
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0) {
        return size == 0 ? 0 : errno;
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    size = flistxattr(from, names.data(), names.size());
    if (size < 0) {
        return errno;
    }
    names.resize(static_cast<std::size_t>(size));
    std::string value;
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char *name = names.c_str() + at;
        if (std::strncmp(name, "user.", 5) != 0) {
            continue;
        }
        ssize_t length = fgetxattr(from, name, nullptr, 0);
        if (length >= 0) {
            value.resize(static_cast<std::size_t>(length));
            length = fgetxattr(from, name, value.data(), value.size());
        }
        if (length < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) {
            return errno;
        }
    }
    return 0;
}

// Whether the file just opened at the output's name is the one `seen` there
// before: the same inode, or, where the open copied it up to another layer
// (overlayfs gives the copy a new inode), the same kind, owner, length and
// modification time.
bool is_file_seen(const struct stat &held, const struct stat &seen)
{
    if (same_file(held, seen)) {
        return true;
    }
    return held.st_mode == seen.st_mode && held.st_uid == seen.st_uid && held.st_gid == seen.st_gid &&
           held.st_size == seen.st_size && held.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
           held.st_mtim.tv_nsec == seen.st_mtim.tv_nsec;
}

// Whether the open made `made` itself: an empty plain file of this user's,
// with one name, changed no earlier than the open began.
bool made_by_open(const struct stat &made, const struct timespec &before)
{
    bool fresh = made.st_ctim.tv_sec > before.tv_sec ||
                 (made.st_ctim.tv_sec == before.tv_sec && made.st_ctim.tv_nsec >= before.tv_nsec);
    return S_ISREG(made.st_mode) && made.st_size == 0 && made.st_uid == geteuid() && made.st_nlink == 1 && fresh;
}

// Opens the output found at the start for writing as fopen(path, "wb")
// does, with O_CREAT (so the kernel's guards of sticky folders apply) but
// without emptying it, without following a link put there since and without
// waiting for a FIFO's reader (ENXIO). `seen` is what the name led to when
// looked at; should it lead to another file by the open (the earlier one
// removed in between), a file the open itself made is taken away again and
// EAGAIN says to look once more.
int hold_output(platform_output *output, const struct stat &seen)
{
    const char *name = output->target.c_str();
    struct timespec before {};
    clock_gettime(CLOCK_REALTIME_COARSE, &before);
    before.tv_sec -= 1; // the coarse clock may lag the file system's times
    int fd = openat(output->folder, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_CREAT | O_NONBLOCK, 0666);
    if (fd < 0) {
        return errno;
    }
    int error = fstat(fd, &output->identity) == 0 ? 0 : errno;
    if (error == 0 && !is_file_seen(output->identity, seen)) {
        struct stat now {};
        if (made_by_open(output->identity, before) && fstatat(output->folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(now, output->identity)) {
            unlinkat(output->folder, name, 0);
        }
        error = EAGAIN;
    }
    // Writes to a plain file never wait, so only a special file needs the
    // flag taken off again.
    if (error == 0 && !S_ISREG(output->identity.st_mode) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    if (error != 0) {
        close(fd);
        return error;
    }
    output->output = fd;
    return 0;
}

// Whether the file held is mounted at its name (a bind mount), so that no
// file can be moved over it: the mount's root where the kernel says so, a
// file of another device than its folder's otherwise.
bool is_mount_point(const platform_output *output)
{
    struct statx status {};
    if (statx(output->output, "", AT_EMPTY_PATH, 0, &status) == 0 &&
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat folder {};
    return fstat(output->folder, &folder) == 0 && folder.st_dev != output->identity.st_dev;
}

// The facts of the output held.
void describe_output(const platform_output *output, output_facts *facts)
{
    const struct stat &held = output->identity;
    facts->kind = S_ISREG(held.st_mode) ? output_kind::plain : output_kind::special;
    facts->identity = identity_of(held);
    facts->links = static_cast<std::uint64_t>(held.st_nlink);
    facts->length = static_cast<std::uint64_t>(held.st_size);
    facts->mount_point = is_mount_point(output);
    describe_folder(output->folder, &held, facts);
    describe_file_system(output->output, facts);
}

// The writers hand over a few kilobytes at a time; this buffer writes the
// file in large pieces. The program has one output file at a time.
char stream_buffer[65536];

// A stream over a second descriptor of `fd`, which the state keeps.
int attach_stream(int fd, std::FILE **stream)
{
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    *stream = copy >= 0 ? fdopen(copy, "wb") : nullptr;
    if (*stream == nullptr) {
        int error = errno;
        if (copy >= 0) {
            close(copy);
        }
        return error;
    }
    std::setvbuf(*stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    return 0;
}

// An unnamed file is given its name through /proc once it is complete.
bool unnamed_files_can_be_linked()
{
    static bool proc_there = access("/proc/self/fd", X_OK) == 0;
    return proc_there;
}

// An unnamed file in the folder; EOPNOTSUPP where the file system or the
// system has none that can be linked.
int create_unnamed_file(platform_output *output, mode_t mode, int *fd)
{
    if (!unnamed_files_can_be_linked()) {
        return EOPNOTSUPP;
    }
    *fd = openat(output->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (*fd < 0) {
        return errno == EISDIR || errno == EINVAL ? EOPNOTSUPP : errno;
    }
    output->unnamed = true;
    return 0;
}

// A file of a random name in the folder, removed by a signal that ends the
// run; EEXIST where the name was taken.
int create_named_file(platform_output *output, mode_t mode, int *fd)
{
    std::string name = random_temporary_name();
    *fd = openat(output->folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (*fd < 0) {
        return errno;
    }
    struct stat status {};
    if (fstat(*fd, &status) != 0) {
        int error = errno;
        unlinkat(output->folder, name.c_str(), 0);
        close(*fd);
        *fd = -1;
        return error;
    }
    output->temp_name = name;
    arm_removal(output->folder, name.c_str(), status);
    return 0;
}

// Links the complete unnamed file at `name` in the folder.
int link_unnamed(const platform_output *output, const char *name)
{
    std::string self = "/proc/self/fd/" + std::to_string(output->temp);
    return linkat(AT_FDCWD, self.c_str(), output->folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Takes the temporary file's name away again.
int unname_temporary(platform_output *output)
{
    int error = 0;
    if (!output->temp_name.empty()) {
        error = unlinkat(output->folder, output->temp_name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
        output->temp_name.clear();
    }
    disarm_removal();
    return error;
}

// Writes all of `bytes`; `*written` counts what went.
int write_all(int fd, std::uint64_t offset, const char *bytes, std::size_t size, bool positioned, std::size_t *written)
{
    *written = 0;
    while (*written < size) {
        std::size_t done = *written;
        ssize_t put = positioned ? pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done))
                                 : write(fd, bytes + done, size - done);
        if (put < 0 && errno != EINTR) {
            return errno;
        }
        *written += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    return 0;
}

} // namespace

platform_output *new_output_state()
{
    return new platform_output{};
}

void release_output_state(platform_output *output)
{
    drop_new_text(output);
    if (output->output >= 0) {
        close(output->output);
    }
    close_folder(output->folder, output->folder_borrowed);
    delete output;
}

int enter_run_folder(const char *input_path)
{
    leave_run_folder();
    std::string name;
    split_path(input_path, &run_folder_path, &name);
    run_folder_fd = open(run_folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return run_folder_fd >= 0 ? 0 : errno;
}

void leave_run_folder()
{
    if (run_folder_fd >= 0) {
        close(run_folder_fd);
    }
    run_folder_fd = -1;
    run_folder_path.clear();
}

int open_input(const char *path, const char *mode, std::FILE **stream)
{
    std::string folder_path;
    std::string name;
    split_path(path, &folder_path, &name);
    if (run_folder_fd < 0 || folder_path != run_folder_path) {
        *stream = std::fopen(path, mode);
        return *stream != nullptr ? 0 : errno;
    }
    int fd = openat(run_folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    *stream = fd >= 0 ? fdopen(fd, mode) : nullptr;
    if (*stream == nullptr) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return error;
    }
    return 0;
}

int find_output(platform_output *output, const char *path, output_facts *facts)
{
    if (output->folder < 0) {
        int error = find_target(path, output);
        if (error != 0) {
            return error;
        }
    }
    struct stat seen {};
    if (fstatat(output->folder, output->target.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return errno;
        }
        describe_folder(output->folder, nullptr, facts);
        return 0;
    }
    int error = hold_output(output, seen);
    if (error == 0) {
        describe_output(output, facts);
    }
    return error;
}

// The guards passed on the open without waiting; this open waits for the
// reader, as fopen does.
int wait_for_reader(platform_output *output, output_facts *facts)
{
    int fd = -1;
    do {
        fd = openat(output->folder, output->target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    output->output = fd;
    if (fstat(fd, &output->identity) != 0) {
        return errno;
    }
    describe_output(output, facts);
    return 0;
}

int identify_output_name(platform_output *output, file_identity *now)
{
    struct stat status {};
    if (fstatat(output->folder, output->target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return errno;
        }
        *now = file_identity{};
        return 0;
    }
    *now = identity_of(status);
    return 0;
}

// New files get the mode and access list a plain creation gives; a
// replacement starts private to its owner and then takes the earlier file's.
int start_new_file(platform_output *output, new_file_kind kind, std::FILE **stream, file_identity *identity)
{
    mode_t mode = output->output >= 0 ? 0600 : 0666;
    int fd = -1;
    int error =
        kind == new_file_kind::unnamed ? create_unnamed_file(output, mode, &fd) : create_named_file(output, mode, &fd);
    if (error != 0) {
        return error;
    }
    output->temp = fd;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return errno;
    }
    *identity = identity_of(status);
    return attach_stream(fd, stream);
}

// Owner and group first (changing them clears the set-id bits), then the
// access list and the user attributes (while the file may still be
// written), then the mode, whose group bits are the list's mask. Each is
// tried, whatever became of the one before.
int carry_identity(platform_output *output, identity_carry *carry)
{
    const struct stat &earlier = output->identity;
    struct stat now {};
    if (fstat(output->temp, &now) != 0) {
        return errno;
    }
    if ((now.st_uid != earlier.st_uid || now.st_gid != earlier.st_gid) &&
        fchown(output->temp, earlier.st_uid, earlier.st_gid) != 0) {
        carry->owner = errno;
    }
    carry->access_list = copy_access_list(output->output, output->temp);
    carry->attributes = copy_user_attributes(output->output, output->temp);
    carry->mode = fchmod(output->temp, earlier.st_mode & 07777) == 0 ? 0 : errno;
    return 0;
}

int count_new_file_names(platform_output *output, std::uint64_t *names)
{
    struct stat status {};
    if (fstat(output->temp, &status) != 0) {
        return errno;
    }
    *names = static_cast<std::uint64_t>(status.st_nlink);
    return 0;
}

int sync_new_file(platform_output *output)
{
    return fsync(output->temp) == 0 ? 0 : errno;
}

// An unnamed file is linked at the output's name at once; a named one is
// moved there only if nothing is there.
int link_new_file(platform_output *output)
{
    const char *target = output->target.c_str();
    if (output->unnamed) {
        return link_unnamed(output, target);
    }
    if (renameat2(output->folder, output->temp_name.c_str(), output->folder, target, RENAME_NOREPLACE) != 0) {
        return errno == EINVAL ? EOPNOTSUPP : errno;
    }
    output->temp_name.clear(); // it is the output now
    disarm_removal();
    return 0;
}

// An unnamed file is given a random name for the move (EEXIST: taken), and
// loses it again should the move fail; its descriptor still reads it.
int move_new_file(platform_output *output)
{
    bool named_now = output->unnamed;
    if (named_now) {
        std::string name = random_temporary_name();
        int error = link_unnamed(output, name.c_str());
        if (error != 0) {
            return error;
        }
        output->temp_name = name;
    }
    if (renameat(output->folder, output->temp_name.c_str(), output->folder, output->target.c_str()) != 0) {
        int error = errno;
        if (named_now) {
            unname_temporary(output);
        }
        return error;
    }
    output->temp_name.clear(); // it is the output now
    disarm_removal();
    return 0;
}

// A held output is never in a move's way here.
int let_go_of_output(platform_output *)
{
    return EOPNOTSUPP;
}

int start_text_buffer(platform_output *output, std::FILE **stream)
{
    *stream = open_memstream(&output->bytes, &output->size);
    return *stream == nullptr ? errno : 0;
}

// The stream's buffer, closed, is the policy's now.
int take_text_buffer(platform_output *output, char **bytes, std::size_t *size)
{
    *bytes = output->bytes;
    *size = output->size;
    output->bytes = nullptr;
    output->size = 0;
    return 0;
}

// From the new file's own descriptor, whatever its name is now.
int read_new_text(platform_output *output, std::uint64_t offset, char *bytes, std::size_t size, std::size_t *got)
{
    *got = 0;
    if (output->temp < 0) {
        return EBADF;
    }
    ssize_t read_bytes = -1;
    do {
        read_bytes = pread(output->temp, bytes, size, static_cast<off_t>(offset));
    } while (read_bytes < 0 && errno == EINTR);
    *got = read_bytes > 0 ? static_cast<std::size_t>(read_bytes) : 0;
    return read_bytes < 0 ? errno : 0;
}

int create_output(platform_output *output, file_identity *identity)
{
    int fd = openat(output->folder, output->target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    output->output = fd;
    if (fstat(fd, &output->identity) != 0) {
        return errno;
    }
    arm_removal(output->folder, output->target.c_str(), output->identity);
    *identity = identity_of(output->identity);
    return 0;
}

void keep_created_output(platform_output *)
{
    disarm_removal();
}

// An open-file-description lock over the whole file, or flock; tried once.
int lock_output(platform_output *output, lock_kind kind)
{
    int result = 0;
    if (kind == lock_kind::record) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        while ((result = fcntl(output->output, F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {
        }
    } else {
        while ((result = flock(output->output, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
    }
    if (result != 0) {
        return errno == EACCES || errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    output->locked = true;
    output->locked_by_flock = kind == lock_kind::whole;
    return 0;
}

int unlock_output(platform_output *output)
{
    if (!output->locked) {
        return 0;
    }
    int result = 0;
    if (output->locked_by_flock) {
        result = flock(output->output, LOCK_UN);
    } else {
        struct flock lock {};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        result = fcntl(output->output, F_OFD_SETLK, &lock);
    }
    output->locked = false;
    output->locked_by_flock = false;
    return result == 0 ? 0 : errno;
}

int measure_room(platform_output *output, room_facts *room)
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        room->size_limit = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    room->reservation_holds = reservation_holds(output->output);
    struct statvfs space {};
    if (fstatvfs(output->output, &space) != 0) {
        return errno;
    }
    room->room_known = space.f_blocks != 0;
    room->free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    return 0;
}

// Blocks reserved without changing the file's length; or the file grown by
// its new part, and shrunk back when there is no room for it.
int reserve_output(platform_output *output, reserve_kind kind, std::uint64_t length)
{
    if (length == 0) {
        return 0;
    }
    if (kind == reserve_kind::blocks) {
        if (fallocate(output->output, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) {
            return 0;
        }
        return errno == ENOSYS ? EOPNOTSUPP : errno;
    }
    struct stat now {};
    if (fstat(output->output, &now) != 0) {
        return errno;
    }
    if (length <= static_cast<std::uint64_t>(now.st_size)) {
        return 0;
    }
    int error = posix_fallocate(output->output, now.st_size, static_cast<off_t>(length) - now.st_size);
    if (error != 0 && ftruncate(output->output, now.st_size) != 0) {
        return errno;
    }
    return error;
}

int write_output_at(platform_output *output, std::uint64_t offset, const char *bytes, std::size_t size,
                    std::size_t *written)
{
    return write_all(output->output, offset, bytes, size, S_ISREG(output->identity.st_mode), written);
}

int cut_output(platform_output *output, std::uint64_t length)
{
    int result = 0;
    while ((result = ftruncate(output->output, static_cast<off_t>(length))) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
}

int drop_new_text(platform_output *output)
{
    int error = unname_temporary(output);
    if (output->temp >= 0) {
        close(output->temp);
        output->temp = -1;
    }
    output->unnamed = false;
    std::free(output->bytes);
    output->bytes = nullptr;
    output->size = 0;
    return error;
}

// Removed where its name still names it and the folder lets the name go.
int remove_created_output(platform_output *output)
{
    struct stat now {};
    bool named = fstatat(output->folder, output->target.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                 same_file(now, output->identity);
    int error = named && unlinkat(output->folder, output->target.c_str(), 0) != 0 ? errno : 0;
    disarm_removal();
    return error;
}

int stream_failure(platform_output *)
{
    return errno != 0 ? errno : EIO;
}
