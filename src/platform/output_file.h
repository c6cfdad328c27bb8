// Output files that appear whole or not at all, saved the way careful editors
// save. One policy (save_policy.cpp) decides for every platform; each
// platform's output_file.cpp provides its few steps (save_policy.h).
//
// The folder of a run's input is opened once (run_folder): the input is read
// and the output saved through it, so a folder on the path that is swapped
// for a link in between changes nothing. The output's folder, and the output
// itself where there is one, are opened once, when the save starts,
// following a link at the output to its target (except a link that another
// user left in a world-writable sticky folder: that one fails the save with
// EACCES), and as fopen(path, "wb") would open them, so the kernel's guards
// of sticky folders apply. Every later step goes through what was opened
// then; no path is opened again. Nothing is created at the output before
// its whole text is there.
//
// Replaced: where it can, a temporary file is made in the output's folder
// when the save starts (unnamed where the file system allows), given the
// earlier file's mode, owner, group, access list and user attributes (each
// tried: a part the file system keeps none of has nothing to lose; one it
// refuses this run sends the save in place), written as the text is made and
// put at the output's name once whole: linked at it where nothing is there,
// moved over the earlier file otherwise. When it replaces earlier text it is
// on the disk before it is moved, so a crash right after the save leaves the
// old text or the new, never an empty file. Then the name must lead to the
// new file; if someone put another there in between, the save fails and says
// so (a later save that replaced it there is no failure). Any failure to
// start the new file (no room, too many open files, no memory) fails the save
// and changes nothing.
//
// In place: where replacing would change what the file is (more hard links
// than one, an identity the file system refuses to carry over, not a plain
// file) or cannot be done (a folder the user may not write, another user's
// file in a sticky folder, an append-only folder, a target the file system
// refuses to have replaced, such as a mount point, also when it refuses only
// at the move), the whole new text is in the program's memory before the
// first byte is written over the file opened at the start (where the move was
// refused, read from the temporary file through its descriptor before that
// file is dropped, never by a name that may be gone): locked against other
// writers in place (another program's lock waited for ten seconds at most,
// with a word after one, Ctrl+C ending the wait), the signals that end the
// run held from then to the last byte (a special file is written with them
// deliverable), its room found first (free space for the whole text wherever
// a reservation is not known to hold an overwrite), overwritten from its
// start and cut to the new length. A move refused at the end writes in place
// only if the folder's entry still names the file opened at the start. Where
// nothing is there and the folder keeps every name (append-only), the output
// is created only then, with the signals held from its creation to its last
// byte but while another program's lock on it is waited for.
//
// Failures: every failure before the earlier text is overwritten (a write,
// the file-size limit, no room, a lock held too long, an entry that names
// another file now, a refused move of a new file) leaves the earlier file as
// it was and nothing behind, not even when a signal ends the run; a file
// this run created to be written in place is removed. Only a device that
// fails during the overwrite itself, its room already there, or a final cut
// that fails, leaves the file empty rather than torn, and says so. Nothing
// can catch SIGKILL: a kill during an overwrite in place tears the file, and
// one while a named temporary file exists leaves it.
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

// The folder of the run's input, opened once for the run while this object
// lives: open_input_file and open_output_file go through it for paths in
// that folder. Without one (or for a path elsewhere) each path is opened by
// itself.
class run_folder {
public:
    explicit run_folder(const char *input_path);
    ~run_folder();
    run_folder(const run_folder &) = delete;
    run_folder &operator=(const run_folder &) = delete;

private:
    bool entered = false;
};

// Opens an input file as fopen(path, mode) does, through the run's folder
// where it is that file's folder. nullptr with errno on a failure.
std::FILE *open_input_file(const char *path, const char *mode);
