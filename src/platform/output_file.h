// Output files that appear whole or not at all, saved the way careful editors
// save. One policy (save_policy.cpp) decides for every platform; each
// platform's output_file.cpp provides its few steps (save_policy.h).
//
// The output's folder, and the output itself where there is one, are opened
// once, when the save starts, following a link at the output to its target
// (except a link that another user left in a world-writable sticky folder:
// that one fails the save with EACCES). Every later step goes through what
// was opened then; no path is opened again.
//
// Replaced: where it can, the new text is written to a temporary file in the
// output's folder, given the earlier file's mode, owner, group and access
// list, and moved over the output once every byte is written and the file
// closed without error. When it replaces earlier text it is on the disk
// before it is moved, so a crash right after the save leaves the old text or
// the new, never an empty file. No room for the temporary file (ENOSPC,
// EDQUOT) fails the save.
//
// In place: where replacing would change what the file is (more hard links
// than one, an owner or access list that cannot be carried over, not a plain
// file) or cannot be done (a folder the user may not write, a sticky or
// append-only folder, a target the file system refuses to have replaced,
// such as a mount point, also when it refuses only at the move), the new
// text is kept aside until it is whole, then written over the file opened at
// the start: locked against other writers in place for the whole write, its
// room reserved first, overwritten from its start and cut to the new length.
// A move refused at the end writes in place only if the folder's entry still
// names the file opened at the start.
//
// Failures: every failure before the earlier text is overwritten (a write,
// the file-size limit, no room, an entry that names another file now, a
// refused move of a new file) leaves the earlier file as it was and nothing
// behind, not even when a signal ends the run; a file this run created to be
// written in place is removed. Only a device that fails during the overwrite
// itself, its room already there, leaves the file empty rather than torn.
//
// Every failure returns -1 with errno saying why.
#pragma once

#include <cstdio>

// How this file is being saved: the policy's, with the platform's own steps.
struct output_file_state;

struct output_file {
    std::FILE *file = nullptr;          // open for binary writing while the output is being written
    output_file_state *state = nullptr; // the policy's; callers never look inside
};

// Starts an output file for `path`. Fails (-1, nothing created or changed)
// where fopen(path, "wb") would: a missing folder, a folder or a file that may
// not be written; and on another user's link in a shared sticky folder.
// Returns 0 and fills `out` otherwise.
int open_output_file(const char *path, output_file *out);

// Flushes and closes the stream and puts the new text in place. Returns 0 on
// success; -1 as the contract above says. `out` is released either way.
int finish_output_file(output_file *out);

// Gives the output up: the new text is dropped and the earlier file kept (a
// file this run created to be written in place is removed). `out` is
// released.
void abandon_output_file(output_file *out);
