// The run under a hostile environment rather than hostile files: a standard
// error nobody reads, displays that stop answering, a name server that never
// answers, a PNG full of compressed text, and an image too large for the
// store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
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

// ---- Displays that stop answering ----------------------------------------

// How a fake display server treats the connections it accepts.
enum class display_manner {
    silent,       // never replies (the kernel completes the connections)
    answers_once, // replies to the first connection, then to none
    trickles,     // replies to each connection one byte a second
    garbage,      // sends 64 bytes of garbage on each connection and keeps it open
};

// A listening local socket served on a thread of its own in one manner.
// Abstract names need no file; a path makes a file socket.
class fake_display {
public:
    fake_display(const std::string &name, bool abstract, display_manner how) : manner(how)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, name.data(), name.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
        listening = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(fd, 16) == 0;
        if (listening && manner != display_manner::silent) {
            server = std::thread([this] { serve(); });
        }
    }
    ~fake_display()
    {
        stopping = true;
        if (server.joinable()) {
            server.join();
        }
        for (int connection : connections) {
            close(connection);
        }
        close(fd);
    }
    fake_display(const fake_display &) = delete;
    fake_display &operator=(const fake_display &) = delete;

    bool listening = false;

private:
    void serve()
    {
        auto next_trickle = std::chrono::steady_clock::now();
        while (!stopping) {
            pollfd entry{fd, POLLIN, 0};
            poll(&entry, 1, 100);
            int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                greet(connection);
                connections.push_back(connection);
            }
            if (manner == display_manner::trickles && std::chrono::steady_clock::now() >= next_trickle) {
                next_trickle += std::chrono::seconds(1);
                for (int each : connections) {
                    send(each, "\1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        }
    }

    void greet(int connection)
    {
        if (manner == display_manner::answers_once && connections.empty()) {
            send(connection, "\1", 1, MSG_NOSIGNAL);
        }
        if (manner == display_manner::trickles) {
            send(connection, "\1", 1, MSG_NOSIGNAL);
        }
        if (manner == display_manner::garbage) {
            std::string junk(64, '\0');
            for (std::size_t i = 0; i < junk.size(); ++i) {
                junk[i] = static_cast<char>(i * 37 + 11);
            }
            send(connection, junk.data(), junk.size(), MSG_NOSIGNAL);
        }
    }

    display_manner manner;
    int fd = -1;
    std::thread server;
    std::atomic<bool> stopping{false};
    std::vector<int> connections;
};

struct stalled_display_case {
    const char *name;
    bool wayland;
    display_manner manner;
    std::string input;
    int status;
    std::string message; // on standard error
    bool says_it_stopped = true;
};

void PrintTo(const stalled_display_case &c, std::ostream *out)
{
    *out << c.name;
}

class stalled_display : public hostile_environment, public ::testing::WithParamInterface<stalled_display_case> {};

// The run goes on as without a display after a few seconds: messages on
// standard error, the preview ends at once.
TEST_P(stalled_display, is_given_up_after_a_few_seconds)
{
    const stalled_display_case &c = GetParam();
    child_options options;
    std::unique_ptr<fake_display> display;
    if (c.wayland) {
        std::string socket_path = folder + "/wayland-stalled";
        display = std::make_unique<fake_display>(socket_path, false, c.manner);
        options.environment = {"WAYLAND_DISPLAY=" + socket_path};
    } else {
        // The X server number's socket as Xlib finds it, in the abstract namespace.
        for (int number = 4000 + getpid() % 5000; number < 10000 && (display == nullptr || !display->listening);
             ++number) {
            display = std::make_unique<fake_display>("/tmp/.X11-unix/X" + std::to_string(number), true, c.manner);
            options.environment = {"DISPLAY=:" + std::to_string(number)};
        }
    }
    ASSERT_TRUE(display->listening);
    auto started = std::chrono::steady_clock::now();
    program_run run = run_program({c.input}, folder, options, std::chrono::seconds(30));
    EXPECT_FALSE(run.stopped_at_time_limit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.stderr_text.find(c.message), std::string::npos) << run.stderr_text;
    if (c.says_it_stopped) {
        EXPECT_NE(run.stderr_text.find("quenvar: the display stopped answering\n"), std::string::npos)
            << run.stderr_text;
    }
    if (c.status == 0) {
        EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder + "/f3x3_.dsm"), "f3x3_.dsm", 5));
    }
}

