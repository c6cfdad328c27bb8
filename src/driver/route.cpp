/*
 * Splits the command tail at its first dot: the text after it selects the conversion, the text
 * before it starts the output path. Both functions search for that dot themselves, so the two
 * searches must stay the same.
 */
#include "driver/route.h"

#include <cstring>

namespace {

// Whole-string comparison that folds only the ASCII letters A-Z.
bool equals_ignoring_ascii_case(const std::string &text, const char *word)
{
    std::size_t length = std::strlen(word);
    if (text.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(word[i]);
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<unsigned char>(a - 'A' + 'a');
        }
        if (b >= 'A' && b <= 'Z') {
            b = static_cast<unsigned char>(b - 'A' + 'a');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

} // namespace

route choose_route(const std::string &tail)
{
    std::size_t dot = tail.find('.');
    // "a.b.csv" leaves "b.csv" here and matches no route, while a bare "csv" does match.
    std::string extension = dot == std::string::npos ? tail : tail.substr(dot + 1);
    if (equals_ignoring_ascii_case(extension, "csv")) {
        return route::csv;
    }
    if (equals_ignoring_ascii_case(extension, "dsm")) {
        return route::dsm;
    }
    if (equals_ignoring_ascii_case(extension, "png")) {
        return route::png;
    }
    return route::none;
}

std::string output_path_for(const std::string &tail, route chosen)
{
    std::size_t dot = tail.find('.');
    if (chosen == route::png) {
        // Without a dot, substr(0, npos) keeps the whole tail: "png" becomes "png_.dsm".
        return tail.substr(0, dot) + "_.dsm";
    }
    // "a.csv" keeps "a." and gives "a.png"; without a dot the path is just "png".
    std::string kept = dot == std::string::npos ? std::string() : tail.substr(0, dot + 1);
    return kept + "png";
}
