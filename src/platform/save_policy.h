// The few steps each platform's output_file.cpp provides, over which
// save_policy.cpp decides, once for every platform, how an output is saved:
// replaced by a new file, written in place, or refused, and what each
// failure leaves (output_file.h says it for callers). The steps only act and
// report facts; every choice between routes, every wait and every fallback
// is the policy's.
//
// One error convention: every step that can fail returns 0 or an errno
// value, and reports its facts through its out-parameters when it returns 0
// (write_output_at's count of bytes written always). No step holds the
// signals itself: the policy holds them around the steps that say so, and
// only around steps that end by themselves. Internal to the output-file
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The platform's own record of one save, defined in its output_file.cpp.
struct platform_output;

// Which file a name or a descriptor leads to: its device (or volume) and its
// number there. Both 0: no file.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const file_identity &) const = default;
};

// What lies at the output.
enum class output_kind {
    none,    // nothing: the output is new
    plain,   // a regular file
    special, // a FIFO, a device: only ever written, never replaced, locked, reserved or cut
    link,    // a link the platform holds as a file of its own (a Windows reparse point)
};

// What the platform found at the output and its folder when the save
// started; the output, where there is one, is held open for writing from
// then on.
struct output_facts {
    output_kind kind = output_kind::none;
    file_identity identity;                    // of the file held
    std::uint64_t links = 0;                   // its names (hard links)
    std::uint64_t length = 0;                  // its length in bytes
    bool links_reported = true;                // the file system reports a file's hard links (sshfs: always one)
    bool attributes_reported = true;           // the file system reports a file's attributes and access list
    bool folder_writable = true;               // this run may add names to the output's folder and take them away
    bool folder_append_only = false;           // the folder lets no name go: nothing in it can be replaced
    bool others_file_in_sticky_folder = false; // another user's file in a sticky folder: only its owner may replace it
    bool held_by_others = false;               // another program holds it open without letting it be replaced
    bool mount_point = false;                  // a file is mounted at the name (a bind mount): nothing can be
                                               // moved over it
    bool name_is_link = false;                 // the name is a link of its own to the file held: a new file put
                                               // at the name would replace the link (a Windows reparse point)
    bool marked_read_only = false;             // the file says it may not be written, which fopen(path, "wb")
                                               // heeds even where the open itself would not (Windows)
};

// What the room for writing in place is, on the output's file system.
struct room_facts {
    bool reservation_holds = false;        // the file system is one whose reserved blocks are known to take an
                                           // overwrite (never copy-on-write, layered, FUSE, network or unknown)
    bool room_known = true;                // the file system says how much room it has (fusefat: 0 blocks)
    std::uint64_t free_bytes = 0;          // what this run may still take on the file system
    std::uint64_t size_limit = UINT64_MAX; // the largest file this run may write
};

// How a new file is made.
enum class new_file_kind {
    unnamed, // no name until it is linked whole at the output (EOPNOTSUPP where the file system has none)
    named,   // a short random name beside the output (EEXIST: the name was taken, try another)
};

// How each part of the held output's identity went to the new file: 0
// carried (or the earlier file had none of it), or the errno value of the
// attempt's failure: ENOSYS, EOPNOTSUPP where the file system keeps none of
// that kind; EPERM, EACCES where it refuses this run the earlier file's.
struct identity_carry {
    int owner = 0;       // owner and group
    int access_list = 0; // the access list (on Windows, the security descriptor's)
    int attributes = 0;  // user attributes (named streams, file attributes)
    int mode = 0;        // mode bits (read-only)
};

// How room is reserved for writing in place.
enum class reserve_kind {
    blocks, // blocks reserved, the file's length unchanged (EOPNOTSUPP where the file system cannot)
    grow,   // the file grown by its new part (shrunk back when there is no room)
};

// The two kinds of lock a platform may have for writing in place.
enum class lock_kind {
    record, // fcntl open-file-description locks; LockFileEx on Windows
    whole,  // flock, where record locks are missing
};

platform_output *new_output_state();
void release_output_state(platform_output *state);

// ---- The run's folder -------------------------------------------------------

// Opens the folder of `input_path` once for the whole run: the input is read
// (open_input) and the output saved (find_output) through it when their
// paths name the same folder. A path that cannot be opened leaves no run
// folder, and each file is then opened by its path.
int enter_run_folder(const char *input_path);
void leave_run_folder();

// Opens `path` for reading with fopen's `mode`, through the run's folder
// when its folder is that one.
int open_input(const char *path, const char *mode, std::FILE **stream);

// ---- What is there ------------------------------------------------------------

// Opens the output's folder (the run's, when the path names it) and the
// output itself where there is one, following only the links the program may
// follow, and reports what they are. Fails where fopen(path, "wb") would
// (the kernel's guards of sticky folders included), and on another user's
// link in a shared sticky folder (EACCES). Creates nothing that outlives it.
// EAGAIN: the name led to another file by the open (look again); ENXIO: a
// FIFO without a reader, the guards passed (wait_for_reader). With the
// signals held.
int find_output(platform_output *state, const char *path, output_facts *facts);

