/* Reads every texture of this example through its label, as a PlayStation 2
 * program does, and writes the bytes it finds there to FOLDER/NAME.texels,
 * so that `make check` can hold them against the PNG images.
 *
 *   show_textures FOLDER
 */
#include <stdint.h>
#include <stdio.h>

/* Each DSM texture source declares one global label, My_texture_ and the
 * file's name up to its first ".", with the texel words under it. */
extern const uint32_t My_texture_odd_[];
extern const uint32_t My_texture_big_[];
extern const uint32_t My_texture_wide_[];
extern const uint32_t My_texture_table_[];

struct texture {
    const char *name;
    const uint32_t *texels;
    unsigned words;
};

/* A DSM carries no size, so the program knows its textures. Every data line
 * holds two words: an image with an odd number of texels has one word more
 * under its label. */
static const struct texture textures[] = {
    {"odd", My_texture_odd_, 3 * 3 + 1},
    {"big", My_texture_big_, 512 * 512},
    {"wide", My_texture_wide_, 0}, /* over the width limit: a label and no texels */
    {"table", My_texture_table_, 4 * 3},
};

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
    printf("%-6s %6u words at %p\n", texture->name, texture->words, (const void *)texture->texels);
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
        if (write_texture(argv[1], &textures[i]) != 0) {
            return 1;
        }
    }
    return 0;
}
