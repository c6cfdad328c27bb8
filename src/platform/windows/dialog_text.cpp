/*
 * Converts text to UTF-16 by measuring it first, then filling a string of that length; a message
 * and its line are converted separately, as their encodings differ, then joined.
 */
#include "platform/windows/dialog_text.h"

#include <windows.h>

namespace {

constexpr UINT shift_jis = 932;

// `text` in `code_page` as UTF-16; empty when the system has no such code
// page (or the text is empty).
std::wstring wide_from(UINT code_page, std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    int size = static_cast<int>(text.size());
    // The explicit size is needed because a string_view may lack a final zero; the length then
    // counts no terminator.
    int length = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), length);
    return wide;
}

} // namespace

std::wstring wide_from_cp932(std::string_view text)
{
    std::wstring wide = wide_from(shift_jis, text);
    return wide.empty() ? wide_from(CP_ACP, text) : wide;
}

std::wstring wide_from_utf8(std::string_view text)
{
    return wide_from(CP_UTF8, text);
}

std::wstring dialog_text(std::string_view text, std::string_view line)
{
    std::wstring wide = wide_from_cp932(text);
    if (line.empty()) {
        return wide;
    }
    // Both "A" and "A\n" become "A\n\nline", while an empty message gives "\nline".
    if (!wide.empty() && wide.back() != L'\n') {
        wide += L'\n';
    }
    return wide + L'\n' + wide_from_utf8(line);
}
