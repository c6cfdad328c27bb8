// The few steps each platform's output_file.cpp provides, over which
// save_policy.cpp decides, once for every platform, how an output is saved:
// replaced by a new file, written in place, or refused, and what each
// failure leaves (output_file.h says it for callers). Every step that can
// fail returns 0 or an errno value. Internal to the output-file library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The platform's own record of one save, defined in its output_file.cpp.
struct platform_output;

// What lies at the output when the save starts.
struct output_found {
    bool exists = false;      // a file is there, and held open for writing from now on
    bool plain = false;       // a regular file: it can be locked, given room and cut to length
    bool replaceable = false; // a new file put in its place would be what it is (or, with none, may appear)
    bool has_text = false;    // its length is not 0: the new file goes to the disk before replacing it
};

platform_output *new_output_state();
void release_output_state(platform_output *state);

// Opens the output's folder, and the output itself where there is one,
// following only the links the program may follow. Fails where
// fopen(path, "wb") would, or on another user's link in a shared sticky
// folder (EACCES).
int find_output(platform_output *state, const char *path, output_found *found);

// A new file in the output's folder, given the earlier file's identity
// (mode, owner, access list or attributes), open for writing in `*stream`;
// removed if the run ends before it is put in place.
int start_replacement(platform_output *state, std::FILE **stream);

// How putting the replacement over the output went.
enum class put_result {
    done,    // the new file is the output
    refused, // the file system refuses the move (a mount point, a sticky or append-only folder, a file in use)
    failed,  // errno says why
};

// Puts the whole replacement, its stream closed, in place of the output,
// first on the disk when `sync`. Leaves the replacement readable, under no
// name, when it does not succeed.
put_result put_replacement(platform_output *state, bool sync, int *error);

// A stream in memory (or scratch space outside the output's folder) for the
// new text of a file written in place.
int start_new_text_buffer(platform_output *state, std::FILE **stream);

// Reads the new text, its stream closed: the replacement or the buffer.
int read_new_text(platform_output *state, std::uint64_t offset, char *bytes, std::size_t size, std::size_t *got);

// Creates the output, where there was none, to be written in place, and
// holds it.
int create_output(platform_output *state);

// Holds the output for writing in place: the folder's entry still names the
// file held (or opened) at the start; another writer of the same kind waits
// until `unlock_output`. EACCES when the entry names another file now.
int lock_output(platform_output *state);
void unlock_output(platform_output *state);

// Room for `length` bytes at the output (and within the file-size limit),
// without changing a byte of what it holds.
int reserve_output(platform_output *state, std::uint64_t length);
int write_output_at(platform_output *state, std::uint64_t offset, const char *bytes, std::size_t size);
int cut_output(platform_output *state, std::uint64_t length);

// Drops the replacement or the buffer; removes an output this run created
// and could not write.
void drop_new_text(platform_output *state);
void remove_created_output(platform_output *state);

// Why a stream on the platform failed, where its errno may not say.
int stream_failure(platform_output *state);
