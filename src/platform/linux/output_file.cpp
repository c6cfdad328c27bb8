// The save's steps on Linux and other POSIX systems (save_policy.h), all
// through descriptors taken once at the start: the output's folder and, where
// there is one, the output itself, whose identity is kept. The replacement
// is an unnamed temporary file in that folder (a short named one, removed by
// a signal handler, where the file system has no unnamed ones), linked in
// and moved over the output with renameat once complete; text written in
// place waits in memory until it is whole, and then goes through the held
// descriptor under an open-file-description lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/fatal_signals.h"
#include "platform/save_policy.h"

// One output being saved.
struct platform_output {
    int folder = -1;         // the folder of the file written
    std::string target;      // its name there: the path's last name, or a link's target
    int output = -1;         // the output, held from the start (or from its creation) for writing
    struct stat identity {}; // what `output` was when it was opened
    int temp = -1;           // the replacement, open for reading and writing
    std::string temp_name;   // the replacement's name in `folder`; empty while it has none
    bool unnamed = false;    // the replacement has no name until it is complete
    char *bytes = nullptr;   // the new text of a file written in place
    std::size_t size = 0;
    bool locked_by_flock = false; // where open-file-description locks are missing
    sigset_t mask_before_lock{};  // the signal mask to restore when the lock goes
};

namespace {

constexpr int link_depth_limit = 40;
constexpr int name_attempts = 100;
constexpr char access_list_attribute[] = "system.posix_acl_access";

// ---- Removing a named temporary file when a signal ends the run ----------

fatal_signal_handlers cleanup_handlers;
int armed_folder = -1;
char armed_name[64];
volatile std::sig_atomic_t cleanup_armed = 0;

// Async-signal-safe: removes the temporary file, puts the signal's earlier
// action back and raises the signal again, so the run ends as it would have.
void remove_temporary_and_resignal(int signal_number)
{
    int error = errno;
    if (cleanup_armed != 0) {
        unlinkat(armed_folder, armed_name, 0);
    }
    errno = error;
    raise_with_earlier_action(cleanup_handlers, signal_number);
}

// While a temporary file is being named, put in place or removed, no signal
// may end the run halfway: they wait until the mask is restored.
void block_signals(sigset_t *earlier_mask)
{
    sigset_t mask;
    sigfillset(&mask);
    sigprocmask(SIG_BLOCK, &mask, earlier_mask);
}

void restore_signal_mask(const sigset_t *earlier_mask)
{
    sigprocmask(SIG_SETMASK, earlier_mask, nullptr);
}

// With the signals blocked.
void arm_cleanup(int folder, const std::string &name)
{
    armed_folder = folder;
    std::memcpy(armed_name, name.c_str(), name.size() + 1);
    cleanup_armed = 1;
    install_fatal_signal_handlers(cleanup_handlers, remove_temporary_and_resignal);
}

// With the signals blocked.
void disarm_cleanup()
{
    if (cleanup_armed == 0) {
        return;
    }
    cleanup_armed = 0;
    remove_fatal_signal_handlers(cleanup_handlers);
}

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

// Opens the folder of the file to write and names the file in it, following
// links at the path's last name. Another user's link in a shared sticky
// folder is refused (EACCES, as the kernel refuses such links where it
// guards sticky folders). Fails where fopen would.
int find_target(const std::string &path, platform_output *output)
{
    std::string folder_path;
    std::string name;
    split_path(path, &folder_path, &name);
    int folder = open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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
        close(folder);
        folder = next;
    }
    if (folder >= 0) {
        close(folder);
    }
    return error;
}

// Whether a temporary file moved over `file` (or, with none, to a new name)
// can leave the folder again: an append-only folder lets no name go, and a
// sticky folder lets no one but a file's owner replace it.
bool may_replace_in_folder(int folder, const struct stat *file)
{
    struct statx folder_status {};
    if (statx(folder, "", AT_EMPTY_PATH, STATX_MODE, &folder_status) != 0) {
        struct stat status {};
        if (fstat(folder, &status) != 0) {
            return false;
        }
        folder_status.stx_mode = static_cast<std::uint16_t>(status.st_mode);
    }
    if ((folder_status.stx_attributes & STATX_ATTR_APPEND) != 0) {
        return false;
    }
    return file == nullptr || (folder_status.stx_mode & S_ISVTX) == 0 || file->st_uid == geteuid();
}

// ---- The file being written -----------------------------------------------

// The earlier file's access list goes to the new one; a new file that
// inherited a list from its folder loses it when the earlier had none.
bool copy_access_list(int from, int to)
{
    ssize_t size = fgetxattr(from, access_list_attribute, nullptr, 0);
    if (size < 0) {
        if (errno != ENODATA && errno != ENOTSUP) {
            return false;
        }
        return fremovexattr(to, access_list_attribute) == 0 || errno == ENODATA || errno == ENOTSUP;
    }
    std::string list(static_cast<std::size_t>(size), '\0');
    size = fgetxattr(from, access_list_attribute, list.data(), list.size());
    return size >= 0 && fsetxattr(to, access_list_attribute, list.data(), static_cast<std::size_t>(size), 0) == 0;
}

