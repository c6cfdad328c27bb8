// The png route's two halves: the PNG reader on arbitrary bytes, then the
// DSM writer on whatever it stored.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "platform/recording/recording_platform.h"
#include "png/png_reader.h"
#include "store/messages.h"
#include "store/texel_store.h"
#include "text/dsm_writer.h"

namespace {

std::uint32_t big_endian_word(const std::uint8_t *bytes)
{
    // A byte promotes to int, and shifting 0x80 or more by 24 would overflow it, hence the casts.
    // Bytes 00 00 02 00 give 512.
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

// Samples per pixel by PNG colour type: 2 is RGB, 4 is grey with alpha, 6 is RGBA; grey (0) and
// palette (3) take the default of 1.
std::uint64_t channels_of(std::uint8_t color_type)
{
    switch (color_type) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

std::size_t message_boxes_shown()
{
    std::size_t shown = 0;
    for (const recorded_call &call : recorded_calls) {
        shown += call.name == "MessageBoxA" ? 1 : 0;
    }
    return shown;
}

// The data of the first IHDR chunk, walking the chunks from the signature
// on as libpng does (it passes over unknown ancillary chunks before IHDR);
// nullptr when there is none.
const std::uint8_t *find_header(const std::uint8_t *data, std::size_t size)
{
    // Chunks start after the 8-byte signature. Length, type and checksum take 4 bytes each around
    // the data, hence the step of 12 + length below.
    std::size_t at = 8;
    while (at + 8 + 13 <= size) {
        std::uint32_t length = big_endian_word(data + at);
        if (std::memcmp(data + at + 4, "IHDR", 4) == 0) {
            return length == 13 ? data + at + 8 : nullptr;
        }
        // Stops at a length larger than the whole input before it is added to the position.
        if (length > size) {
            return nullptr;
        }
        at += 12 + static_cast<std::size_t>(length);
    }
    return nullptr;
}

// After a successful read the file's header decides the width, height and
// byte count.
void check_store_after_read(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t *header = find_header(data, size);
    require(header != nullptr, "a file without a header chunk was read successfully");
    std::uint32_t width = big_endian_word(header);
    std::uint32_t height = big_endian_word(header + 4);
    require(image_width == width && image_height == height, "width or height differ from the file's header");
    // An image that is too wide still counts as a successful read, with its size set but no rows
    // counted, so the row arithmetic below does not apply.
    if (width > 512) {
        require(texel_byte_count == 0, "rows were counted for an image wider than 512");
        require(message_boxes_shown() == 1, "the width limit was not reported exactly once");
        require(recorded_calls[0].texts.size() == 2 && recorded_calls[0].texts[0] == width_limit_text,
                "the width-limit message has the wrong text");
        return;
    }
    require(message_boxes_shown() == 0, "a message was shown for an image within the width limit");
    // Rows are padded to whole bytes: 9 pixels of 1-bit grey take (9 + 7) / 8 = 2. At 512 pixels
    // of 8-bit RGBA a row is 2048 bytes and the 1 MiB store holds 512 rows, so a height of 600
    // counts only 512. The division needs a width of at least 1, which libpng demands of a header.
    std::uint64_t row_size = (static_cast<std::uint64_t>(width) * header[8] * channels_of(header[9]) + 7) / 8;
    std::uint64_t rows = texel_store_bytes / row_size < height ? texel_store_bytes / row_size : height;
    require(static_cast<std::uint64_t>(texel_byte_count) == rows * row_size,
            "the byte count is not the whole rows that fit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string input = scratch_path("in.png");
    static const std::string output = scratch_path("in_.dsm");
    start_input();
    write_input(input, data, size);
    int read = read_png_file(input.c_str(), reinterpret_cast<unsigned char *>(texel_store), texel_store_bytes,
                             &image_width, &image_height, &texel_byte_count);
    require(read == 0 || read == -1, "the PNG reader returned something other than 0 or -1");
    // Holds for failed reads too, which may stop after some rows.
    require(texel_byte_count >= 0 && static_cast<std::uint32_t>(texel_byte_count) <= texel_store_bytes,
            "the byte count lies outside the store");
    if (read == 0) {
        check_store_after_read(data, size);
        int written = write_dsm_file(output.c_str());
        require(written == 0, "the DSM writer failed on a healthy file system");
        require_dsm_of_store(output, texel_byte_count);
        require_scratch_holds({"in.png", "in_.dsm"});
        // Left in place, the output would be a stray file for a later input whose read fails; the
        // input can stay, as the next write replaces it.
        remove_path(output);
    } else {
        require_scratch_holds({"in.png"});
    }
    return 0;
}
