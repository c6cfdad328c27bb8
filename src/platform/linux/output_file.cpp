// Output files on Linux and other POSIX systems: an unnamed temporary file in
// the output's folder (a short named one, removed by a signal handler, where
// the file system has no unnamed ones), linked in and moved over the output
// once complete and, when it replaces earlier text, on the disk; or the
// output itself, written in place.
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/temporary_files.h"

bool use_unnamed_temporary_files = true;

// How one output file is being saved.
struct output_file_state {
    std::string path;       // the output path, as given
    std::string target;     // the file written: the path's last name, or a link's target, in `folder`
    std::string temp_name;  // the temporary file's name in `folder`; empty while it has none
    int folder = -1;        // the target's folder
    bool in_place = false;  // writing the target itself, as fopen(path, "wb") does
    bool created = false;   // the target did not exist before this run
    bool unnamed = false;   // the temporary file has no name until it is complete
    bool no_follow = false; // the target is a link that must not be followed
    bool sync = false;      // the new text goes to the disk before it replaces the earlier
};

namespace {

constexpr int link_depth_limit = 40;
constexpr int name_attempts = 100;
constexpr char access_list_attribute[] = "system.posix_acl_access";

// ---- Removing a named temporary file when a signal ends the run ----------

// Every signal whose default action ends the process, SIGKILL and SIGSTOP
// aside (they cannot be caught), and the real-time signals after them.
constexpr int fatal_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                 SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};

struct sigaction earlier_actions[_NSIG];
bool handler_installed[_NSIG];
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
    if (signal_number > 0 && signal_number < _NSIG && handler_installed[signal_number]) {
        sigaction(signal_number, &earlier_actions[signal_number], nullptr);
    }
    raise(signal_number);
    errno = error;
}

