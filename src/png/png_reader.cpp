#include "png/png_reader.h"

#include <png.h>

#include <cerrno>
#include <cstdio>

#include "platform/output_file.h"
#include "platform/platform.h"
#include "png/png_failure.h"
#include "store/failure_reason.h"
#include "store/messages.h"
#include "store/png_header.h"
#include "store/stderr_line.h"

namespace {

const char *reading_path = ""; // the file being read, for the width limit's line

// libpng asks the stream for a few kilobytes at a time; with a buffer this
// large the file is read in a few large pieces.
constexpr std::size_t stream_buffer_size = 65536;

// The row loop: applies the width limit, then decodes every row that fits
// wholly into `capacity` straight to its place in `store`. The header must
// have been read. libpng errors long-jump out of it to the caller's setjmp.
void read_png_rows(png_structp png, png_infop info, unsigned char *store, std::uint32_t capacity,
                   std::int32_t *byte_count);

// Creates the libpng handles, reads the header and the rows, and releases the
// handles on every path. libpng reports errors by long-jumping back to the
// setjmp here, so nothing with a destructor may live in this function.
int decode_png_stream(std::FILE *file, unsigned char *store, std::uint32_t capacity, std::uint32_t *width,
                      std::uint32_t *height, std::int32_t *byte_count)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, keep_png_error, nullptr);
    if (png == nullptr) {
        note_failure_error(ENOMEM);
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        note_failure_error(ENOMEM);
        return -1;
    }
    // The pixels never depend on text, colour profiles or the other ancillary
    // chunks: libpng skips them unread (only their checksums are checked),
    // so a file cannot make it inflate megabytes of compressed text.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 file_width = 0;
    png_uint_32 file_height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    png_get_IHDR(png, info, &file_width, &file_height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    *width = file_width;
    *height = file_height;
    note_png_header(bit_depth, color_type);
    read_png_rows(png, info, store, capacity, byte_count);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

} // namespace

int read_png_file(const char *path, unsigned char *store, std::uint32_t capacity, std::uint32_t *width,
                  std::uint32_t *height, std::int32_t *byte_count)
{
    std::FILE *file = open_input_file(path, "rb");
    if (file == nullptr) {
        note_failure_error(errno);
        return -1;
    }
    reading_path = path;
    static char stream_buffer[stream_buffer_size]; // only one PNG file is read at a time
    std::setvbuf(file, stream_buffer, _IOFBF, sizeof stream_buffer);
    int result = decode_png_stream(file, store, capacity, width, height, byte_count);
    std::fclose(file);
    return result;
}

namespace {

// The dispatch names the file over the width limit once the reader has
// returned, after the width-limit message; a message box that shows the
// program's line under its text gets it ahead, with the DSM the dispatch
// named. Returns before any libpng call, so no long jump crosses its strings.
void announce_width_limit_line(png_uint_32 width)
{
    announce_message_line(reading_path, over_width_limit_what(width, png_output()));
}

void read_png_rows(png_structp png, png_infop info, unsigned char *store, std::uint32_t capacity,
                   std::int32_t *byte_count)
{
    int passes = png_set_interlace_handling(png);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    if (width > png_width_limit) {
        announce_width_limit_line(width);
        MessageBoxA(nullptr, width_limit_text, file_error_text, MB_OK);
        note_png_over_width_limit();
        *byte_count = 0;
        return;
    }
    std::size_t row_size = png_get_rowbytes(png, info);
    // libpng refuses a width of 0, so row_size is never 0 here; the test
    // stays because a division by zero would be the one way this line fails.
    std::size_t rows_that_fit = row_size == 0 ? height : capacity / row_size;
    std::size_t rows_stored = rows_that_fit < height ? rows_that_fit : height;
    note_png_rows_stored(static_cast<std::uint32_t>(rows_stored));
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            if (y < rows_stored) {
                png_read_row(png, store + y * row_size, nullptr);
            } else if (pass == passes - 1) {
                break; // nothing after the last pass's stored rows is read
            } else {
                // An interlaced image hands out all its passes' rows in one
                // sequence, so a row beyond the store is still decoded, into
                // no destination, to keep the next pass in step.
                png_read_row(png, nullptr, nullptr);
            }
        }
    }
    *byte_count = static_cast<std::int32_t>(rows_stored * row_size);
}

} // namespace