// Opens the output found at the start for writing, without emptying it and
// without following a link put there since; a FIFO waits for its reader, as
// with fopen. Notes what the file is.
int hold_output(platform_output *output)
{
    const char *name = output->target.c_str();
    int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = openat(output->folder, name, flags | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO) {
        fd = openat(output->folder, name, flags);
    }
    if (fd < 0) {
        return errno;
    }
    output->output = fd;
    if (fstat(fd, &output->identity) != 0) {
        return errno;
    }
    // Writes to a plain file never wait, so only a special file needs the
    // flag taken off again.
    if (!S_ISREG(output->identity.st_mode) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        return errno;
    }
    return 0;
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

int create_named_temporary(platform_output *output, mode_t mode)
{
    sigset_t earlier_mask;
    block_signals(&earlier_mask);
    int fd = -1;
    for (int attempt = 0; attempt < name_attempts && fd < 0; ++attempt) {
        std::string name = random_temporary_name();
        fd = openat(output->folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            output->temp_name = name;
            arm_cleanup(output->folder, name);
        } else if (errno != EEXIST) {
            break;
        }
    }
    int error = errno;
    restore_signal_mask(&earlier_mask);
    errno = error;
    return fd;
}

// An unnamed file is given its name through /proc once it is complete.
bool unnamed_files_can_be_linked()
{
    static bool proc_there = access("/proc/self/fd", X_OK) == 0;
    return proc_there;
}

// Owner and group first (changing them clears the set-id bits), then the
// access list, then the mode, whose group bits are the list's mask.
bool carry_identity(int earlier, const struct stat &status, int fd)
{
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return false;
    }
    if ((now.st_uid != status.st_uid || now.st_gid != status.st_gid) && fchown(fd, status.st_uid, status.st_gid) != 0) {
        return false;
    }
    return copy_access_list(earlier, fd) && fchmod(fd, status.st_mode & 07777) == 0;
}

