#include "store/stderr_line.h"

#include <cstdio>
#include <string>

namespace {

std::string latest_line;    // the latest line written since the last message box
std::string announced_line; // the line of a box that comes before its line

// The length of the valid UTF-8 sequence that starts `text` (1 to 4), or 0
// when the first byte does not start one: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, or a sequence cut
// short.
std::size_t utf8_sequence_length(std::string_view text)
{
    auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80; // the second byte's range, narrowed where the lead needs it
    unsigned char high = 0xbf;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// A sequence a terminal may act on: C0 controls, DEL, and the C1 controls
// U+0080 to U+009F (encoded as 0xc2 0x80 to 0xc2 0x9f).
bool is_control_sequence(std::string_view sequence)
{
    auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead < 32 || lead == 127;
    }
    return lead == 0xc2 && static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

void append_escaped_byte(std::string &escaped, char c)
{
    static constexpr char digits[] = "0123456789abcdef";
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
        escaped += "\\n";
    } else if (c == '\t') {
        escaped += "\\t";
    } else if (c == '\r') {
        escaped += "\\r";
    } else {
        escaped += "\\x";
        escaped += digits[byte >> 4];
        escaped += digits[byte & 0xf];
    }
}

} // namespace

// Only valid UTF-8 from U+0020 up, DEL and the C1 controls left out, passes:
// a byte outside valid UTF-8 is escaped too, because a terminal in a
// single-byte locale (LANG=C, Latin-1) takes 0x80 to 0x9f alone as C1
// controls (0x9b is CSI, 0x9d OSC), and an escape keeps the name's exact
// bytes readable in any locale.
std::string escape_control_bytes(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        std::string_view sequence = text.substr(0, length == 0 ? 1 : length);
        if (length != 0 && !is_control_sequence(sequence)) {
            escaped += sequence;
        } else {
            for (char c : sequence) {
                append_escaped_byte(escaped, c);
            }
        }
        text.remove_prefix(sequence.size());
    }
    return escaped;
}

std::string stderr_line_text(std::string_view file, std::string_view what)
{
    std::string line = "quenvar: ";
    if (!file.empty()) {
        line += escape_control_bytes(file);
        line += ": ";
    }
    line += escape_control_bytes(what);
    return line;
}

void write_stderr_line(std::string_view file, std::string_view what)
{
    latest_line = stderr_line_text(file, what);
    std::string line = latest_line + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void announce_message_line(std::string_view file, std::string_view what)
{
    announced_line = stderr_line_text(file, what);
}

std::string take_message_line()
{
    std::string line = announced_line.empty() ? latest_line : announced_line;
    announced_line.clear();
    latest_line.clear();
    return line;
}
