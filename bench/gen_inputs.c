/* Writes the benchmark's input images: for each side given on the command
 * line, an 8-bit RGBA PNG of seeded random bytes ("noise") and one of colour
 * gradients ("smooth"), each with the matching CSV texel table.
 *
 *   gen_inputs OUT_DIR SIDE...
 *
 * Files: OUT_DIR/<kind>_<side>.png and OUT_DIR/<kind>_<side>_t.csv. The CSV
 * gets its own stem so that converting it (which writes <stem>.png) never
 * replaces the PNG input. */
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define max_side 512

static uint32_t pixels[max_side * max_side];

/* xorshift32: the same bytes on every machine for the same seed. */
static uint32_t next_random(uint32_t *state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

/* A texel word: red in bits 0-7, green 8-15, blue 16-23, alpha 24-31, so that
 * its bytes in memory (little-endian) are one RGBA pixel. */
static uint32_t texel(unsigned r, unsigned g, unsigned b, unsigned a)
{
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)a << 24;
}

static void fill_noise(unsigned side, uint32_t seed)
{
    uint32_t state = seed;
    for (unsigned i = 0; i < side * side; ++i) {
        pixels[i] = next_random(&state);
    }
}

static void fill_smooth(unsigned side)
{
    unsigned span = side > 1 ? side - 1 : 1;
    for (unsigned y = 0; y < side; ++y) {
        for (unsigned x = 0; x < side; ++x) {
            pixels[y * side + x] =
                texel(x * 255 / span, y * 255 / span, (x + y) * 255 / (2 * span), 255);
        }
    }
}

static int encode_png(FILE *file, unsigned side)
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
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < side; ++y) {
        png_write_row(png, (png_const_bytep)(pixels + y * side));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

static int write_png(const char *path, unsigned side)
{
    FILE *file = fopen(path, "wb");
    if (file == NULL) {
        return -1;
    }
    int result = encode_png(file, side);
    if (fclose(file) != 0) {
        result = -1;
    }
    return result;
}

/* One image row per line, fields "%08x" separated by ",". */
static int write_csv(const char *path, unsigned side)
{
    FILE *file = fopen(path, "wb");
    if (file == NULL) {
        return -1;
    }
    for (unsigned y = 0; y < side; ++y) {
        for (unsigned x = 0; x < side; ++x) {
            fprintf(file, x == 0 ? "%08x" : ",%08x", (unsigned)pixels[y * side + x]);
        }
        fputc('\n', file);
    }
    return fclose(file) == 0 ? 0 : -1;
}

static int write_pair(const char *dir, const char *kind, unsigned side)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s_%u.png", dir, kind, side);
    if (write_png(path, side) != 0) {
        fprintf(stderr, "gen_inputs: cannot write %s\n", path);
        return -1;
    }
    snprintf(path, sizeof path, "%s/%s_%u_t.csv", dir, kind, side);
    if (write_csv(path, side) != 0) {
        fprintf(stderr, "gen_inputs: cannot write %s\n", path);
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: gen_inputs OUT_DIR SIDE...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        unsigned side = (unsigned)strtoul(argv[i], NULL, 10);
        if (side == 0 || side > max_side) {
            fprintf(stderr, "gen_inputs: side must be 1..%d: %s\n", max_side, argv[i]);
            return 2;
        }
        fill_noise(side, 0x9e3779b9u ^ side);
        if (write_pair(argv[1], "noise", side) != 0) {
            return 1;
        }
        fill_smooth(side);
        if (write_pair(argv[1], "smooth", side) != 0) {
            return 1;
        }
    }
    return 0;
}
