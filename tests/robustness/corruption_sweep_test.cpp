// Damaged PNG files, every conformance image cut at every byte and with
// single bytes flipped: the png route either converts and writes a whole DSM
// file, or fails and writes nothing. In process for the sweep, and a sample
// through the whole program.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/recording/recording_platform.h"
#include "png/png_reader.h"
#include "store/texel_store.h"
#include "support/test_support.h"
#include "text/dsm_writer.h"

namespace {

class corruption_sweep : public ::testing::Test {
protected:
    // Runs the reader and the writer on `bytes`; returns an empty string when
    // the outcome is whole-or-nothing, else what went wrong.
    std::string convert_damaged(const std::string &bytes)
    {
        write_file_bytes(input, bytes);
        reset_texel_store();
        clear_recorded_calls();
        int read = read_png_file(input.c_str(), reinterpret_cast<unsigned char *>(texel_store), texel_store_bytes,
                                 &image_width, &image_height, &texel_byte_count);
        if (read == -1) {
            return file_exists(output) ? "output written after a failed read" : "";
        }
        if (read != 0 || texel_byte_count < 0 || static_cast<std::uint32_t>(texel_byte_count) > texel_store_bytes) {
            return "reader result or byte count out of range";
        }
        if (write_dsm_file(output.c_str()) != 0) {
            return "the DSM writer failed";
        }
        long lines = (static_cast<long>(texel_byte_count) + 7) / 8;
        bool whole = is_whole_dsm(read_file_bytes(output), output, lines);
        std::remove(output.c_str());
        return whole ? "" : "the DSM file is not whole";
    }

    scratch_folder folder{scratch_folder::place::memory};
    std::string input = folder.file("in.png");
    std::string output = folder.file("in_.dsm");
};

// Offsets to damage: every byte of the signature and the header chunk, then
// an even spread over the rest of the file.
std::set<std::size_t> spread_offsets(std::size_t size)
{
    std::set<std::size_t> offsets;
    for (std::size_t at = 0; at < size && at < 48; ++at) {
        offsets.insert(at);
    }
    for (std::size_t k = 0; k < 64 && size > 0; ++k) {
        offsets.insert(k * (size - 1) / 63);
    }
    return offsets;
}

TEST_F(corruption_sweep, every_cut_converts_whole_or_writes_nothing)
{
    for (const std::string &name : pngsuite_files(false)) {
        std::string path = pngsuite_dir() + "/" + name;
        std::string bytes = read_file_bytes(path);
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            std::string problem = convert_damaged(bytes.substr(0, cut));
            ASSERT_EQ(problem, "") << path << " cut at " << cut;
        }
    }
}

TEST_F(corruption_sweep, every_flipped_byte_converts_whole_or_writes_nothing)
{
    for (const std::string &name : pngsuite_files(false)) {
        std::string path = pngsuite_dir() + "/" + name;
        std::string bytes = read_file_bytes(path);
        for (std::size_t at : spread_offsets(bytes.size())) {
            for (int mask : {0x01, 0x80, 0xff}) {
                std::string damaged = bytes;
                damaged[at] = static_cast<char>(damaged[at] ^ mask);
                std::string problem = convert_damaged(damaged);
                ASSERT_EQ(problem, "") << path << " byte " << at << " xor " << mask;
            }
        }
    }
}

// The same through the program itself, for a handful of images and cuts:
// status 0 with a whole DSM file, or 255 with the file-error message and no
// output; nothing else appears in the folder.
TEST_F(corruption_sweep, damaged_files_through_the_program)
{
    const char *names[] = {"basn6a08.png", "basi2c16.png", "s09n3p02.png", "z09n2c08.png"};
    for (const char *name : names) {
        std::string bytes = read_file_bytes(pngsuite_dir() + "/" + name);
        std::size_t size = bytes.size();
        std::vector<std::string> damaged = {std::string(),
                                            bytes.substr(0, 8),
                                            bytes.substr(0, 33),
                                            bytes.substr(0, size / 2),
                                            bytes.substr(0, size - 12),
                                            bytes.substr(0, size - 1)};
        for (std::size_t at : {std::size_t{12}, std::size_t{29}, size / 2, size - 8}) {
            damaged.push_back(bytes);
            damaged.back()[at] = static_cast<char>(damaged.back()[at] ^ 0xff);
        }
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            write_file_bytes(input, damaged[i]);
            program_run run = run_program({"in.png"}, folder.path());
            SCOPED_TRACE(std::string(name) + " damage " + std::to_string(i));
            if (run.status == 0) {
                EXPECT_TRUE(is_whole_dsm(read_file_bytes(output), "in_.dsm"));
            } else {
                EXPECT_EQ(run.status, 255);
                EXPECT_NE(run.stderr_text.find("ファイルエラー"), std::string::npos) << run.stderr_text;
                EXPECT_FALSE(file_exists(output));
            }
            std::remove(output.c_str());
            std::map<std::string, std::string> left = folder_snapshot(folder.path());
            EXPECT_EQ(left.size(), 1u);
            EXPECT_EQ(left.count("in.png"), 1u);
        }
    }
}

} // namespace
