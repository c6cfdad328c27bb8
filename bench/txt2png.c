/* Baseline for the DSM -> PNG and CSV -> PNG jobs: the same work as the
 * program's dsm and csv routes done as leanly as plain C allows, to measure
 * the program against.
 *
 *   txt2png IN.dsm | IN.csv     writes IN-up-to-its-first-".".png
 *
 * The file is read in 64 KiB blocks and cut into lines in place (the stream is
 * unbuffered, so each block is one read straight into it); a hand-rolled
 * hex parser fills a static 1 MiB array, and libpng encodes it with its
 * defaults (8-bit RGBA, IHDR/IDAT/IEND) through a 64 KiB stream buffer. Only
 * well-formed input matters here: the field rules are the usual ones (blanks,
 * optional 0x, hex digits, a field without digits repeats the last value) but
 * nothing more. */
#define _POSIX_C_SOURCE 200809L /* fsync, fileno */
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <strings.h>

#define store_words 262144u
#define max_fields 16384u

static uint32_t store[store_words];
static uint32_t fields[max_fields];
static char block[1 << 16];
static char out_stream_buffer[1 << 16];
static unsigned char hex_value[256];

static int dsm_layout; /* 1: dsm lines (reversed, "iyx " prefix); 0: csv rows */
static uint32_t last_value;
static uint32_t field_count; /* of the latest line: the width */
static uint32_t line_count;  /* lines that carried data: the height */

static void fill_hex_values(void)
{
    memset(hex_value, 0xff, sizeof hex_value);
    for (int i = 0; i < 10; ++i) {
        hex_value['0' + i] = (unsigned char)i;
    }
    for (int i = 0; i < 6; ++i) {
        hex_value['a' + i] = (unsigned char)(10 + i);
        hex_value['A' + i] = (unsigned char)(10 + i);
    }
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Reads the comma-separated fields of [p, end) into fields[]; returns how many. */
static uint32_t parse_fields(const char *p, const char *end)
{
    uint32_t count = 0;
    for (;;) {
        while (p < end && is_blank(*p)) {
            ++p;
        }
        if (end - p >= 3 && p[0] == '0' && (p[1] | 0x20) == 'x' && hex_value[(unsigned char)p[2]] < 16) {
            p += 2;
        }
        if (p < end && hex_value[(unsigned char)*p] < 16) {
            uint32_t value = 0;
            while (p < end && hex_value[(unsigned char)*p] < 16) {
                value = value << 4 | hex_value[(unsigned char)*p];
                ++p;
            }
            last_value = value;
        }
        if (count < max_fields) {
            fields[count++] = last_value;
        }
        const char *comma = memchr(p, ',', (size_t)(end - p));
        if (comma == NULL) {
            return count;
        }
        p = comma + 1;
    }
}

static void store_word(uint64_t index, uint32_t value)
{
    if (index < store_words) {
        store[index] = value;
    }
}

static void handle_line(const char *p, const char *end)
{
    if (dsm_layout) {
        if (end - p < 4 || memcmp(p, "iyx", 3) != 0) {
            return;
        }
        uint32_t c = parse_fields(p + 4, end);
        uint64_t base = (uint64_t)(line_count + 1) * c - 1;
        for (uint32_t i = 0; i < c; ++i) {
            store_word(base - i, fields[i]);
        }
        field_count = c;
    } else {
        uint32_t c = parse_fields(p, end);
        uint64_t base = (uint64_t)line_count * c;
        for (uint32_t i = 0; i < c; ++i) {
            store_word(base + i, fields[i]);
        }
        field_count = c;
    }
    ++line_count;
}

static void read_lines(FILE *file)
{
    size_t held = 0;
    for (;;) {
        size_t got = fread(block + held, 1, sizeof block - held, file);
        held += got;
        if (got == 0) {
            if (held > 0) {
                handle_line(block, block + held);
            }
            return;
        }
        char *start = block;
        char *end = block + held;
        char *newline;
        while ((newline = memchr(start, '\n', (size_t)(end - start))) != NULL) {
            handle_line(start, newline + 1);
            start = newline + 1;
        }
        if (start == block && held == sizeof block) { /* a line longer than the block */
            handle_line(block, end);
            start = end;
        }
        held = (size_t)(end - start);
        memmove(block, start, held);
    }
}

static uint32_t integer_square_root(uint32_t n)
{
    uint32_t root = 0;
    while ((uint64_t)(root + 1) * (root + 1) <= n) {
        ++root;
    }
    return root;
}

static int encode_png(FILE *file, uint32_t width, uint32_t height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    if (png == NULL) {
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (info == NULL || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) {
        png_write_row(png, (png_const_bytep)(store + (size_t)y * width));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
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
        fprintf(stderr, "usage: txt2png IN.dsm|IN.csv\n");
        return 2;
    }
    const char *dot = strchr(argv[1], '.');
    if (dot == NULL) {
        return 2;
    }
    dsm_layout = strcasecmp(dot + 1, "dsm") == 0;

    FILE *in = fopen(argv[1], "rb");
    if (in == NULL) {
        return 1;
    }
    setvbuf(in, NULL, _IONBF, 0);
    fill_hex_values();
    read_lines(in);
    fclose(in);

    uint32_t width = field_count;
    uint32_t height = line_count;
    if (dsm_layout) {
        width = height = integer_square_root(width * height);
    }
    if (width == 0 || height == 0 || (uint64_t)width * height > store_words) {
        return 1;
    }

    size_t kept = (size_t)(dot - argv[1]) + 1;
    char path[4096];
    if (kept + 4 > sizeof path) {
        return 1;
    }
    memcpy(path, argv[1], kept);
    memcpy(path + kept, "png", 4);
    char written[4096 + 8];
    FILE *out = open_output(path, written, sizeof written);
    if (out == NULL) {
        return 1;
    }
    setvbuf(out, out_stream_buffer, _IOFBF, sizeof out_stream_buffer);
    int encoded = encode_png(out, width, height);
    if (encoded != 0) {
        fclose(out);
        remove(written);
        return 1;
    }
    return close_output(out, written, path);
}
