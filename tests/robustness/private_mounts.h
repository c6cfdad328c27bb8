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
