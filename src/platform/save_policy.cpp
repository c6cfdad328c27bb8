// How every platform saves an output (output_file.h): the choice between a
// replacement and writing in place, the wait for another program's lock, the
// room asked for before a byte changes, the check that the output's name
// holds the new file, and what each failure leaves, over the platform's own
// steps (save_policy.h), which only act and report facts.
#include "platform/save_policy.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/output_file.h"
#include "store/stderr_line.h"

// How the new text reaches the output.
enum class save_route {
    link_new,      // nothing is there: a new file, given the output's name when whole
    replace,       // a new file beside the output, moved over it when whole
    in_place,      // the output itself, overwritten once the whole new text is there
    create_at_end, // nothing is there and the folder keeps every name: created when the text is whole
};

// The whole new text of a file written in place, in the program's memory
// (std::malloc's, as a platform's buffer handed over is).
struct new_text {
    char *bytes = nullptr;
    std::size_t size = 0;
    new_text() = default;
    new_text(const new_text &) = delete;
    new_text &operator=(const new_text &) = delete;
    ~new_text() { std::free(bytes); }
};

struct output_file_state {
    platform_output *platform = nullptr;
    std::string path; // for the lines the save says
    save_route route = save_route::replace;
    output_facts facts;
    file_identity new_file; // the replacement's
    new_text text;          // the whole new text of a file written in place
    bool created = false;   // the output was made by this run, to be written in place
    bool signals_held = false;
    bool locked = false;
};

