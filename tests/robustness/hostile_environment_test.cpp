// The run under a hostile environment rather than hostile files: a standard
// error nobody reads, a display that never answers, a PNG full of compressed
// text, and an image too large for the store.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "png/png_reader.h"
#include "store/texel_store.h"
#include "support/test_support.h"

namespace {

const std::string usage_message = "形式不明: Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n";
const std::string file_error_message = "ファイルエラー: ファイルエラー\n";

std::string big_endian(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// One PNG chunk with its length and checksum; `bad_checksum` spoils the latter.
std::string png_chunk(const std::string &type, const std::string &data, bool bad_checksum = false)
{
    std::string body = type + data;
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())));
    return big_endian(static_cast<std::uint32_t>(data.size())) + body + big_endian(bad_checksum ? ~crc : crc);
}

// A small image's PNG bytes with `chunks` put right after its header chunk.
std::string png_with_chunks_after_header(const std::string &folder, const std::string &chunks)
{
    std::vector<std::uint32_t> texels = noise_words(16, 3);
    write_rgba_png(folder + "/plain.png", 4, 4, texels);
    std::string bytes = read_file_bytes(folder + "/plain.png");
    std::size_t after_header = 8 + 12 + 13;
    return bytes.substr(0, after_header) + chunks + bytes.substr(after_header);
}

class hostile_environment : public ::testing::Test {
protected:
    void SetUp() override { write_file_bytes(folder + "/f3x3.png", read_file_bytes(test_data_dir() + "/f3x3.png")); }

    scratch_folder scratch;
    std::string folder = scratch.path();
};

// ---- Standard error is a pipe whose reader has gone ----------------------

struct dead_pipe_case {
    const char *name;
    std::string input;
    int status;
    const char *output; // written whole when the status is 0
};

void PrintTo(const dead_pipe_case &c, std::ostream *out)
{
    *out << c.name;
}

class dead_stderr_pipe : public hostile_environment, public ::testing::WithParamInterface<dead_pipe_case> {};

TEST_P(dead_stderr_pipe, changes_nothing_in_the_run)
{
    const dead_pipe_case &c = GetParam();
    write_rgba_png(folder + "/wide.png", 513, 2, std::vector<std::uint32_t>(513 * 2, 0x12345678U));
    // An ancillary chunk with a wrong checksum: libpng warns and goes on.
    write_file_bytes(folder + "/warns.png",
                     png_with_chunks_after_header(folder, png_chunk("tEXt", std::string("a\0b", 3), true)));
    child_options options;
    options.stderr_reader_gone = true;
    program_run run = run_program({c.input}, folder, options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, c.status);
    if (c.status == 0) {
        EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder + "/" + c.output), c.output));
    }
}

INSTANTIATE_TEST_SUITE_P(messages, dead_stderr_pipe,
                         ::testing::Values(dead_pipe_case{"width_limit", "wide.png", 0, "wide_.dsm"},
                                           dead_pipe_case{"libpng_warning", "warns.png", 0, "warns_.dsm"},
                                           dead_pipe_case{"usage", "f3x3.bmp", 255, nullptr},
                                           dead_pipe_case{"file_error", "missing.png", 255, nullptr}),
                         [](const ::testing::TestParamInfo<dead_pipe_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- A display that accepts the connection and never answers -------------

// A listening socket that never accepts or replies (the kernel completes the
// connections). Abstract names need no file; a path makes a file socket.
class silent_display {
public:
    explicit silent_display(const std::string &name, bool abstract)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, name.data(), name.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
        listening = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(fd, 16) == 0;
    }
    ~silent_display() { close(fd); }
    silent_display(const silent_display &) = delete;
    silent_display &operator=(const silent_display &) = delete;

    bool listening = false;

private:
    int fd = -1;
};

struct stalled_display_case {
    const char *name;
    bool wayland;
    std::string input;
    int status;
    std::string message; // on standard error
};

void PrintTo(const stalled_display_case &c, std::ostream *out)
{
    *out << c.name;
}

class stalled_display : public hostile_environment, public ::testing::WithParamInterface<stalled_display_case> {};

// The run goes on as without a display: messages on standard error, the
// preview ends at once.
TEST_P(stalled_display, is_given_up_after_a_few_seconds)
{
    const stalled_display_case &c = GetParam();
    child_options options;
    std::unique_ptr<silent_display> display;
    if (c.wayland) {
        std::string socket_path = folder + "/wayland-stalled";
        display = std::make_unique<silent_display>(socket_path, false);
        options.environment = {"WAYLAND_DISPLAY=" + socket_path};
    } else {
        // The X server number's socket as Xlib finds it, in the abstract namespace.
        for (int number = 4000 + getpid() % 5000; number < 10000 && (display == nullptr || !display->listening);
             ++number) {
            display = std::make_unique<silent_display>("/tmp/.X11-unix/X" + std::to_string(number), true);
            options.environment = {"DISPLAY=:" + std::to_string(number)};
        }
    }
    ASSERT_TRUE(display->listening);
    program_run run = run_program({c.input}, folder, options, std::chrono::seconds(30));
    EXPECT_FALSE(run.stopped_at_time_limit);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.stderr_text.find(c.message), std::string::npos) << run.stderr_text;
    if (c.status == 0) {
        EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder + "/f3x3_.dsm"), "f3x3_.dsm", 5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    displays, stalled_display,
    ::testing::Values(stalled_display_case{"x11_conversion", false, "f3x3.png", 0, ""},
                      stalled_display_case{"x11_usage_message", false, "f3x3.bmp", 255, usage_message},
                      stalled_display_case{"wayland_conversion", true, "f3x3.png", 0, ""},
                      stalled_display_case{"wayland_file_error", true, "missing.png", 255, file_error_message}),
    [](const ::testing::TestParamInfo<stalled_display_case> &param) { return std::string(param.param.name); });

