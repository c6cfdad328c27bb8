// Helpers for the hostile-input and fault tests: the valid conformance
// images, a check that a DSM file is whole, and snapshots of a folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Paths of the conformance images that libpng must accept (names not
// starting with "x"), sorted.
std::vector<std::string> valid_pngsuite_files();

// Whether `text` is a whole DSM texture source written for `path`: the
// fifteen header lines with the path and its label, then nothing but whole
// data lines. When `data_lines` is not negative, exactly that many.
bool is_whole_dsm(const std::string &text, const std::string &path, long data_lines = -1);

// Every entry of a folder, by name: a file's bytes, or "<folder>" for a
// folder with what it holds.
std::map<std::string, std::string> folder_snapshot(const std::string &folder);

// A fresh scratch folder on the memory file system when there is one (the
// sweeps write hundreds of thousands of small files), else as make_scratch_dir.
std::string make_memory_scratch_dir();

// Removes a scratch folder and everything in it, whatever its modes.
void remove_scratch(const std::string &folder);

// A text of `count` words from a fixed pseudo-random sequence.
std::vector<std::uint32_t> noise_words(std::size_t count, std::uint32_t seed);
