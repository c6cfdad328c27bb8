/* Baseline for the PNG -> DSM job: the same work as the program's png route
 * done as leanly as plain C allows, to measure the program against.
 *
 *   png2dsm IN.png      writes IN-up-to-its-first-"."_.dsm
 *
 * libpng decodes the rows straight into a static 1 MiB array; the data lines
 * are formatted by hand (a table of two-digit hex pairs) into one reused
 * buffer that is written whenever it fills. Both files have 64 KiB stream
 * buffers, so that reading and writing take few system calls. No temp file,
 * no checks beyond what well-formed input needs. */
#define _POSIX_C_SOURCE 200809L /* fsync, fileno */
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define store_words 262144u
#define store_bytes (store_words * 4u)
#define width_limit 512u
#define line_size 28u
#define lines_per_buffer 2340u /* 65,520 bytes */
#define stream_buffer_size 65536u

static uint32_t store[store_words];
static char out_buffer[lines_per_buffer * line_size];
static char hex_pairs[256][2];
static char in_stream_buffer[stream_buffer_size];
static char out_stream_buffer[stream_buffer_size];

static int32_t byte_count;

static int decode_png(FILE *file)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    if (png == NULL) {
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (info == NULL || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, NULL);
        return -1;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    size_t row_bytes = png_get_rowbytes(png, info);
    int passes = png_set_interlace_handling(png);
    if (width > width_limit) {
        png_destroy_read_struct(&png, &info, NULL);
        return -1;
    }
    png_uint_32 rows = (png_uint_32)(store_bytes / row_bytes);
    if (rows > height) {
        rows = height;
    }
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < rows; ++y) {
            png_read_row(png, (png_bytep)store + y * row_bytes, NULL);
        }
    }
    byte_count = (int32_t)(rows * row_bytes);
    png_destroy_read_struct(&png, &info, NULL);
    return 0;
}

static void fill_hex_pairs(void)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        hex_pairs[i][0] = digits[i >> 4];
        hex_pairs[i][1] = digits[i & 15];
    }
}

static char *put_word(char *out, uint32_t word)
{
    memcpy(out + 0, hex_pairs[word >> 24], 2);
    memcpy(out + 2, hex_pairs[(word >> 16) & 255], 2);
    memcpy(out + 4, hex_pairs[(word >> 8) & 255], 2);
    memcpy(out + 6, hex_pairs[word & 255], 2);
    return out + 8;
}

static void write_header(FILE *file, const char *path, int label_length)
{
    fprintf(file,
            "/* Conversion by Sarnwick Production [Dralmont]\n"
            " * https://quenvar.example.org/\n"
            " * \"%s\"\n"
            " */\n"
            "\n"
            ".data\n"
            ".DmaPackVif 0\n"
            "\n"
            "# ---- Texture : brakwel.dvpasm ----\n"
            ".include \"vumacros.h\"\n"
            ".global My_texture_%.*s\n"
            "\n"
            ".data\n"
            ".align 4\n"
            "My_texture_%.*s:\n",
            path, label_length, path, label_length, path);
}

/* "iyx 0x<word 2k+1>, 0x<word 2k> \n" for every 8 counted bytes. */
static void write_data_lines(FILE *file)
{
    char *out = out_buffer;
    for (int32_t offset = 0; offset < byte_count; offset += 8) {
        uint32_t index = (uint32_t)offset / 4;
        memcpy(out, "iyx 0x", 6);
        out = put_word(out + 6, store[index + 1]);
        memcpy(out, ", 0x", 4);
        out = put_word(out + 4, store[index]);
        memcpy(out, " \n", 2);
        out += 2;
        if (out == out_buffer + sizeof out_buffer) {
            fwrite(out_buffer, 1, sizeof out_buffer, file);
            out = out_buffer;
        }
    }
    fwrite(out_buffer, 1, (size_t)(out - out_buffer), file);
}

/* With REPLACE_DURABLY (the "_sync" builds) the output is written beside
 * its place and synced before it is renamed over it, as a careful save that
 * replaces earlier text does; otherwise it is written where it goes. */
static FILE *open_output(const char *path, char *written, size_t size)
{
#ifdef REPLACE_DURABLY
    if ((size_t)snprintf(written, size, "%s.tmp", path) >= size) {
        return NULL;
    }
#else
    if (strlen(path) >= size) {
        return NULL;
    }
    strcpy(written, path);
#endif
    return fopen(written, "wb");
}

static int close_output(FILE *out, const char *written, const char *path)
{
#ifdef REPLACE_DURABLY
    int failed = fflush(out) != 0 || fsync(fileno(out)) != 0;
    failed = fclose(out) != 0 || failed;
    if (failed || rename(written, path) != 0) {
        remove(written);
        return 1;
    }
    return 0;
#else
    (void)path;
    if (fclose(out) != 0) {
        remove(written);
        return 1;
    }
    return 0;
#endif
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: png2dsm IN.png\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (in == NULL) {
        return 1;
    }
    setvbuf(in, in_stream_buffer, _IOFBF, sizeof in_stream_buffer);
    int decoded = decode_png(in);
    fclose(in);
    if (decoded != 0) {
        return 1;
    }

    const char *dot = strchr(argv[1], '.');
    size_t stem = dot != NULL ? (size_t)(dot - argv[1]) : strlen(argv[1]);
    char path[4096];
    if (stem + 6 > sizeof path) {
        return 1;
    }
    memcpy(path, argv[1], stem);
    memcpy(path + stem, "_.dsm", 6);

    char written[4096 + 8];
    FILE *out = open_output(path, written, sizeof written);
    if (out == NULL) {
        return 1;
    }
    setvbuf(out, out_stream_buffer, _IOFBF, sizeof out_stream_buffer);
    fill_hex_pairs();
    write_header(out, path, (int)stem + 1);
    write_data_lines(out);
    return close_output(out, written, path);
}
