#include "robustness/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

bool enter_private_mount_namespace()
{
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
