/*
 * Finds test images, judges converter output and handles scratch folders for the robustness tests.
 * The DSM check compares the fixed header as text, then walks the data in equal steps, so a file
 * cut at any byte inside a line is rejected. Snapshots turn a folder into a map that tests can
 * compare by name.
 */
#include "robustness/robustness_support.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.h"

namespace fs = std::filesystem;

std::vector<std::string> valid_pngsuite_files()
{
    std::vector<std::string> paths;
    for (const fs::directory_entry &entry : fs::directory_iterator(pngsuite_dir())) {
        std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".png" && name[0] != 'x') {
            paths.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified; sorting keeps runs repeatable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

namespace {

bool is_data_line(const std::string &text, std::size_t at)
{
    static const std::string shape = "iyx 0x########, 0x######## \n";
    // Needs `at` no greater than the text's size, or the unsigned subtraction wraps; the caller's
    // loop ensures it.
    if (text.size() - at < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = text[at + i];
        bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (shape[i] == '#' ? !hex_digit : c != shape[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_whole_dsm(const std::string &text, const std::string &path, long data_lines)
{
    // "in_.dsm" gives the label "in_"; a path without a dot is used whole.
    std::string label = path.substr(0, path.find('.'));
    std::string first = "/* Conversion by Sarnwick Production [Dralmont]\n * ";
    // The search starts after the fixed opening, so the rest of line two may be anything.
    std::size_t line_two_end = text.find('\n', first.size());
    if (text.compare(0, first.size(), first) != 0 || line_two_end == std::string::npos) {
        return false;
    }
    std::string rest = " * \"" + path +
                       "\"\n */\n\n.data\n.DmaPackVif 0\n\n# ---- Texture : brakwel.dvpasm ----\n"
                       ".include \"vumacros.h\"\n.global My_texture_" +
                       label + "\n\n.data\n.align 4\nMy_texture_" + label + ":\n";
    std::size_t at = line_two_end + 1;
    if (text.compare(at, rest.size(), rest) != 0) {
        return false;
    }
    long lines = 0;
    // 28 is the length of the shape in is_data_line. A 64 by 64 image has 2048 such lines, 57344
    // bytes; a shorter tail fails the size check there.
    for (at += rest.size(); at < text.size(); at += 28) {
        if (!is_data_line(text, at)) {
            return false;
        }
        ++lines;
    }
    return data_lines < 0 || lines == data_lines;
}

std::map<std::string, std::string> folder_snapshot(const std::string &folder)
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            std::string inside;
            for (const auto &[inner, bytes] : folder_snapshot(entry.path().string())) {
                inside.append(inner).append("=").append(bytes).append(";");
            }
            entries[name] = "<folder>" + inside;
        } else {
            entries[name] = read_file_bytes(entry.path().string());
        }
    }
    return entries;
}

std::string make_memory_scratch_dir()
{
    std::string pattern = "/dev/shm/quenvar-test-XXXXXX";
    // mkdtemp replaces the X's inside `pattern` itself, so the string returned next is the real
    // folder name.
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(pattern.data()) != nullptr) {
        return pattern;
    }
    return make_scratch_dir();
}

void remove_scratch(const std::string &folder)
{
    std::error_code ignored;
    // Removing entries needs write and search permission on their folder, so the owner's bits come
    // back first.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder, ignored);
}

std::vector<std::uint32_t> noise_words(std::size_t count, std::uint32_t seed)
{
    std::vector<std::uint32_t> words(count);
    std::uint32_t state = seed;
    for (std::uint32_t &word : words) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same words on every platform.
        state = state * 1664525u + 1013904223u;
        word = state ^ (state >> 13);
    }
    return words;
}
