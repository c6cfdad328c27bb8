#include "png/png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "platform/output_file.h"
#include "png/png_failure.h"
#include "store/failure_reason.h"
#include "store/texel_store.h"

namespace {

// The row loop: hands each row to libpng straight from the store, top row
// first. libpng errors long-jump out of it to the caller's setjmp.
void write_png_rows(png_structp png, png_infop info, const unsigned char *first_row, std::size_t stride);

// Creates the libpng handles, writes header, rows and end, and releases the
// handles on every path. libpng reports errors (a failed write among them)
// by long-jumping back to the setjmp here, so nothing with a destructor may
// live in this function.
int encode_png_stream(std::FILE *file, const std::uint32_t *texels, std::uint32_t width, std::uint32_t height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, keep_png_error, nullptr);
    if (png == nullptr) {
        note_failure_error(ENOMEM);
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        note_failure_error(ENOMEM);
        return -1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    write_png_rows(png, info, reinterpret_cast<const unsigned char *>(texels), static_cast<std::size_t>(width) * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

// PNG forbids an empty image, and every row must come from inside the store.
bool image_fits_store(std::uint32_t width, std::uint32_t height)
{
    char reason[96];
    if (width == 0 || height == 0) {
        std::snprintf(reason, sizeof reason, "image %ux%u is empty", width, height);
    } else if (rows_in_store(width, height) != height) {
        std::snprintf(reason, sizeof reason, "image %ux%u does not fit the 1 MiB texel store", width, height);
    } else {
        return true;
    }
    note_failure_reason(reason);
    return false;
}

} // namespace

int write_png_file(const char *path, const std::uint32_t *texels, std::uint32_t width, std::uint32_t height)
{
    if (!image_fits_store(width, height)) {
        return -1;
    }
    output_file out;
    if (open_output_file(path, &out) == -1) {
        note_failure_error(errno);
        return -1;
    }
    if (encode_png_stream(out.file, texels, width, height) == -1) {
        abandon_output_file(&out);
        return -1;
    }
    if (finish_output_file(&out) == -1) {
        note_failure_error(errno);
        return -1;
    }
    return 0;
}

namespace {

void write_png_rows(png_structp png, png_infop info, const unsigned char *first_row, std::size_t stride)
{
    int passes = png_set_interlace_handling(png);
    png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_write_row(png, first_row + y * stride);
        }
    }
}

} // namespace
