// Whole runs of the program as data: every folder under tests/golden/ is one
// run, headless, with its input files, its arguments, and the standard error,
// exit status and files it must leave. A new case is a new folder.
//
//   CASE/args             one argument a line; \n, \t, \\ and \xHH stand for
//                         their bytes (an empty file: no argument at all)
//   CASE/in/              the files (and folders) the run starts with
//   CASE/out/             the files the run writes, byte for byte; in the
//                         names of both, %HH stands for the byte HH (a
//                         newline, say, that no checkout could hold)
//   CASE/expected.stderr  standard error exactly; @VERSION@ is the version
//   CASE/status           the exit status
//
// The folder after the run must hold in/ with out/ laid over it, nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct golden_case {
    std::string name;
    std::string folder;
};

void PrintTo(const golden_case &c, std::ostream *out)
{
    *out << c.name;
}

std::vector<golden_case> golden_cases()
{
    std::vector<golden_case> cases;
    for (const fs::directory_entry &entry : fs::directory_iterator(QUENVAR_GOLDEN_DIR)) {
        if (entry.is_directory()) {
            cases.push_back({entry.path().filename().string(), entry.path().string()});
        }
    }
    std::sort(cases.begin(), cases.end(), [](const golden_case &a, const golden_case &b) { return a.name < b.name; });
    return cases;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One line of the args file with its escapes turned into bytes.
std::string unescaped(const std::string &line)
{
    std::string bytes;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            bytes += line[i];
            continue;
        }
        char kind = line[++i];
        if (kind == 'n') {
            bytes += '\n';
        } else if (kind == 't') {
            bytes += '\t';
        } else if (kind == 'x' && i + 2 < line.size() && hex_digit(line[i + 1]) >= 0 && hex_digit(line[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(line[i + 1]) * 16 + hex_digit(line[i + 2]));
            i += 2;
        } else {
            bytes += kind;
        }
    }
    return bytes;
}

std::vector<std::string> read_args(const std::string &path)
{
    std::vector<std::string> args;
    std::string text = read_file_bytes(path);
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        args.push_back(unescaped(text.substr(start, end - start)));
        start = end + 1;
    }
    return args;
}

std::string with_version(std::string text)
{
    const std::string mark = "@VERSION@";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), QUENVAR_VERSION);
    }
    return text;
}

// A stored name with its %HH escapes turned into bytes.
std::string name_bytes(const std::string &stored)
{
    std::string bytes;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '%' && i + 2 < stored.size() && hex_digit(stored[i + 1]) >= 0 &&
            hex_digit(stored[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(stored[i + 1]) * 16 + hex_digit(stored[i + 2]));
            i += 2;
        } else {
            bytes += stored[i];
        }
    }
    return bytes;
}

// Copies `from` into `to`, replacing files of the same name, each name with
// its escapes turned into bytes.
void lay_over(const std::string &from, const std::string &to)
{
    if (!fs::exists(from)) {
        return;
    }
    for (const fs::directory_entry &entry : fs::directory_iterator(from)) {
        fs::path target = fs::path(to) / name_bytes(entry.path().filename().string());
        if (entry.is_directory()) {
            fs::create_directories(target);
            lay_over(entry.path().string(), target.string());
        } else {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        }
    }
}

// The names whose bytes differ between two folder snapshots, for a message
// that says which file is wrong rather than printing every byte.
std::string differences(const std::map<std::string, std::string> &expected,
                        const std::map<std::string, std::string> &actual)
{
    std::string names;
    for (const auto &[name, bytes] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            names += " missing:" + name;
        } else if (found->second != bytes) {
            names += " differs:" + name;
        }
    }
    for (const auto &[name, bytes] : actual) {
        if (expected.count(name) == 0) {
            names += " unexpected:" + name;
        }
    }
    return names;
}

class golden : public ::testing::TestWithParam<golden_case> {};

TEST_P(golden, run_leaves_expected_stderr_status_and_files)
{
    const std::string &c = GetParam().folder;
    scratch_folder run_folder;
    scratch_folder expected_folder;
    lay_over(c + "/in", run_folder.path());
    lay_over(c + "/in", expected_folder.path());
    lay_over(c + "/out", expected_folder.path());

    program_run run = run_program(read_args(c + "/args"), run_folder.path());

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, std::stoi(read_file_bytes(c + "/status")));
    EXPECT_EQ(run.stderr_text, with_version(read_file_bytes(c + "/expected.stderr")));
    std::map<std::string, std::string> expected = folder_snapshot(expected_folder.path());
    std::map<std::string, std::string> actual = folder_snapshot(run_folder.path());
    EXPECT_TRUE(expected == actual) << "files:" << differences(expected, actual);
}

INSTANTIATE_TEST_SUITE_P(runs, golden, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<golden_case> &param) { return param.param.name; });

} // namespace
