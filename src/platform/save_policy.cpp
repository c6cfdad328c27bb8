// How every platform saves an output (output_file.h): the choice between a
// replacement and writing in place, and what each failure leaves, over the
// platform's own steps (save_policy.h).
#include "platform/save_policy.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/output_file.h"

// How the new text reaches the output.
enum class save_route {
    replace,  // a new file beside the output, moved over it when whole
    in_place, // the output itself, overwritten once the whole new text is there
};

struct output_file_state {
    platform_output *platform = nullptr;
    save_route route = save_route::replace;
    output_found found;
    bool created = false; // the output was made by this run, to be written in place
};

namespace {

bool no_room(int error)
{
#ifdef EDQUOT
    if (error == EDQUOT) {
        return true;
    }
#endif
    return error == ENOSPC;
}

void release(output_file *out)
{
    if (out->state != nullptr) {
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

// Overwrites the held output with the whole new text, `length` bytes: locked
// against other writers, given its room first (without room not a byte of
// the earlier text changes), written from its start and cut to the new
// length. A special file is only written. A write that fails once the room
// is there (a failing device) leaves the file empty rather than torn.
int write_in_place(platform_output *output, bool plain, std::uint64_t length)
{
    int error = plain ? lock_output(output) : 0;
    if (error != 0) {
        return error;
    }
    if (plain) {
        error = reserve_output(output, length);
    }
    std::vector<char> chunk(65536);
    for (std::uint64_t offset = 0; error == 0 && offset < length;) {
        std::size_t got = 0;
        error = read_new_text(output, offset, chunk.data(), chunk.size(), &got);
        if (error == 0 && got == 0) {
            error = EIO; // the new text is shorter than its stream said
        }
        if (error == 0) {
            error = write_output_at(output, offset, chunk.data(), got);
            offset += got;
            if (error != 0 && plain) {
                cut_output(output, 0);
            }
        }
    }
    if (error == 0 && plain) {
        error = cut_output(output, length);
    }
    if (plain) {
        unlock_output(output);
    }
    return error;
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

// The whole new text replaces the output; where the file system refuses
// that, it is written over the output held since the start, in place, if the
// folder's entry still names that file.
int put_new_text(const output_file_state &state, std::uint64_t length)
{
    if (state.route == save_route::in_place) {
        return write_in_place(state.platform, state.found.plain || state.created, length);
    }
    int error = 0;
    put_result put = put_replacement(state.platform, state.found.has_text, &error);
    if (put == put_result::done) {
        return 0;
    }
    if (put == put_result::refused && state.found.exists) {
        return write_in_place(state.platform, state.found.plain, length);
    }
    return error;
}

// Starts the new text for writing in place: the output made where there was
// none, the text kept aside until it is whole.
int start_in_place(output_file *out)
{
    output_file_state *state = out->state;
    state->route = save_route::in_place;
    if (!state->found.exists) {
        int error = create_output(state->platform);
        if (error != 0) {
            return error;
        }
        state->created = true;
    }
    return start_new_text_buffer(state->platform, &out->file);
}

} // namespace

int open_output_file(const char *path, output_file *out)
{
    *out = output_file{};
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    out->state = new output_file_state{};
    out->state->platform = new_output_state();
    int error = find_output(out->state->platform, path, &out->state->found);
    if (error != 0) {
        return fail(out, error);
    }
    if (out->state->found.replaceable) {
        error = start_replacement(out->state->platform, &out->file);
        if (error == 0) {
            return 0;
        }
        drop_new_text(out->state->platform);
        if (no_room(error)) {
            return fail(out, error); // writing in place would run out of room as well
        }
    }
    error = start_in_place(out);
    if (error != 0) {
        abandon_output_file(out);
        errno = error;
        return -1;
    }
    return 0;
}

int finish_output_file(output_file *out)
{
    std::uint64_t length = 0;
    int error = close_stream(out, &length);
    if (error == 0) {
        error = put_new_text(*out->state, length);
    }
    drop_new_text(out->state->platform);
    if (error != 0 && out->state->created) {
        remove_created_output(out->state->platform);
    }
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
    drop_new_text(out->state->platform);
    if (out->state->created) {
        remove_created_output(out->state->platform);
    }
    release(out);
    errno = error;
}
