/* Reads every texture of this example through its label, as a PlayStation 2
 * program does, and writes the bytes it finds there to FOLDER/NAME.texels
 * and the size textures.h gives to FOLDER/NAME.size, so that `make check`
 * can hold them against the PNG images.
 *
 *   show_textures FOLDER
 */
#include <stdint.h>
#include <stdio.h>

/* Each DSM texture source declares one global label, My_texture_ and the
 * file's name up to its first ".", with the texel words under it. A DSM
 * carries no size: textures.h, which make writes beside the textures, gives
 * each label's width and height in texels and its number of texel words
 * (one more than the texels for an odd count, none over the width limit). */
#include "textures.h"

struct texture {
    const char *name;
    const uint32_t *texels;
    unsigned words;
    unsigned width;
    unsigned height;
};

static const struct texture textures[] = {
    {"odd", My_texture_odd_, My_texture_odd_words, My_texture_odd_width, My_texture_odd_height},
    {"big", My_texture_big_, My_texture_big_words, My_texture_big_width, My_texture_big_height},
    {"wide", My_texture_wide_, My_texture_wide_words, My_texture_wide_width, My_texture_wide_height},
    {"table", My_texture_table_, My_texture_table_words, My_texture_table_width, My_texture_table_height},
};

static int write_size(const char *folder, const struct texture *texture)
{
    char path[512];
    FILE *file;
    int written;

    snprintf(path, sizeof path, "%s/%s.size", folder, texture->name);
    file = fopen(path, "w");
    if (file == NULL) {
        perror(path);
        return -1;
    }
    written = fprintf(file, "%u %u %u\n", texture->width, texture->height, texture->words);
    if (fclose(file) != 0 || written < 0) {
        perror(path);
        return -1;
    }
    return 0;
}

static int write_texture(const char *folder, const struct texture *texture)
{
    char path[512];
    FILE *file;
    size_t written;

    snprintf(path, sizeof path, "%s/%s.texels", folder, texture->name);
    file = fopen(path, "wb");
    if (file == NULL) {
        perror(path);
        return -1;
    }
    written = fwrite(texture->texels, sizeof texture->texels[0], texture->words, file);
    if (fclose(file) != 0 || written != texture->words) {
        perror(path);
        return -1;
    }
    printf("%-6s %3u x %3u texels, %6u words at %p\n", texture->name, texture->width, texture->height, texture->words,
           (const void *)texture->texels);
    return 0;
}

int main(int argc, char **argv)
{
    size_t i;

    if (argc != 2) {
        fprintf(stderr, "usage: show_textures FOLDER\n");
        return 2;
    }
    for (i = 0; i < sizeof textures / sizeof textures[0]; ++i) {
        if (write_texture(argv[1], &textures[i]) != 0 || write_size(argv[1], &textures[i]) != 0) {
            return 1;
        }
    }
    return 0;
}
