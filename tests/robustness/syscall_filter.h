// System calls made to fail for one test, in a child forked for it: a
// seccomp filter, which stays on that process until it ends.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>

// Puts `filter` on this process, with no new privileges first so that any
// user may; false where the kernel takes no such filter.
template <std::size_t count>
bool install_syscall_filter(sock_filter (&filter)[count])
{
    sock_fprog program{static_cast<unsigned short>(count), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