template <typename Action>
void for_each_fatal_signal(Action action)
{
    for (int signal_number : fatal_signals) {
        action(signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        action(signal_number);
    }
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

// With the signals blocked. A signal the caller ignores stays ignored.
void install_cleanup_handler(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_resignal;
    action.sa_flags = SA_NODEFER;
    sigemptyset(&action.sa_mask);
    struct sigaction &earlier = earlier_actions[signal_number];
    if (sigaction(signal_number, &action, &earlier) != 0) {
        return;
    }
    if (earlier.sa_handler == SIG_IGN) {
        sigaction(signal_number, &earlier, nullptr);
        return;
    }
    handler_installed[signal_number] = true;
}

// With the signals blocked.
void arm_cleanup(int folder, const std::string &name)
{
    armed_folder = folder;
    std::memcpy(armed_name, name.c_str(), name.size() + 1);
    cleanup_armed = 1;
    for_each_fatal_signal(install_cleanup_handler);
}

// With the signals blocked.
void disarm_cleanup()
{
    if (cleanup_armed == 0) {
        return;
    }
    cleanup_armed = 0;
    for_each_fatal_signal([](int signal_number) {
        if (handler_installed[signal_number]) {
            sigaction(signal_number, &earlier_actions[signal_number], nullptr);
            handler_installed[signal_number] = false;
        }
    });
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

enum class target_found {
    yes,           // `folder` and `target` name the file to write
    link_refused,  // `folder` and `target` name a link that must not be followed
    left_to_fopen, // the path is written in place through the path itself
};

// Opens the folder of the file to write and names the file in it, following
// links at the path's last name.
target_found find_target(const std::string &path, output_file *out)
{
    std::string folder_path;
    std::string name;
    split_path(path, &folder_path, &name);
    int folder = open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; folder >= 0 && depth <= link_depth_limit; ++depth) {
        if (name.empty() || name == "." || name == "..") {
            break;
        }
        struct stat status {};
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                break;
            }
        } else if (S_ISLNK(status.st_mode)) {
            if (!may_follow_link(folder, status)) {
                out->state->folder = folder;
                out->state->target = name;
                return target_found::link_refused;
            }
            std::string link(PATH_MAX, '\0');
            ssize_t length = readlinkat(folder, name.c_str(), link.data(), link.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
                break;
            }
            link.resize(static_cast<std::size_t>(length));
            std::string next_folder;
            split_path(link, &next_folder, &name);
            int next =
                openat(link[0] == '/' ? AT_FDCWD : folder, next_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(folder);
            folder = next;
            continue;
        }
        out->state->folder = folder;
        out->state->target = name;
        return target_found::yes;
    }
    if (folder >= 0) {
        close(folder);
    }
    return target_found::left_to_fopen;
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

void release(output_file *out)
{
    if (out->state != nullptr && out->state->folder >= 0) {
        close(out->state->folder);
    }
    delete out->state;
    *out = output_file{};
}

// Gives up with `error`, nothing created or changed.
int fail_open(output_file *out, int error)
{
    release(out);
    errno = error;
    return -1;
}

// The writers hand over a few kilobytes at a time; this buffer writes the
// file in large pieces. The program has one output file at a time.
char stream_buffer[65536];

bool attach_stream(output_file *out, int fd)
{
    out->file = fdopen(fd, "wb");
    if (out->file == nullptr) {
        int error = errno;
        close(fd);
        abandon_output_file(out);
        errno = error;
        return false;
    }
    std::setvbuf(out->file, stream_buffer, _IOFBF, sizeof stream_buffer);
    return true;
}

int create_named_temporary(output_file *out, mode_t mode)
{
    sigset_t earlier_mask;
    block_signals(&earlier_mask);
    int fd = -1;
    for (int attempt = 0; attempt < name_attempts && fd < 0; ++attempt) {
        std::string name = random_temporary_name();
        fd = openat(out->state->folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            out->state->temp_name = name;
            arm_cleanup(out->state->folder, name);
        } else if (errno != EEXIST) {
            break;
        }
    }
    int error = errno;
    restore_signal_mask(&earlier_mask);
    errno = error;
    return fd;
}

bool unnamed_files_can_be_linked()
{
    static bool proc_there = access("/proc/self/fd", X_OK) == 0;
    return use_unnamed_temporary_files && proc_there;
}

// A temporary file in the target's folder: new files get the mode and access
// list a plain creation gives; a replacement starts private to its owner.
bool start_temporary(output_file *out, mode_t mode)
{
    int fd = -1;
    if (unnamed_files_can_be_linked()) {
        fd = openat(out->state->folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        out->state->unnamed = fd >= 0;
    }
    if (fd < 0) {
        fd = create_named_temporary(out, mode);
    }
    return fd >= 0 && attach_stream(out, fd);
}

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

// Owner and group first (changing them clears the set-id bits), then the
// access list, then the mode, whose group bits are the list's mask.
bool carry_identity(const output_file *out, int earlier, const struct stat &status)
{
    int fd = fileno(out->file);
    struct stat now {};
    if (fstat(fd, &now) != 0) {
        return false;
    }
    if ((now.st_uid != status.st_uid || now.st_gid != status.st_gid) && fchown(fd, status.st_uid, status.st_gid) != 0) {
        return false;
    }
    return copy_access_list(earlier, fd) && fchmod(fd, status.st_mode & 07777) == 0;
}

// Opens the target itself as fopen(path, "wb") does, noting whether this run
// created it. A link that must not be followed is not opened.
int open_target_in_place(output_file_state *state)
{
    int folder = state->folder >= 0 ? state->folder : AT_FDCWD;
    const char *name = state->folder >= 0 ? state->target.c_str() : state->path.c_str();
    int no_follow = state->no_follow ? O_NOFOLLOW : 0;
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    state->created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | no_follow, 0666);
    }
    if (fd < 0 && state->no_follow && errno == ELOOP) {
        errno = EACCES; // as the kernel refuses such a link where it guards sticky folders
    }
    return fd;
}

int open_in_place(output_file *out)
{
    int fd = open_target_in_place(out->state);
    if (fd < 0) {
        return fail_open(out, errno);
    }
    out->state->in_place = true;
    if (out->state->folder < 0) {
        out->state->target = out->state->path;
    }
    return attach_stream(out, fd) ? 0 : -1;
}

// Drops a temporary file that did not get used.
void discard_temporary(output_file *out)
{
    if (out->file != nullptr) {
        std::fclose(out->file);
        out->file = nullptr;
    }
    sigset_t earlier_mask;
    block_signals(&earlier_mask);
    if (!out->state->temp_name.empty()) {
        unlinkat(out->state->folder, out->state->temp_name.c_str(), 0);
        out->state->temp_name.clear();
    }
    disarm_cleanup();
    restore_signal_mask(&earlier_mask);
    out->state->unnamed = false;
}

// A temporary file that could not be made. Without room for it, writing in
// place would empty the earlier file and then fail as well: the save fails
// and the earlier file stays as it was. Otherwise the target is written in
// place.
int write_in_place_instead(output_file *out, int error)
{
    if (out->state == nullptr) {
        errno = error;
        return -1; // the temporary file could not be given a stream; released
    }
    discard_temporary(out);
    if (error == ENOSPC || error == EDQUOT) {
        return fail_open(out, error);
    }
    return open_in_place(out);
}

// A failed in-place write leaves no half-written file: the file this run
// created is removed (emptied where the folder keeps its names), an earlier
// one emptied.
void undo_in_place(const output_file *out)
{
    int folder = out->state->folder >= 0 ? out->state->folder : AT_FDCWD;
    if (out->state->created && unlinkat(folder, out->state->target.c_str(), 0) == 0) {
        return;
    }
    int fd = openat(folder, out->state->target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
}

// Gives the complete unnamed file a temporary name beside the target, with
// the signals blocked until it is moved or removed.
bool name_unnamed_temporary(output_file *out)
{
    std::string self = "/proc/self/fd/" + std::to_string(fileno(out->file));
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string name = random_temporary_name();
        if (linkat(AT_FDCWD, self.c_str(), out->state->folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            out->state->temp_name = name;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

int finish_in_place(output_file *out, bool written, int error)
{
    if (std::fclose(out->file) != 0 && written) {
        written = false;
        error = errno;
    }
    out->file = nullptr;
    if (!written) {
        undo_in_place(out);
    }
    release(out);
    errno = error;
    return written ? 0 : -1;
}

// The file system refuses to move a file over the target although it may be
// written: an append-only folder, a target that is a mount point, a target on
// another file system.
bool replace_refused(int error)
{
    return error == EPERM || error == EBUSY || error == EXDEV;
}

bool copy_file(int from, int to)
{
    ssize_t got = 0;
    while ((got = read(from, stream_buffer, sizeof stream_buffer)) > 0) {
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(to, stream_buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                return false;
            }
            done += put;
        }
    }
    return got == 0;
}

// Where the complete temporary file may not replace the target, its text is
// written into the target in place and the temporary file removed. Returns 0
// or an error number.
int copy_in_place(output_file *out)
{
    int folder = out->state->folder;
    const char *temp_name = out->state->temp_name.c_str();
    int from = openat(folder, temp_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0 && errno == EACCES && fchmodat(folder, temp_name, S_IRUSR | S_IWUSR, 0) == 0) {
        from = openat(folder, temp_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (from < 0) {
        return errno;
    }
    unlinkat(folder, temp_name, 0);
    out->state->temp_name.clear();
    int error = 0;
    int to = open_target_in_place(out->state);
    if (to < 0) {
        error = errno;
    } else {
        if (!copy_file(from, to)) {
            error = errno;
        }
        if (close(to) != 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            undo_in_place(out);
        }
    }
    close(from);
    return error;
}

} // namespace

int open_output_file(const char *path, output_file *out)
{
    *out = output_file{};
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    out->state = new output_file_state{};
    out->state->path = path;
    target_found found = find_target(out->state->path, out);
    if (found != target_found::yes) {
        out->state->no_follow = found == target_found::link_refused;
        return open_in_place(out);
    }
    struct stat status {};
    if (fstatat(out->state->folder, out->state->target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !may_replace_in_folder(out->state->folder, nullptr)) {
            return open_in_place(out);
        }
        out->state->created = true;
        return start_temporary(out, 0666) ? 0 : write_in_place_instead(out, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return open_in_place(out);
    }
    // Opening the earlier file for writing (without emptying it) checks that
    // fopen could write it, and reads its identity from the file itself.
    int earlier =
        openat(out->state->folder, out->state->target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (earlier < 0) {
        return open_in_place(out);
    }
    if (fstat(earlier, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        !may_replace_in_folder(out->state->folder, &status)) {
        close(earlier);
        return open_in_place(out);
    }
    // A crash soon after the move must not leave an empty file where there
    // was text: the new text is synced first, as careful editors do.
    out->state->sync = status.st_size > 0;
    bool started = start_temporary(out, 0600) && carry_identity(out, earlier, status);
    int error = errno;
    close(earlier);
    return started ? 0 : write_in_place_instead(out, error);
}

int finish_output_file(output_file *out)
{
    bool written = std::fflush(out->file) == 0 && std::ferror(out->file) == 0;
    int error = written ? 0 : (errno != 0 ? errno : EIO);
    if (out->state->in_place) {
        return finish_in_place(out, written, error);
    }
    if (written && out->state->sync && fsync(fileno(out->file)) != 0) {
        written = false;
        error = errno;
    }
    sigset_t earlier_mask;
    block_signals(&earlier_mask);
    if (written && out->state->unnamed && !name_unnamed_temporary(out)) {
        written = false;
        error = errno;
    }
    if (std::fclose(out->file) != 0 && written) {
        written = false;
        error = errno;
    }
    out->file = nullptr;
    if (written && renameat(out->state->folder, out->state->temp_name.c_str(), out->state->folder,
                            out->state->target.c_str()) != 0) {
        error = replace_refused(errno) ? copy_in_place(out) : errno;
        written = error == 0;
    }
    if (!written && !out->state->temp_name.empty()) {
        unlinkat(out->state->folder, out->state->temp_name.c_str(), 0);
    }
    disarm_cleanup();
    restore_signal_mask(&earlier_mask);
    release(out);
    errno = error;
    return written ? 0 : -1;
}

void abandon_output_file(output_file *out)
{
    int error = errno;
    if (out->state->in_place) {
        if (out->file != nullptr) {
            std::fclose(out->file);
            out->file = nullptr;
        }
        undo_in_place(out);
    } else {
        discard_temporary(out);
    }
    release(out);
    errno = error;
}
