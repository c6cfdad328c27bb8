/*
 * Gives a test its own mount table, mounts that end with their object, and a way to use up a small
 * file system; the namespace has to be entered before the first mount.
 */
#include "robustness/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

bool enter_private_mount_namespace()
{
    // The static runs this once, so a failure is remembered too. Without MS_PRIVATE, mounts under
    // a shared root would still spread outside.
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
        umount2(place.c_str(), MNT_DETACH);
    }
}

void fill_file_system(const std::string &folder)
{
    std::string block(4096, 'f');
    int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes fill what a 4096-byte write could not.
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) {
        close(fd);
    }
    for (int count = 0; count < 1000; ++count) {
        int empty = open((folder + "/empty" + std::to_string(count)).c_str(), O_WRONLY | O_CREAT, 0644);
        if (empty < 0) {
            break;
        }
        close(empty);
    }
}
