// File systems mounted for one test. The test process first moves into a
// mount namespace of its own, so that nothing it mounts is seen outside it
// or outlives it; each mount is undone when its object goes.
#pragma once

#include <string>

// Moves this process into a private mount namespace (once). False where that
// needs a privilege the process lacks.
bool enter_private_mount_namespace();

// Takes every block and inode left on the file system of `folder` (a small
// one mounted for the test), so that the next write there finds no room.
void fill_file_system(const std::string &folder);

class test_mount {
public:
    // mount(2) of `source` at `where` with `type`, `flags` and `options`.
    test_mount(const std::string &source, const std::string &where, const char *type, unsigned long flags,
               const std::string &options = "");
    ~test_mount();
    test_mount(const test_mount &) = delete;
    test_mount &operator=(const test_mount &) = delete;

    bool mounted() const { return done; }

private:
    std::string place;
    bool done = false;
};

// A FUSE file system started by `command` (bindfs, fusefat: each mounts
// before it returns) at `where`; unmounted when the object goes, which ends
// its daemon. Needs the tool, /dev/fuse and the right to mount.
class fuse_mount {
public:
    fuse_mount(const std::string &command, const std::string &where);
    ~fuse_mount();
    fuse_mount(const fuse_mount &) = delete;
    fuse_mount &operator=(const fuse_mount &) = delete;

    bool mounted() const { return done; }

private:
    std::string place;
    bool done = false;
};

// Whether `tool` is a program on the PATH.
bool have_tool(const std::string &tool);
