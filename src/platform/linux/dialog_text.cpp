#include "platform/linux/dialog_text.h"

#include <cstddef>
#include <string>

namespace {

// The length of the UTF-8 sequence that starts with `lead`; a byte that
// starts none counts as one character of its own.
std::size_t sequence_length(unsigned char lead)
{
    if (lead >= 0xF0 && lead < 0xF8) {
        return 4;
    }
    if (lead >= 0xE0) {
        return lead < 0xF0 ? 3 : 1;
    }
    return lead >= 0xC0 ? 2 : 1;
}

// Two columns for the wide ranges (Hangul Jamo, CJK, kana, full-width
// forms); one for the rest.
int columns_of(const std::string &text, std::size_t at, std::size_t length)
{
    if (length < 3) {
        return 1;
    }
    unsigned code = static_cast<unsigned char>(text[at]) & (length == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
        code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    }
    bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                (code >= 0xFFE0 && code <= 0xFFE6) || code >= 0x20000;
    return wide ? 2 : 1;
}

// One line, without its line feed, broken into lines of at most the limit.
void wrap_line(const std::string &line, std::string &out)
{
    std::size_t start = 0;
    while (start < line.size()) {
        int column = 0;
        std::size_t at = start;
        std::size_t last_break = std::string::npos; // just after a blank or "/"
        while (at < line.size()) {
            std::size_t length = sequence_length(static_cast<unsigned char>(line[at]));
            length = at + length <= line.size() ? length : 1;
            int width = columns_of(line, at, length);
            if (column + width > dialog_columns && at > start) {
                break;
            }
            column += width;
            at += length;
            if (line[at - 1] == ' ' || line[at - 1] == '/') {
                last_break = at;
            }
        }
        if (at < line.size() && last_break != std::string::npos && last_break > start) {
            at = last_break;
        }
        std::size_t end = at;
        while (end > start && at < line.size() && line[end - 1] == ' ') {
            --end; // the blank a line is broken at ends no line
        }
        out.append(line, start, end - start);
        if (at < line.size()) {
            out += '\n';
        }
        start = at;
    }
}

} // namespace

std::string wrapped_for_dialog(const std::string &text)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        wrap_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start), out);
        if (end == std::string::npos) {
            return out;
        }
        out += '\n';
        start = end + 1;
    }
}
