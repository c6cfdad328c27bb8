// The save's steps in the page's in-memory file system (save_policy.h). The
// new text is assembled in the program's own memory (a memory stream) and,
// once every byte is there, written to a new file beside the output in one
// piece and renamed over it; on any failure no file is left. The file system
// grows a file by copying it each time a write outgrows it, so many small
// writes to a file there cost far more than one large one. The page's folder
// holds only the files of one conversion, and nothing else writes there: no
// links, owners, access lists, mounts or other writers, so every output can
// be replaced (a new output is given its name the same way) and the steps of
// writing in place are never taken (they refuse).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/save_policy.h"

struct platform_output {
    std::string path;      // the output path, as given
    char *bytes = nullptr; // the memory stream's buffer
    std::size_t size = 0;
};

namespace {

constexpr int temp_name_attempts = 100;

// Opens a file that did not exist, beside `path`. Returns nullptr with errno
// set when none could be made.
std::FILE *open_new_file_beside(const std::string &path, std::string &temp_name)
{
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        temp_name = path + ".quenvar-" + std::to_string(attempt);
        std::FILE *file = std::fopen(temp_name.c_str(), "wbx");
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    errno = EEXIST;
    return nullptr;
}

// Writes the bytes to a new file beside the output and renames it over the
// output. Returns 0, or an errno value with no file left behind.
int save_bytes(const platform_output &output)
{
    std::string temp_name;
    std::FILE *file = open_new_file_beside(output.path, temp_name);
    if (file == nullptr) {
        return errno;
    }
    bool written = std::fwrite(output.bytes, 1, output.size, file) == output.size;
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(temp_name.c_str(), output.path.c_str()) == 0) {
        return 0;
    }
    if (written) {
        error = errno;
    }
    std::remove(temp_name.c_str());
    return error != 0 ? error : EIO;
}

int start_memory_stream(platform_output *output, std::FILE **stream)
{
    *stream = open_memstream(&output->bytes, &output->size);
    return *stream == nullptr ? errno : 0;
}

} // namespace

platform_output *new_output_state()
{
    return new platform_output{};
}

void release_output_state(platform_output *output)
{
    drop_new_text(output);
    delete output;
}

// The page's folder holds one conversion's files: there is no other folder
// to swap in, so each file is opened by its path.
int enter_run_folder(const char *)
{
    return 0;
}

void leave_run_folder() {}

int open_input(const char *path, const char *mode, std::FILE **stream)
{
    *stream = std::fopen(path, mode);
    return *stream != nullptr ? 0 : errno;
}

// Fails where fopen(path, "wb") would fail for want of a folder or because
// the path is a folder; the file itself is made when the output is finished.
int find_output(platform_output *output, const char *path, output_facts *facts)
{
    output->path = path;
    std::size_t slash = output->path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : output->path.substr(0, slash + 1);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        return errno;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ENOTDIR;
    }
    if (stat(path, &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return EISDIR;
        }
        facts->kind = output_kind::plain; // the page makes no special files
        facts->links = 1;
        facts->length = static_cast<std::uint64_t>(status.st_size);
    }
    return 0;
}

// Nothing else writes in the page's folder: the name holds what this run put
// there.
int identify_output_name(platform_output *, file_identity *now)
{
    *now = file_identity{};
    return 0;
}

int wait_for_reader(platform_output *, output_facts *)
{
    return ENOTSUP;
}

// The new file is the memory stream until it is whole: the link or the
// move writes it in one piece.
int start_new_file(platform_output *output, new_file_kind, std::FILE **stream, file_identity *identity)
{
    *identity = file_identity{};
    return start_memory_stream(output, stream);
}

// The page's files have no owners, modes or attributes to carry.
int carry_identity(platform_output *, identity_carry *)
{
    return 0;
}

int count_new_file_names(platform_output *, std::uint64_t *names)
{
    *names = 1;
    return 0;
}

int sync_new_file(platform_output *)
{
    return 0;
}

int link_new_file(platform_output *output)
{
    return save_bytes(*output);
}

int move_new_file(platform_output *output)
{
    return save_bytes(*output);
}

// A held output is never in a move's way here.
int let_go_of_output(platform_output *)
{
    return EOPNOTSUPP;
}

int start_text_buffer(platform_output *output, std::FILE **stream)
{
    return start_memory_stream(output, stream);
}

int take_text_buffer(platform_output *output, char **bytes, std::size_t *size)
{
    *bytes = output->bytes;
    *size = output->size;
    output->bytes = nullptr;
    output->size = 0;
    return 0;
}

int read_new_text(platform_output *output, std::uint64_t offset, char *bytes, std::size_t size, std::size_t *got)
{
    *got = offset < output->size ? std::min<std::size_t>(size, output->size - offset) : 0;
    std::memcpy(bytes, output->bytes + offset, *got);
    return 0;
}

int create_output(platform_output *, file_identity *)
{
    return ENOTSUP;
}

void keep_created_output(platform_output *) {}

int lock_output(platform_output *, lock_kind)
{
    return ENOTSUP;
}

int unlock_output(platform_output *)
{
    return 0;
}

int measure_room(platform_output *, room_facts *)
{
    return ENOTSUP;
}

int reserve_output(platform_output *, reserve_kind, std::uint64_t)
{
    return ENOTSUP;
}

int write_output_at(platform_output *, std::uint64_t, const char *, std::size_t, std::size_t *written)
{
    *written = 0;
    return ENOTSUP;
}

int cut_output(platform_output *, std::uint64_t)
{
    return ENOTSUP;
}

int drop_new_text(platform_output *output)
{
    std::free(output->bytes);
    output->bytes = nullptr;
    output->size = 0;
    return 0;
}

int remove_created_output(platform_output *)
{
    return 0;
}

// A page runs no signal handlers of the program's.
void hold_signals(platform_output *) {}

void release_signals(platform_output *) {}

int stream_failure(platform_output *)
{
    return errno != 0 ? errno : EIO;
}
