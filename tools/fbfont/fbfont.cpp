// fbfont: writes one of the kernel's built-in fonts, compiled here from
// the kernel's own font data (lib/fonts), in the layout a console's
// CON_FONT_OP get hands back: 256 glyph slots of 32 bytes, each the
// glyph's rows (one byte per row for an 8-pixel-wide font) padded with
// zeros.  The sessions compare the guest's answer with it byte for byte
// and render the screen with it.
//   fbfont NAME FILE      e.g. fbfont VGA8x16 /tmp/font
//   fbfont --list         the names, with width and height
// The C library's header first; the kernel's headers rename the string
// functions for the host builds of kernel code, so none is used here.
#include <cstdio>

#include <tovix/font.h>

namespace {

const font_desc *const builtin[] = {&font_vga_8x8, &font_vga_8x16};

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

const font_desc *by_name(const char *name)
{
    for (const font_desc *f : builtin)
        if (same(f->name, name))
            return f;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && same(argv[1], "--list")) {
        for (const font_desc *f : builtin)
            std::printf("%s %dx%d\n", f->name, f->width, f->height);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: fbfont NAME FILE | fbfont --list\n");
        return 2;
    }
    const font_desc *f = by_name(argv[1]);
    if (!f) {
        std::fprintf(stderr, "fbfont: no built-in font %s\n", argv[1]);
        return 2;
    }
    if (f->width > 8 || f->height > 32) {
        std::fprintf(stderr, "fbfont: %s is not 8 pixels wide and at most 32 high\n", f->name);
        return 2;
    }
    unsigned char slots[256 * 32] = {};
    const unsigned char *data = static_cast<const unsigned char *>(f->data);
    for (int g = 0; g < 256; g++)
        for (int r = 0; r < f->height; r++)
            slots[32 * g + r] = data[g * f->height + r];
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(slots, sizeof slots, 1, out) != 1 || std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