// Opens the FIFO find_output found without a reader, waiting for one, and
// reports what it is. With the signals deliverable: the wait has no end.
int wait_for_reader(platform_output *state, output_facts *facts);

// What the output's name leads to now (a zero identity when nothing).
int identify_output_name(platform_output *state, file_identity *now);

// ---- Replacing ----------------------------------------------------------------

// A new file of `kind` in the output's folder (a named one removed when a
// signal ends the run), open for writing in `*stream`: the writers write the
// new text straight into it. `*identity` is the new file's. Private to its
// owner where it will take the held output's identity. A named one with the
// signals held. Made when the save starts, so that no room, too many open
// files and the like fail it before the conversion.
int start_new_file(platform_output *state, new_file_kind kind, std::FILE **stream, file_identity *identity);

// Tries to give the new file the held output's identity, every part, and
// reports how each went.
int carry_identity(platform_output *state, identity_carry *carry);

// The new file's names (hard links) now: 0 once it was replaced at the
// output's name by a later save.
int count_new_file_names(platform_output *state, std::uint64_t *names);

// The new file, its stream closed, on the disk.
int sync_new_file(platform_output *state);

// Gives the complete new file the output's name where nothing is there.
// EEXIST when something is there now; EOPNOTSUPP where the file system
// cannot put a name only where none is (then only a move can). With the
// signals held.
int link_new_file(platform_output *state);

// Moves the complete new file over whatever the output's name names. A
// move the file system refuses (a mount point, a sticky or append-only
// folder, a file held by another program) is EPERM, EBUSY or EXDEV. The new
// file is left as it was, still readable, when this fails. With the signals
// held.
int move_new_file(platform_output *state);

// Lets the held output go, for a move where the file system cannot move a
// file over one held open (move_new_file's EOPNOTSUPP): nothing can then be
// written in place. EBUSY where another program holds it without letting it
// be replaced: keep it held and write in place. With the signals held.
int let_go_of_output(platform_output *state);

// ---- Writing in place -------------------------------------------------------

// A stream in memory (or scratch space outside the output's folder) for the
// new text of a file written in place: nothing is written there before the
// whole text is in the program's hands.
int start_text_buffer(platform_output *state, std::FILE **stream);

// Hands the policy the buffer the writers wrote, its stream closed:
// `*bytes` (the policy's from now on, released with std::free) holds
// `*size` bytes. EOPNOTSUPP where the buffer is not in memory (a scratch
// file): the policy then reads it with read_new_text.
int take_text_buffer(platform_output *state, char **bytes, std::size_t *size);

// Reads the new text, its stream closed, through the descriptor (or
// handle) of the new file, or of a scratch file where the buffer is one,
// never by a name. The policy reads all of it into memory before the new
// file is dropped, and writes in place only from there.
int read_new_text(platform_output *state, std::uint64_t offset, char *bytes, std::size_t size, std::size_t *got);

// Creates the output, where nothing was there, and holds it; `*identity` is
// the file made. Removed (emptied where the folder keeps its names) should
// a signal end the run before keep_created_output. With the signals held.
int create_output(platform_output *state, file_identity *identity);

// The created output is whole: no signal removes it from now on. With the
// signals held.
void keep_created_output(platform_output *state);

// Tries once, without waiting, to lock the whole held output against other
// writers in place: 0 locked; EAGAIN another program holds a lock on it;
// ENOLCK the file system has no locks of this kind; EINVAL the platform has
// no locks of this kind.
int lock_output(platform_output *state, lock_kind kind);
int unlock_output(platform_output *state);

int measure_room(platform_output *state, room_facts *room);

// Room for `length` bytes at the held output without changing a byte of
// what it holds, of `kind`.
int reserve_output(platform_output *state, reserve_kind kind, std::uint64_t length);

// Writes `size` bytes at `offset` of the held output (a special file: in
// turn). `*written` says how many went, whatever it returns.
int write_output_at(platform_output *state, std::uint64_t offset, const char *bytes, std::size_t size,
                    std::size_t *written);
// Cuts (or grows) the held output to `length` bytes.
int cut_output(platform_output *state, std::uint64_t length);

// ---- Ending ---------------------------------------------------------------------

// Drops the new file or the buffer; the state lets it go whatever this
// returns. An errno value: a named new file's name could not be taken away
// (it is left beside the output). With the signals held.
int drop_new_text(platform_output *state);

// Removes the output this run created, if its name still names it (0 when
// it names another file now). An errno value where the folder keeps its
// name (append-only): then the policy empties it.
int remove_created_output(platform_output *state);

// The signals that end the run wait from now until release_signals (a
// signal handled by now runs then); nothing else of the run changes.
void hold_signals(platform_output *state);
void release_signals(platform_output *state);

// Why a stream on the platform failed, where its errno may not say.
int stream_failure(platform_output *state);