namespace {

// How long another program's lock is waited for, and when the run says so.
constexpr std::chrono::milliseconds lock_word_after{1000};
constexpr std::chrono::milliseconds lock_limit{10000};
constexpr std::chrono::milliseconds lock_retry{20};

// How often a step is tried again whose name was taken meanwhile.
constexpr int name_attempts = 100;

// How often, and how far apart, a move is tried again that a file just put
// at the name by another run is in the way of.
constexpr int busy_attempts = 50;
constexpr std::chrono::milliseconds busy_retry{10};

// The route for what lies at the output: a new file wherever one put in its
// place is what the output was and the folder lets it be replaced; in place
// for every reason README.md's table names, and for no other. Whether the
// earlier file's identity carries is found by trying (carry_or_keep).
save_route choose_route(const output_facts &facts)
{
    if (facts.kind == output_kind::none) {
        return facts.folder_append_only ? save_route::create_at_end : save_route::link_new;
    }
    bool changes_what_it_is = facts.kind != output_kind::plain || facts.links > 1 || facts.name_is_link;
    bool folder_refuses = !facts.folder_writable || facts.folder_append_only || facts.others_file_in_sticky_folder;
    if (changes_what_it_is || folder_refuses || facts.held_by_others || facts.mount_point) {
        return save_route::in_place;
    }
    return save_route::replace;
}

// A move the file system refuses although the output may be written: a
// mount point, a sticky or append-only folder that says so only then, a file
// another program holds.
bool move_refused(int error)
{
    return error == EPERM || error == EBUSY || error == EXDEV;
}

// The file system keeps nothing of that kind: there is nothing to lose.
bool kept_nowhere(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// The file system keeps it but will not let this run give it to a new file.
bool carry_refused(int error)
{
    return error == EPERM || error == EACCES;
}

// The signals that end the run wait while these hold; every step run
// between them ends by itself.
void hold(output_file_state *state)
{
    if (!state->signals_held) {
        hold_signals(state->platform);
        state->signals_held = true;
    }
}

void release(output_file_state *state)
{
    if (state->signals_held) {
        release_signals(state->platform);
        state->signals_held = false;
    }
}

void release(output_file *out)
{
    if (out->state != nullptr) {
        release(out->state);
        release_output_state(out->state->platform);
        delete out->state;
    }
    *out = output_file{};
}

int fail(output_file *out, int error)
{
    release(out);
    errno = error;
    return -1;
}

void say(const output_file_state &state, const std::string &what)
{
    write_stderr_line(state.path, what);
}

// Opens what is at the output. The name may lead to another file by the
// time it is opened (the earlier one removed meanwhile): then it is looked
// at again. The open may make a file for a moment, so the signals wait; a
// FIFO's reader is waited for with them deliverable.
int find(output_file_state *state)
{
    int error = EAGAIN;
    for (int attempt = 0; attempt < name_attempts && error == EAGAIN; ++attempt) {
        state->facts = output_facts{};
        hold(state);
        error = find_output(state->platform, state->path.c_str(), &state->facts);
        release(state);
    }
    if (error == ENXIO) {
        error = wait_for_reader(state->platform, &state->facts);
    }
    return error;
}

// Drops the new file or the buffer; a named new file that cannot be
// removed is said, since it stays beside the output.
void drop(output_file_state *state)
{
    bool held = state->signals_held;
    hold(state);
    int error = drop_new_text(state->platform);
    if (!held) {
        release(state);
    }
    if (error != 0) {
        say(*state, std::string("a temporary file beside it could not be removed: ") + std::strerror(error));
    }
}

// A new file beside the output: unnamed where the file system has such
// files, named otherwise (another name tried while one is taken).
int start_new(output_file_state *state, std::FILE **stream)
{
    int error = start_new_file(state->platform, new_file_kind::unnamed, stream, &state->new_file);
    for (int attempt = 0; kept_nowhere(error) || (error == EEXIST && attempt < name_attempts); ++attempt) {
        hold(state);
        error = start_new_file(state->platform, new_file_kind::named, stream, &state->new_file);
        release(state);
        if (error != EEXIST) {
            break;
        }
    }
    return error;
}

// Gives the new file the earlier file's identity, trying every part. A part
// the file system keeps none of has nothing to lose; one it refuses this
// run means the earlier file must be kept (`*keep_earlier`); any other
// failure fails the save.
int carry_or_keep(output_file_state *state, bool *keep_earlier)
{
    identity_carry carry;
    int error = carry_identity(state->platform, &carry);
    for (int part : {carry.owner, carry.access_list, carry.attributes, carry.mode}) {
        if (error == 0 && part != 0 && !kept_nowhere(part) && !carry_refused(part)) {
            error = part;
        }
        *keep_earlier = *keep_earlier || carry_refused(part);
    }
    return error;
}

// Locks the held output against other writers in place. Another program's
// lock is waited for: a word after a second, a failure (EAGAIN, nothing
// changed) after ten; the signals are deliverable while it waits, so Ctrl+C
// ends the wait. A file system without record locks is locked with the
// whole-file kind; one without any is written unlocked; the run says which.
int wait_for_lock(output_file_state *state)
{
    auto start = std::chrono::steady_clock::now();
    lock_kind kind = lock_kind::record;
    bool no_record_locks = false;
    bool said_waiting = false;
    for (;;) {
        int error = lock_output(state->platform, kind);
        if (error == 0) {
            state->locked = true;
            if (no_record_locks) {
                say(*state, "the file system keeps no record locks: locked with flock instead");
            }
            return 0;
        }
        if ((error == EINVAL || error == ENOLCK) && kind == lock_kind::record) {
            kind = lock_kind::whole;
            no_record_locks = error == ENOLCK;
            continue;
        }
        if (error == EINVAL || error == ENOLCK) {
            say(*state, "the file system keeps no locks: written in place unlocked");
            return 0;
        }
        if (error != EAGAIN) {
            return error;
        }
        release(state); // a wait: Ctrl+C must end it
        auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= lock_limit) {
            return EAGAIN;
        }
        if (waited >= lock_word_after && !said_waiting) {
            say(*state, "waiting for another program that holds it locked");
            said_waiting = true;
        }
        std::this_thread::sleep_for(lock_retry);
    }
}

// Room for the whole new text before a byte changes: within the file-size
// limit, and, on every file system not known to hold an overwrite in the
// blocks reserved for it (copy-on-write, layered, FUSE, network, unknown),
// free space for all of it, which such a file system must be able to say.
// Then a file the new text is shorter than is cut to the new length, so
// that the cut cannot fail only after the last byte (a cut refused on
// Windows while another program maps the part it would take away): refused,
// it leaves the earlier text whole.
int make_room(output_file_state *state, std::uint64_t length)
{
    room_facts room;
    int error = measure_room(state->platform, &room);
    if (error != 0) {
        return error;
    }
    if (length > room.size_limit) {
        return EFBIG;
    }
    if (!room.reservation_holds && !room.room_known) {
        say(*state, "the file system does not say how much room it has, so the earlier text is kept");
        return ENOSPC;
    }
    if (!room.reservation_holds && room.free_bytes < length) {
        return ENOSPC;
    }
    error = reserve_output(state->platform, reserve_kind::blocks, length);
    if (kept_nowhere(error)) {
        error = reserve_output(state->platform, reserve_kind::grow, length);
    }
    if (error == 0 && length < state->facts.length) {
        error = cut_output(state->platform, length);
        if (error != 0) {
            say(*state, "it could not be cut to the new text's length: the earlier text is kept");
        }
    }
    return error;
}

// After a failure part way through an overwrite: the file emptied rather
// than torn, and the line says which it holds.
void empty_after_failure(output_file_state *state, const char *what)
{
    if (cut_output(state->platform, 0) == 0) {
        say(*state, std::string(what) + ": it is left empty");
    } else {
        say(*state, std::string(what) + ", nor could it be emptied: it holds part of the new text");
    }
}

// Writes the whole new text over the held output from its start and cuts
// it to its length. A failure before the first byte changes nothing; one
// after it leaves a plain file empty rather than torn, and says so.
int overwrite(output_file_state *state, bool plain)
{
    const new_text &text = state->text;
    std::size_t written = 0;
    int error = write_output_at(state->platform, 0, text.bytes, text.size, &written);
    if (error != 0) {
        if (plain && written > 0) {
            empty_after_failure(state, "the overwrite failed part way");
        }
        return error;
    }
    if (!plain) {
        return 0;
    }
    error = cut_output(state->platform, text.size);
    if (error != 0) {
        empty_after_failure(state, "it could not be cut to the new text's length");
    }
    return error;
}

// Overwrites the held output with the whole new text, held in memory:
// locked against other writers, the signals held from the first check to
// the last byte, the folder's entry still naming the file held, its room
// there first. A special file is only written, with the signals
// deliverable: its reader may never read.
int write_in_place(output_file_state *state)
{
    bool plain = state->facts.kind == output_kind::plain || state->created;
    int error = plain ? wait_for_lock(state) : 0;
    if (error != 0 || !plain) {
        return error != 0 ? error : overwrite(state, false);
    }
    hold(state);
    file_identity now;
    error = identify_output_name(state->platform, &now);
    if (error == 0 && now != state->facts.identity) {
        error = EACCES; // the name leads to another file now
    }
    if (error == 0) {
        error = make_room(state, state->text.size);
    }
    if (error == 0) {
        error = overwrite(state, true);
    }
    if (state->locked) {
        int unlocked = unlock_output(state->platform);
        state->locked = false;
        error = error != 0 ? error : unlocked;
    }
    if (error == 0 && state->created) {
        keep_created_output(state->platform);
    }
    release(state);
    return error;
}

// The whole new text into the policy's memory, read from the new file (or
// a scratch file) before it is dropped.
int read_text(output_file_state *state, std::uint64_t length)
{
    if (length > SIZE_MAX) {
        return ENOMEM;
    }
    std::free(state->text.bytes);
    state->text.size = 0;
    state->text.bytes = static_cast<char *>(std::malloc(length > 0 ? length : 1));
    if (state->text.bytes == nullptr) {
        return ENOMEM;
    }
    for (std::uint64_t offset = 0; offset < length;) {
        std::size_t got = 0;
        int error = read_new_text(state->platform, offset, state->text.bytes + offset, length - offset, &got);
        if (error == 0 && got == 0) {
            error = EIO; // the new text is shorter than its stream said
        }
        if (error != 0) {
            return error;
        }
        offset += got;
    }
    state->text.size = length;
    return 0;
}

// The whole new text of a file written in place into the policy's hands:
// the buffer the writers wrote, taken over where it is memory, read where
// it is a scratch file; then the buffer is dropped.
int take_text(output_file_state *state, std::uint64_t length)
{
    int error = take_text_buffer(state->platform, &state->text.bytes, &state->text.size);
    if (error == EOPNOTSUPP) {
        error = read_text(state, length);
    } else if (error == 0 && state->text.size != length) {
        error = EIO; // the buffer holds another length than its stream said
    }
    drop(state);
    return error;
}

// After the move or the link, the output's name must hold the new file: a
// file put there in between by someone else fails the save, and says so. A
// new file with no name left was at the output and replaced since by a
// later save (another run's): this one was made.
int check_name_holds_new_file(const output_file_state &state)
{
    file_identity now;
    int error = identify_output_name(state.platform, &now);
    if (error != 0 || now == state.new_file) {
        return error;
    }
    std::uint64_t names = 1;
    if (count_new_file_names(state.platform, &names) == 0 && names == 0) {
        return 0;
    }
    say(state, "another file took its name just as the new text was put there: the new text is not at that name");
    return EEXIST;
}

// What the file system hides and a replacement therefore cannot keep.
void say_what_is_not_kept(const output_file_state &state)
{
    if (!state.facts.links_reported) {
        say(state, "the file system does not report hard links: any other name of the file keeps the earlier text");
    }
    if (!state.facts.attributes_reported) {
        say(state, "the file system reports no attributes or access list: any the file had are not kept");
    }
}

// The whole new file takes the output's name: linked at it where nothing is
// there (something put there since is replaced), moved over it otherwise;
// where the file system refuses the move, the whole new text is read into
// memory from the new file, still open and as it was, before the new file
// is dropped, and written over the output held since the start, in place,
// if its name still leads there.
int put_new_file(output_file_state *state, std::uint64_t length)
{
    int error = 0;
    if (state->route == save_route::link_new) {
        hold(state);
        error = link_new_file(state->platform);
        release(state);
        if (error == 0) {
            return check_name_holds_new_file(*state);
        }
        if (error != EEXIST && !kept_nowhere(error)) {
            return error;
        }
    } else if (state->facts.length > 0) {
        error = sync_new_file(state->platform); // a crash soon after leaves the old text or the new
        if (error != 0) {
            return error;
        }
    }
    error = EEXIST;
    for (int attempt = 0; attempt < name_attempts && error == EEXIST; ++attempt) {
        hold(state);
        error = move_new_file(state->platform); // EEXIST: the name it is moved from was taken
        release(state);
    }
    if (error == 0) {
        error = check_name_holds_new_file(*state);
        if (error == 0 && state->route == save_route::replace) {
            say_what_is_not_kept(*state);
        }
        return error;
    }
    if (error == EOPNOTSUPP) {
        // No move over a file held open here: the output (where one is
        // held) is let go first, unless another program holds it (EBUSY:
        // written in place).
        hold(state);
        error = let_go_of_output(state->platform);
        if (error == 0) {
            error = move_new_file(state->platform);
        }
        release(state);
    }
    // Where nothing was there, a file another run has just saved at the
    // name can stay in the way of the move for as long as that run holds it
    // open (a system without POSIX renames): tried again for a moment.
    for (int attempt = 0; error == EBUSY && state->facts.kind == output_kind::none && attempt < busy_attempts;
         ++attempt) {
        std::this_thread::sleep_for(busy_retry);
        hold(state);
        error = move_new_file(state->platform);
        release(state);
    }
    if (error == 0) {
        return check_name_holds_new_file(*state);
    }
    if (!move_refused(error) || state->facts.kind == output_kind::none) {
        if (error == EBUSY) {
            say(*state, "another program saved a file at its name just now and keeps it open: the new text is not at "
                        "that name");
        }
        return error;
    }
    error = read_text(state, length);
    drop(state);
    return error != 0 ? error : write_in_place(state);
}

// The output made where nothing was, only now that its whole text is there,
// and written; the signals wait from its creation to its last byte (but for
// another program's lock on it, waited for with them deliverable and the
// file removed should one end the run), and a failure removes it again.
int create_and_write(output_file_state *state)
{
    hold(state);
    int error = create_output(state->platform, &state->facts.identity);
    if (error != 0) {
        return error;
    }
    state->created = true;
    return write_in_place(state);
}

// The new file, written straight by the writers, put at the output's name;
// or the whole new text, in memory, written in place.
int put_new_text(output_file_state *state, std::uint64_t length)
{
    switch (state->route) {
    case save_route::link_new:
    case save_route::replace:
        return put_new_file(state, length);
    case save_route::in_place:
    case save_route::create_at_end: {
        int error = take_text(state, length);
        if (error != 0) {
            return error;
        }
        return state->route == save_route::in_place ? write_in_place(state) : create_and_write(state);
    }
    }
    return EINVAL;
}

// Closes the stream; the length of what it holds, or an errno value.
int close_stream(output_file *out, std::uint64_t *length)
{
    int error = 0;
    if (std::fflush(out->file) != 0 || std::ferror(out->file) != 0) {
        error = stream_failure(out->state->platform);
    }
    long end = std::ftell(out->file);
    if (end < 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    *length = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    if (std::fclose(out->file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    out->file = nullptr;
    return error;
}

// Drops the new text, and an output this run created, on a failure: removed
// where the folder lets its name go, emptied where it keeps it.
void clean_up(output_file_state *state, bool failed)
{
    drop(state);
    if (failed && state->created) {
        hold(state);
        if (remove_created_output(state->platform) != 0 && cut_output(state->platform, 0) != 0) {
            say(*state, "the file this run made could not be removed nor emptied");
        }
    }
    release(state);
}

// Starts the new text where the route puts it: a new file given the earlier
// one's identity, written by the writers themselves; or, written in place
// (also where the file system refuses the new file a part of the earlier
// one's identity, the earlier file kept), a buffer.
int start_new_text(output_file_state *state, std::FILE **stream)
{
    if (state->route != save_route::link_new && state->route != save_route::replace) {
        return start_text_buffer(state->platform, stream);
    }
    int error = start_new(state, stream);
    if (error != 0 || state->route == save_route::link_new) {
        return error;
    }
    bool keep_earlier = false;
    error = carry_or_keep(state, &keep_earlier);
    if (error != 0 || !keep_earlier) {
        return error;
    }
    std::fclose(*stream);
    *stream = nullptr;
    drop(state);
    state->route = save_route::in_place;
    return start_text_buffer(state->platform, stream);
}

} // namespace

run_folder::run_folder(const char *input_path)
{
    if (input_path != nullptr && input_path[0] != '\0') {
        entered = enter_run_folder(input_path) == 0;
    }
}

run_folder::~run_folder()
{
    if (entered) {
        leave_run_folder();
    }
}

std::FILE *open_input_file(const char *path, const char *mode)
{
    std::FILE *stream = nullptr;
    int error = open_input(path, mode, &stream);
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    return stream;
}

int open_output_file(const char *path, output_file *out)
{
    *out = output_file{};
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    out->state = new output_file_state{};
    out->state->path = path;
    out->state->platform = new_output_state();
    int error = find(out->state);
    if (error != 0) {
        return fail(out, error);
    }
    output_file_state *state = out->state;
    if (state->facts.marked_read_only) {
        return fail(out, EACCES); // as fopen(path, "wb") refuses it
    }
    state->route = choose_route(state->facts);
    error = start_new_text(state, &out->file);
    if (error != 0) {
        if (out->file != nullptr) {
            std::fclose(out->file);
            out->file = nullptr;
        }
        drop(state);
        return fail(out, error); // nothing was changed, whatever the reason
    }
    return 0;
}

int finish_output_file(output_file *out)
{
    std::uint64_t length = 0;
    int error = close_stream(out, &length);
    if (error == 0) {
        error = put_new_text(out->state, length);
    }
    clean_up(out->state, error != 0);
    if (error != 0) {
        return fail(out, error);
    }
    release(out);
    return 0;
}

void abandon_output_file(output_file *out)
{
    int error = errno;
    if (out->file != nullptr) {
        std::fclose(out->file);
        out->file = nullptr;
    }
    clean_up(out->state, true);
    release(out);
    errno = error;
}
