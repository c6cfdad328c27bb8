// Shared pieces of the fuzz targets: a per-process scratch folder that the
// inputs pass through (the readers take paths), checks that abort with a
// message when an invariant breaks, and independent decoders for the
// writers' output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Fails the run: prints `what` and aborts, so libFuzzer keeps the input.
void require(bool condition, const char *what);

// A folder of this process's own, on a memory file system where there is one.
const std::string &scratch_dir();

// `name` inside the scratch folder.
std::string scratch_path(const std::string &name);

// Writes `size` bytes to `path`, replacing what was there.
void write_input(const std::string &path, const std::uint8_t *data, std::size_t size);

bool path_exists(const std::string &path);
// The bytes of `path`, valid until the next call.
std::string_view read_whole_file(const std::string &path);
void remove_path(const std::string &path);

// The names in the scratch folder, sorted.
std::vector<std::string> scratch_entries();

// Checks that the scratch folder holds exactly `names` (sorted): no
// temporary file or other stray output was left behind.
void require_scratch_holds(const std::vector<std::string> &names);

// Checks that `path` is an 8-bit RGBA, non-interlaced PNG of `width` x
// `height` pixels whose rows are the first width x height texel words.
void require_png_of_store(const std::string &path, std::uint32_t width, std::uint32_t height);

// Checks that `path` is the DSM texture source of the store's first
// `byte_count` bytes, written for the output path `path`.
void require_dsm_of_store(const std::string &path, std::int32_t byte_count);

// Puts the texel store back to its starting values and forgets the calls
// the recording platform logged.
void start_input();