// ---- Compressed text chunks ----------------------------------------------

// 300 zTXt chunks of 8 MB of text each, and one whose text is not even
// deflate data: the reader skips them unread (no warning about the broken
// one) and stores the same pixels as without them.
TEST_F(hostile_environment, compressed_text_chunks_are_skipped_unread)
{
    std::string text(8000000, 'a');
    std::string packed(compressBound(static_cast<uLong>(text.size())), '\0');
    uLongf packed_size = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef *>(text.data()), static_cast<uLong>(text.size()), 9),
              Z_OK);
    packed.resize(packed_size);
    std::string keyword_and_method("Comment\0\0", 9);
    std::string chunks;
    for (int i = 0; i < 300; ++i) {
        chunks += png_chunk("zTXt", keyword_and_method + packed);
    }
    chunks += png_chunk("zTXt", keyword_and_method + "\x78\x9cnot deflate data");
    chunks += png_chunk("iCCP", std::string("profile\0\0", 9) + "\x78\x9cnot a profile");
    write_file_bytes(folder + "/bomb.png", png_with_chunks_after_header(folder, chunks));

    auto read_store = [](const std::string &path) {
        reset_texel_store();
        EXPECT_EQ(read_png_file(path.c_str(), reinterpret_cast<unsigned char *>(texel_store), texel_store_bytes,
                                &image_width, &image_height, &texel_byte_count),
                  0);
        return std::string(reinterpret_cast<const char *>(texel_store), texel_store_bytes);
    };
    EXPECT_EQ(read_store(folder + "/bomb.png"), read_store(folder + "/plain.png"));
    EXPECT_EQ(texel_byte_count, 64);
    reset_texel_store();

    program_run run = run_program({"bomb.png"}, folder);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder + "/bomb_.dsm"), "bomb_.dsm", 8));
}

// ---- An image larger than the store --------------------------------------

// 600 x 500 texels from a CSV table: more than the store's 262,144 words. The
// other failure lines are golden cases (tests/golden/); this input is made
// here rather than kept, at 600 KB.
TEST_F(hostile_environment, image_larger_than_the_store_names_the_file_and_the_reason)
{
    std::string wide_row;
    for (int x = 0; x < 600; ++x) {
        wide_row += x + 1 < 600 ? "7," : "7\n";
    }
    std::string large;
    for (int y = 0; y < 500; ++y) {
        large += wide_row;
    }
    write_file_bytes(folder + "/large.csv", large);
    program_run run = run_program({"large.csv"}, folder);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.stderr_text,
              "quenvar: large.png: image 600x500 does not fit the 1 MiB texel store\n" + file_error_message);
    EXPECT_FALSE(file_exists(folder + "/large.png"));
}

} // namespace
