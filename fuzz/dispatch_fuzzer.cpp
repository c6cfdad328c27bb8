// The dispatch's rules over arbitrary command tails: the route the extension
// picks, the output path derived from the tail, and the messages of a whole
// dispatch for tails that name no existing file.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "driver/dispatch.h"
#include "driver/route.h"
#include "fuzz_support.h"
#include "platform/recording/recording_platform.h"
#include "store/messages.h"

namespace {

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

route expected_route(const std::string &tail)
{
    std::size_t dot = tail.find('.');
    std::string extension = dot == std::string::npos ? tail : tail.substr(dot + 1);
    for (char &c : extension) {
        c = fold(c);
    }
    if (extension == "csv") {
        return route::csv;
    }
    if (extension == "dsm") {
        return route::dsm;
    }
    return extension == "png" ? route::png : route::none;
}

void check_output_path(const std::string &tail, route chosen)
{
    std::string path = output_path_for(tail, chosen);
    std::size_t dot = tail.find('.');
    std::string base = tail.substr(0, dot);
    require(path != tail, "the output path would overwrite the input");
    if (chosen == route::png) {
        require(path == base + "_.dsm", "the png route's output is not the base name and _.dsm");
    } else {
        require(path == (dot == std::string::npos ? "png" : base + ".png"),
                "the text routes' output is not the base name and .png");
    }
    // The output lies in the input's folder: the derived path adds no "/".
    require(path.find('/') == std::string::npos || path.rfind('/') == tail.rfind('/'),
            "the output path leaves the input's folder");
}

// A whole dispatch, run only for plain names inside the empty scratch
// folder, where no input exists: usage message or file-error message, -1.
void check_dispatch_without_files(const std::string &tail, route chosen)
{
    clear_recorded_calls();
    require(dispatch_conversion(tail.c_str()) == -1, "a dispatch without an input file did not fail");
    require(recorded_calls.size() == 1 && recorded_calls[0].name == "MessageBoxA",
            "a failed dispatch did not show exactly one message box");
    const std::vector<std::string> &texts = recorded_calls[0].texts;
    if (chosen == route::none) {
        require(texts.size() == 2 && texts[0] == usage_text && texts[1] == usage_caption, "wrong usage message");
    } else {
        require(texts.size() == 2 && texts[0] == file_error_text && texts[1] == file_error_text,
                "wrong file-error message");
    }
    require_scratch_holds({});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool in_scratch = chdir(scratch_dir().c_str()) == 0;
    require(in_scratch, "cannot enter the scratch folder");
    start_input();
    std::string tail(reinterpret_cast<const char *>(data), size);
    tail.resize(std::min(tail.size(), tail.find('\0')));
    route chosen = choose_route(tail);
    require(chosen == expected_route(tail), "the route differs from the extension rule");
    if (chosen != route::none) {
        check_output_path(tail, chosen);
    }
    if (tail.find('/') == std::string::npos && tail.size() < 256) {
        check_dispatch_without_files(tail, chosen);
    }
    return 0;
}
