// Output files that appear whole or not at all, saved the way careful editors
// save.
//
// Where it can, the output is written to a temporary file in the output's
// folder, given the earlier file's mode, owner, group and access list, and
// moved over the output only once every byte has been written and the file
// closed without error: a failed write leaves the earlier file as it was and
// no stray file behind, not even when a signal ends the run. When it replaces
// earlier text, the new file is on the disk before it is moved, so a crash
// right after the save leaves the old text or the new, never an empty file.
// A link at the output is followed and its target saved, except for a link
// that another user left in a world-writable sticky folder: that one is not
// followed, and the save fails with EACCES. Where replacing the file would
// change what it is (more hard links than one, an owner or access list that
// cannot be carried over, not a plain file) or cannot be done (a folder the
// user may not write, a sticky folder, an append-only folder, a target the
// file system refuses to have replaced, such as a mount point), the file is
// written in place as fopen(path, "wb") would write it; a failure then leaves
// it empty, or not at all when the run created it. No room for the temporary
// file (ENOSPC, EDQUOT) is a failure, never a reason to write in place: the
// earlier file is kept.
//
// Every failure returns -1 with errno saying why.
#pragma once

#include <cstdio>

// How the platform saves this file: its own, defined in its output_file.cpp.
struct output_file_state;

struct output_file {
    std::FILE *file = nullptr;          // open for binary writing while the output is being written
    output_file_state *state = nullptr; // the platform's; callers never look inside
};

// Starts an output file for `path`. Fails (-1, nothing created or changed)
// exactly where fopen(path, "wb") would: a missing folder, a folder or a file
// that may not be written. Returns 0 and fills `out` otherwise.
int open_output_file(const char *path, output_file *out);

// Flushes and closes the file and puts it in place. Returns 0 on success; -1
// when any write, the close or the move failed, in which case the earlier
// file is kept and nothing else is left behind. `out` is released either way.
int finish_output_file(output_file *out);

// Gives the output up: the temporary file is removed and the earlier file
// kept; a file being written in place is left empty, or removed when this
// run created it. `out` is released.
void abandon_output_file(output_file *out);