// Wayland's client library may take the garbage for a broken connection and
// give up at once, or wait for the rest of a message: either way the run ends.
INSTANTIATE_TEST_SUITE_P(
    displays, stalled_display,
    ::testing::Values(
        stalled_display_case{"x11_silent", false, display_manner::silent, "f3x3.png", 0, ""},
        stalled_display_case{"x11_silent_usage", false, display_manner::silent, "f3x3.bmp", 255, usage_message},
        stalled_display_case{"x11_answers_once", false, display_manner::answers_once, "f3x3.png", 0, ""},
        stalled_display_case{"x11_answers_once_usage", false, display_manner::answers_once, "f3x3.bmp", 255,
                             usage_message},
        stalled_display_case{"x11_trickles", false, display_manner::trickles, "f3x3.png", 0, ""},
        stalled_display_case{"wayland_silent", true, display_manner::silent, "f3x3.png", 0, ""},
        stalled_display_case{"wayland_silent_file_error", true, display_manner::silent, "missing.png", 255,
                             file_error_message},
        stalled_display_case{"wayland_answers_once", true, display_manner::answers_once, "f3x3.png", 0, ""},
        stalled_display_case{"wayland_garbage", true, display_manner::garbage, "f3x3.png", 0, "", false},
        stalled_display_case{"wayland_garbage_usage", true, display_manner::garbage, "f3x3.bmp", 255, usage_message,
                             false}),
    [](const ::testing::TestParamInfo<stalled_display_case> &param) { return std::string(param.param.name); });

// ---- A resolver that never answers ----------------------------------------

// A name server on port 53 of a loopback address of its own that never
// answers (the kernel keeps the queries); -1 when it cannot be made.
int silent_name_server(sockaddr_in &address)
{
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(0x7f4d0001U + static_cast<std::uint32_t>(getpid() % 200)); // 127.77.0.x
    if (server >= 0 && bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(server);
        return -1;
    }
    return server;
}

// A display on a host whose name cannot be looked up in time: the lookup of
// `someserver.example` goes to a name server that reads every query and
// answers none, through a resolv.conf seen only by the program (a private
// mount namespace).
TEST_F(hostile_environment, display_host_lookup_is_given_up_after_a_few_seconds)
{
    if (std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "private mount namespaces are not allowed here (unshare -m)";
    }
    sockaddr_in address{};
    int server = silent_name_server(address);
    if (server < 0) {
        GTEST_SKIP() << "cannot listen on a loopback address's port 53 (needs root)";
    }
    char name_server[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, name_server, sizeof name_server);
    write_file_bytes(folder + "/resolv.conf", std::string("nameserver ") + name_server + "\n");
    // The paths reach the shell as its arguments, so blanks in them stay.
    std::string command = "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" f3x3.png";
    child_options options;
    options.display = "someserver.example:0";
    auto started = std::chrono::steady_clock::now();
    child_process run("/usr/bin/unshare",
                      {"-m", "sh", "-c", command, "sh", folder + "/resolv.conf", std::string(QUENVAR_PROGRAM)}, folder,
                      options);
    int status = run.wait(std::chrono::seconds(40));
    auto took = std::chrono::steady_clock::now() - started;
    close(server);
    EXPECT_EQ(status, 0) << run.stderr_text();
    EXPECT_LT(took, std::chrono::seconds(9));
    EXPECT_EQ(run.stderr_text(), "quenvar: the display stopped answering\n");
    EXPECT_TRUE(is_whole_dsm(read_file_bytes(folder + "/f3x3_.dsm"), "f3x3_.dsm", 5));
}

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