// Gives the complete unnamed file a temporary name beside the target, with
// the signals blocked until it is moved or removed.
bool name_unnamed_temporary(platform_output *output)
{
    std::string self = "/proc/self/fd/" + std::to_string(output->temp);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string name = random_temporary_name();
        if (linkat(AT_FDCWD, self.c_str(), output->folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            output->temp_name = name;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The file system refuses to move a file over the target although it may be
// written: a sticky or append-only folder, a target that is a mount point or
// on another file system.
bool replace_refused(int error)
{
    return error == EPERM || error == EBUSY || error == EXDEV;
}

// Whether the folder's entry still names the file held since the start.
bool still_named(const platform_output *output)
{
    struct stat now {};
    return fstatat(output->folder, output->target.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == output->identity.st_dev && now.st_ino == output->identity.st_ino;
}

int write_all(int fd, std::uint64_t offset, const char *bytes, std::size_t size, bool positioned)
{
    for (std::size_t done = 0; done < size;) {
        ssize_t put = positioned ? pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done))
                                 : write(fd, bytes + done, size - done);
        if (put < 0 && errno != EINTR) {
            return errno;
        }
        done += put > 0 ? static_cast<std::size_t>(put) : 0;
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
    for (int fd : {output->folder, output->output}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    delete output;
}

int find_output(platform_output *output, const char *path, output_found *found)
{
    int error = find_target(path, output);
    if (error != 0) {
        return error;
    }
    struct stat status {};
    if (fstatat(output->folder, output->target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return errno;
        }
        found->replaceable = may_replace_in_folder(output->folder, nullptr);
        return 0;
    }
    error = hold_output(output);
    if (error != 0) {
        return error;
    }
    const struct stat &held = output->identity;
    found->exists = true;
    found->plain = S_ISREG(held.st_mode);
    found->replaceable = found->plain && held.st_nlink == 1 && may_replace_in_folder(output->folder, &held);
    found->has_text = held.st_size > 0;
    return 0;
}

// New files get the mode and access list a plain creation gives; a
// replacement starts private to its owner and then takes the earlier file's.
int start_replacement(platform_output *output, std::FILE **stream)
{
    mode_t mode = output->output >= 0 ? 0600 : 0666;
    int fd = -1;
    if (unnamed_files_can_be_linked()) {
        fd = openat(output->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        output->unnamed = fd >= 0;
    }
    if (fd < 0) {
        fd = create_named_temporary(output, mode);
    }
    if (fd < 0) {
        return errno;
    }
    output->temp = fd;
    if (output->output >= 0 && !carry_identity(output->output, output->identity, fd)) {
        return errno;
    }
    return attach_stream(fd, stream);
}

put_result put_replacement(platform_output *output, bool sync, int *error)
{
    if (sync && fsync(output->temp) != 0) {
        *error = errno;
        return put_result::failed;
    }
    put_result result = put_result::done;
    sigset_t earlier_mask;
    block_signals(&earlier_mask);
    if (output->unnamed && !name_unnamed_temporary(output)) {
        *error = errno;
        result = put_result::failed;
    } else if (renameat(output->folder, output->temp_name.c_str(), output->folder, output->target.c_str()) != 0) {
        *error = errno;
        result = replace_refused(errno) ? put_result::refused : put_result::failed;
    } else {
        output->temp_name.clear(); // it is the output now
    }
    if (!output->temp_name.empty()) {
        unlinkat(output->folder, output->temp_name.c_str(), 0);
        output->temp_name.clear();
    }
    disarm_cleanup();
    restore_signal_mask(&earlier_mask);
    return result;
}

int start_new_text_buffer(platform_output *output, std::FILE **stream)
{
    *stream = open_memstream(&output->bytes, &output->size);
    return *stream == nullptr ? errno : 0;
}

int read_new_text(platform_output *output, std::uint64_t offset, char *bytes, std::size_t size, std::size_t *got)
{
    if (output->temp < 0) {
        *got = offset < output->size ? std::min<std::size_t>(size, output->size - offset) : 0;
        std::memcpy(bytes, output->bytes + offset, *got);
        return 0;
    }
    ssize_t read_bytes = -1;
    do {
        read_bytes = pread(output->temp, bytes, size, static_cast<off_t>(offset));
    } while (read_bytes < 0 && errno == EINTR);
    *got = read_bytes > 0 ? static_cast<std::size_t>(read_bytes) : 0;
    return read_bytes < 0 ? errno : 0;
}

int create_output(platform_output *output)
{
    int fd = openat(output->folder, output->target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    output->output = fd;
    return fstat(fd, &output->identity) == 0 ? 0 : errno;
}

// An open-file-description lock over the whole file (flock where the kernel
// has none), waited for; then the folder's entry must still name the file.
int lock_output(platform_output *output)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int result = 0;
    while ((result = fcntl(output->output, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
    }
    if (result != 0 && errno == EINVAL) {
        while ((result = flock(output->output, LOCK_EX)) != 0 && errno == EINTR) {
        }
        output->locked_by_flock = result == 0;
    }
    if (result != 0) {
        return errno;
    }
    // No signal ends the run halfway through the overwrite: they wait until
    // the lock goes.
    block_signals(&output->mask_before_lock);
    if (!still_named(output)) {
        unlock_output(output);
        return EACCES;
    }
    return 0;
}

void unlock_output(platform_output *output)
{
    if (output->locked_by_flock) {
        flock(output->output, LOCK_UN);
        output->locked_by_flock = false;
    } else {
        struct flock lock {};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        fcntl(output->output, F_OFD_SETLK, &lock);
    }
    restore_signal_mask(&output->mask_before_lock);
}

// The blocks are reserved without changing the file's length where the file
// system can; elsewhere the file grows by its new part, and shrinks back
// when there is no room for it. The file-size limit is checked first, since
// a reservation does not meet it.
int reserve_output(platform_output *output, std::uint64_t length)
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && length > limit.rlim_cur) {
        return EFBIG;
    }
    if (length == 0 || fallocate(output->output, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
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

int write_output_at(platform_output *output, std::uint64_t offset, const char *bytes, std::size_t size)
{
    return write_all(output->output, offset, bytes, size, S_ISREG(output->identity.st_mode));
}

int cut_output(platform_output *output, std::uint64_t length)
{
    return ftruncate(output->output, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

void drop_new_text(platform_output *output)
{
    sigset_t earlier_mask;
    block_signals(&earlier_mask);
    if (!output->temp_name.empty()) {
        unlinkat(output->folder, output->temp_name.c_str(), 0);
        output->temp_name.clear();
    }
    disarm_cleanup();
    restore_signal_mask(&earlier_mask);
    if (output->temp >= 0) {
        close(output->temp);
        output->temp = -1;
    }
    output->unnamed = false;
    std::free(output->bytes);
    output->bytes = nullptr;
    output->size = 0;
}

// Removed where the folder lets its name go and still names it; emptied
// otherwise (an append-only folder keeps its names).
void remove_created_output(platform_output *output)
{
    bool removed = still_named(output) && unlinkat(output->folder, output->target.c_str(), 0) == 0;
    if (!removed) {
        int emptied = ftruncate(output->output, 0);
        static_cast<void>(emptied);
    }
}

int stream_failure(platform_output *)
{
    return errno != 0 ? errno : EIO;
}
