/*
 * Mounts, fills and unmounts file systems through mount(2) and shell commands. A failed mount
 * throws nothing: the constructor leaves `done` false. The destructor then unmounts nothing.
 */
#include "robustness/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>

bool enter_private_mount_namespace()
{
    // The static keeps the first result, even a failure. Without MS_PRIVATE, mounts could still
    // propagate to the parent namespace through shared mount points.
    static bool entered = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

test_mount::test_mount(const std::string &source, const std::string &where, const char *type, unsigned long flags,
                       const std::string &options)
    : place(where)
{
    done = mount(source.c_str(), where.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0;
}

test_mount::~test_mount()
{
    if (done) {
        // MNT_DETACH lets the unmount succeed while files there are still open.
        umount2(place.c_str(), MNT_DETACH);
    }
}

void fill_file_system(const std::string &folder)
{
    std::string block(4096, 'f');
    int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes take whatever room is left once a 4096-byte write fails.
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) {
        close(fd);
    }
    // Empty files use up inodes, stopping at the first refusal or after 1000.
    for (int count = 0; count < 1000; ++count) {
        int empty = open((folder + "/empty" + std::to_string(count)).c_str(), O_WRONLY | O_CREAT, 0644);
        if (empty < 0) {
            break;
        }
        close(empty);
    }
}

fuse_mount::fuse_mount(const std::string &command, const std::string &where) : place(where)
{
    constexpr long fuse_type = 0x65735546;
    struct statfs status {};
    // Exit status 0 alone is not enough: statfs must also find FUSE at `where`.
    done = access("/dev/fuse", R_OK | W_OK) == 0 && std::system((command + " >/dev/null 2>&1").c_str()) == 0 &&
           statfs(where.c_str(), &status) == 0 && static_cast<long>(status.f_type) == fuse_type;
}

fuse_mount::~fuse_mount()
{
    if (done) {
        umount2(place.c_str(), MNT_DETACH);
    }
}

bool have_tool(const std::string &tool)
{
    return std::system(("command -v '" + tool + "' >/dev/null 2>&1").c_str()) == 0;
}
