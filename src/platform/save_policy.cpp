// How every platform saves an output (output_file.h): the choice between a
// replacement and writing in place, the wait for another program's lock, the
// room asked for before a byte changes, the check that the output's name
// holds the new file, and what each failure leaves, over the platform's own
// steps (save_policy.h), which only act and report facts.
#include "platform/save_policy.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_file.h"
#include "store/stderr_line.h"

// How the new text reaches the output.
enum class save_route {
    link_new,      // nothing is there: a new file, given the output's name when whole
    replace,       // a new file beside the output, moved over it when whole
    in_place,      // the output itself, overwritten once the whole new text is there
    create_at_end, // nothing is there and the folder keeps every name: created when the text is whole
};

struct output_file_state {
    platform_output *platform = nullptr;
    std::string path; // for the lines the save says
    save_route route = save_route::replace;
    output_facts facts;
    file_identity new_file; // the replacement's
    bool created = false;   // the output was made by this run, to be written in place
    bool signals_held = false;
    bool locked = false;
};

namespace {

// How long another program's lock is waited for, and when the run says so.
constexpr std::chrono::milliseconds lock_word_after{1000};
constexpr std::chrono::milliseconds lock_limit{10000};
constexpr std::chrono::milliseconds lock_retry{20};

// The route for what lies at the output: a new file wherever one put in its
// place is what the output was and the folder lets it be replaced; in place
// for every reason README.md's table names, and for no other.
save_route choose_route(const output_facts &facts)
{
    if (facts.kind == output_kind::none) {
        return facts.folder_append_only ? save_route::create_at_end : save_route::link_new;
    }
    bool changes_what_it_is = facts.kind != output_kind::plain || facts.links > 1 || !facts.identity_kept;
    bool folder_refuses = !facts.folder_writable || facts.folder_append_only || facts.others_file_in_sticky_folder;
    if (changes_what_it_is || folder_refuses || facts.held_by_others) {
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

void say(const output_file_state &state, const char *what)
{
    write_stderr_line(state.path, what);
}

// Locks the held output against other writers in place. Another program's
// lock is waited for: a word after a second, a failure (EAGAIN, nothing
// changed) after ten; Ctrl+C ends the wait, since the signals are let
// through until the lock is there. A file system without record locks is
// locked with the whole-file kind; one without any is written unlocked; the
// run says which.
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
// limit, and, where a reservation does not hold an overwrite (copy-on-write
// file systems write every block anew), free space for all of it.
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
    if (!room.reservation_holds && room.free_bytes < length) {
        return ENOSPC;
    }
    return reserve_output(state->platform, length);
}

// Writes the whole new text over the held output from its start. A failure
// before the first byte changes nothing; one after it (a device failing with
// its room already there) leaves a plain file empty rather than torn.
int overwrite(output_file_state *state, bool plain, std::uint64_t length)
{
    std::vector<char> chunk(65536);
    for (std::uint64_t offset = 0; offset < length;) {
        std::size_t got = 0;
        int error = read_new_text(state->platform, offset, chunk.data(), chunk.size(), &got);
        if (error == 0 && got == 0) {
            error = EIO; // the new text is shorter than its stream said
        }
        std::size_t written = 0;
        if (error == 0) {
            error = write_output_at(state->platform, offset, chunk.data(), got, &written);
        }
        if (error != 0) {
            if (plain && offset + written > 0) {
                cut_output(state->platform, 0);
            }
            return error;
        }
        offset += got;
    }
    return plain ? cut_output(state->platform, length) : 0;
}

// Overwrites the held output with the whole new text, `length` bytes:
// locked against other writers, the signals held from the first check to
// the last byte, the folder's entry still naming the file held, its room
// there first. A special file is only written.
int write_in_place(output_file_state *state, std::uint64_t length)
{
    bool plain = state->facts.kind == output_kind::plain || state->created;
    int error = plain ? wait_for_lock(state) : 0;
    if (error != 0) {
        return error;
    }
    hold(state);
    if (plain) {
        file_identity now;
        error = identify_output_name(state->platform, &now);
        if (error == 0 && now != state->facts.identity) {
            error = EACCES; // the name leads to another file now
        }
    }
    if (error == 0 && plain) {
        error = make_room(state, length);
    }
    if (error == 0) {
        error = overwrite(state, plain, length);
    }
    if (state->locked) {
        unlock_output(state->platform);
        state->locked = false;
    }
    return error;
}

// After the move or the link, the output's name must hold the new file: a
// file put there in between by someone else fails the save, and says so.
int check_name_holds_new_file(const output_file_state &state)
{
    file_identity now;
    int error = identify_output_name(state.platform, &now);
    if (error == 0 && now != state.new_file) {
        say(state, "another file took its name just as the new text was put there: the new text is not at that name");
        error = EEXIST;
    }
    return error;
}

// The whole new file takes the output's name: linked at it where nothing is
// there (something put there since is replaced), moved over it otherwise;
// where the file system refuses the move, written over the output held
// since the start, in place, if its name still leads there.
int put_new_file(output_file_state *state, std::uint64_t length)
{
    int error = 0;
    if (state->route == save_route::link_new) {
        error = link_new_file(state->platform);
        if (error == 0) {
            return check_name_holds_new_file(*state);
        }
        if (error != EEXIST) {
            return error;
        }
    } else if (state->facts.length > 0) {
        error = sync_new_file(state->platform); // a crash soon after leaves the old text or the new
        if (error != 0) {
            return error;
        }
    }
    error = move_new_file(state->platform);
    if (error == 0) {
        return check_name_holds_new_file(*state);
    }
    if (move_refused(error) && state->facts.kind != output_kind::none) {
        return write_in_place(state, length);
    }
    return error;
}

// The output made where nothing was, only now that its whole text is there,
// and written; the signals wait from its creation to its last byte, and a
// failure removes it again.
int create_and_write(output_file_state *state, std::uint64_t length)
{
    hold(state);
    int error = create_output(state->platform, &state->facts.identity);
    if (error != 0) {
        return error;
    }
    state->created = true;
    return write_in_place(state, length);
}

int put_new_text(output_file_state *state, std::uint64_t length)
{
    switch (state->route) {
    case save_route::link_new:
    case save_route::replace:
        return put_new_file(state, length);
    case save_route::in_place:
        return write_in_place(state, length);
    case save_route::create_at_end:
        return create_and_write(state, length);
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

// Drops the new text, and an output this run created, on a failure.
void clean_up(output_file_state *state, bool failed)
{
    drop_new_text(state->platform);
    if (failed && state->created) {
        remove_created_output(state->platform);
    }
    release(state);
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
    int error = find_output(out->state->platform, path, &out->state->facts);
    if (error != 0) {
        return fail(out, error);
    }
    output_file_state *state = out->state;
    state->route = choose_route(state->facts);
    if (state->route == save_route::link_new || state->route == save_route::replace) {
        error = start_new_file(state->platform, &out->file, &state->new_file);
    } else {
        error = start_text_buffer(state->platform, &out->file);
    }
    if (error != 0) {
        drop_new_text(state->platform);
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
