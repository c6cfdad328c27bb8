// Output files on Linux and other POSIX systems: an unnamed temporary file in
// the output's folder (a short named one, removed by a signal handler, where
// the file system has no unnamed ones), linked in and moved over the output
// once complete; or the output itself, written in place.
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/temporary_files.h"

bool use_unnamed_temporary_files = true;

// How one output file is being saved.
struct output_file_state {
    std::string path;      // the output path, as given
    std::string target;    // the file written: the path's last name, or a link's target, in `folder`
    std::string temp_name; // the temporary file's name in `folder`; empty while it has none
    int folder = -1;       // the target's folder
    bool in_place = false; // writing the target itself, as fopen(path, "wb") does
    bool created = false;  // the target did not exist before this run
    bool unnamed = false;  // the temporary file has no name until it is complete
};

namespace {

constexpr int link_depth_limit = 40;
constexpr int name_attempts = 100;
constexpr char access_list_attribute[] = "system.posix_acl_access";

// ---- Removing a named temporary file when a signal ends the run ----------

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int cleanup_signal_count = sizeof cleanup_signals / sizeof cleanup_signals[0];

struct sigaction earlier_actions[cleanup_signal_count];
bool handler_installed[cleanup_signal_count];
int armed_folder = -1;
char armed_name[64];
volatile std::sig_atomic_t cleanup_armed = 0;

// Async-signal-safe: removes the temporary file, puts the signal's earlier
// action back and raises the signal again, so the run ends as it would have.
void remove_temporary_and_resignal(int signal_number)
{
    if (cleanup_armed != 0) {
        unlinkat(armed_folder, armed_name, 0);
    }
    for (int i = 0; i < cleanup_signal_count; ++i) {
        if (cleanup_signals[i] == signal_number && handler_installed[i]) {
            sigaction(signal_number, &earlier_actions[i], nullptr);
        }
    }
    raise(signal_number);
}

void block_cleanup_signals(sigset_t *earlier_mask)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal_number : cleanup_signals) {
        sigaddset(&mask, signal_number);
    }
    sigprocmask(SIG_BLOCK, &mask, earlier_mask);
}

void restore_signal_mask(const sigset_t *earlier_mask)
{
    sigprocmask(SIG_SETMASK, earlier_mask, nullptr);
}

// With the cleanup signals blocked. Signals the caller ignores stay ignored.
void arm_cleanup(int folder, const std::string &name)
{
    armed_folder = folder;
    std::memcpy(armed_name, name.c_str(), name.size() + 1);
    cleanup_armed = 1;
    for (int i = 0; i < cleanup_signal_count; ++i) {
        handler_installed[i] = false;
        if (sigaction(cleanup_signals[i], nullptr, &earlier_actions[i]) != 0 ||
            earlier_actions[i].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_resignal;
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        handler_installed[i] = sigaction(cleanup_signals[i], &action, nullptr) == 0;
    }
}

// With the cleanup signals blocked.
void disarm_cleanup()
{
    if (cleanup_armed == 0) {
        return;
    }
    cleanup_armed = 0;
    for (int i = 0; i < cleanup_signal_count; ++i) {
        if (handler_installed[i]) {
            sigaction(cleanup_signals[i], &earlier_actions[i], nullptr);
            handler_installed[i] = false;
        }
    }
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

// The kernel may refuse to follow a link that someone else left in a
// world-writable sticky folder; such links are left to the kernel.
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
// links at the path's last name. False when the path is one to leave to
// fopen's own rules (then written in place through the path itself).
bool find_target(const std::string &path, output_file *out)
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
                break;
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
        return true;
    }
    if (folder >= 0) {
        close(folder);
    }
    return false;
}

// A sticky folder lets no one but a file's owner replace it.
bool may_replace_in_folder(int folder, const struct stat &file)
{
    struct stat folder_status {};
    if (fstat(folder, &folder_status) != 0) {
        return false;
    }
    return (folder_status.st_mode & S_ISVTX) == 0 || file.st_uid == geteuid();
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
    block_cleanup_signals(&earlier_mask);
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
// created it.
int open_in_place(output_file *out)
{
    int folder = out->state->folder >= 0 ? out->state->folder : AT_FDCWD;
    const char *name = out->state->folder >= 0 ? out->state->target.c_str() : out->state->path.c_str();
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    out->state->created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        int error = errno;
        release(out);
        errno = error;
        return -1;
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
    block_cleanup_signals(&earlier_mask);
    if (!out->state->temp_name.empty()) {
        unlinkat(out->state->folder, out->state->temp_name.c_str(), 0);
        out->state->temp_name.clear();
    }
    disarm_cleanup();
    restore_signal_mask(&earlier_mask);
    out->state->unnamed = false;
}

// A failed in-place write leaves no half-written file: the file this run
// created is removed, an earlier one emptied.
void undo_in_place(const output_file *out)
{
    int folder = out->state->folder >= 0 ? out->state->folder : AT_FDCWD;
    if (out->state->created) {
        unlinkat(folder, out->state->target.c_str(), 0);
        return;
    }
    int fd = openat(folder, out->state->target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
}

// Gives the complete unnamed file a temporary name beside the target, with
// the cleanup signals blocked.
bool name_unnamed_temporary(output_file *out)
{
    std::string self = "/proc/self/fd/" + std::to_string(fileno(out->file));
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string name = random_temporary_name();
        if (linkat(AT_FDCWD, self.c_str(), out->state->folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            out->state->temp_name = name;
            arm_cleanup(out->state->folder, name);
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
    if (!find_target(out->state->path, out)) {
        return open_in_place(out);
    }
    struct stat status {};
    if (fstatat(out->state->folder, out->state->target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        out->state->created = true;
        return errno == ENOENT && start_temporary(out, 0666) ? 0 : open_in_place(out);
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
    bool replace = fstat(earlier, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                   may_replace_in_folder(out->state->folder, status) && start_temporary(out, 0600) &&
                   carry_identity(out, earlier, status);
    close(earlier);
    if (replace) {
        return 0;
    }
    if (out->state == nullptr) {
        return -1; // the temporary file could not be given a stream; released
    }
    discard_temporary(out);
    return open_in_place(out);
}

int finish_output_file(output_file *out)
{
    bool written = std::fflush(out->file) == 0 && std::ferror(out->file) == 0;
    int error = written ? 0 : (errno != 0 ? errno : EIO);
    if (out->state->in_place) {
        return finish_in_place(out, written, error);
    }
    sigset_t earlier_mask;
    block_cleanup_signals(&earlier_mask);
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
        written = false;
        error = errno;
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
