// "earlyprintk=efi": the kernel log drawn with the built-in font on the
// frame buffer the EFI entry found, long before the frame-buffer console.
// White on black, one text row at a time; past the bottom the screen
// scrolls up one row.
#include <tovix/console.h>
#include <tovix/efi.h>
#include <tovix/errno.h>
#include <tovix/font.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/early_printk.h>

static const struct font_desc *font;
static u32 efi_x, efi_y;
static void __iomem *efi_fb;
static bool early_efi_keep;

static u32 fb_base() { return boot_params.screen_info.lfb_base; }
static u32 fb_width() { return boot_params.screen_info.lfb_width; }
static u32 fb_height() { return boot_params.screen_info.lfb_height; }
static u32 fb_stride() { return boot_params.screen_info.lfb_linelength; }

// One frame-buffer line: through the permanent mapping when there is
// one, else a boot-time mapping of just that line.
static u32 *map_line(u32 y)
{
    unsigned long off = (unsigned long)y * fb_stride();
    if (efi_fb)
        return reinterpret_cast<u32 *>(static_cast<u8 *>((void *)efi_fb) + off);
    return static_cast<u32 *>(early_ioremap(fb_base() + off, fb_width() * 4));
}

static void unmap_line(u32 *line)
{
    if (!efi_fb)
        early_iounmap(line, fb_width() * 4);
}

static void clear_lines(u32 from, u32 to)
{
    for (u32 y = from; y < to; y++) {
        u32 *l = map_line(y);
        if (!l)
            continue;
        for (u32 x = 0; x < fb_width(); x++)
            l[x] = 0;
        unmap_line(l);
    }
}

// Move the screen up by `rows` text rows and blank what comes free.
static void scroll_up(u32 rows)
{
    const u32 dy = rows * (u32)font->height;
    const u32 h = fb_height();
    if (dy >= h) {
        clear_lines(0, h);
        return;
    }
    for (u32 y = 0; y + dy < h; y++) {
        u32 *dst = map_line(y);
        u32 *src = map_line(y + dy);
        if (dst && src)
            memcpy(dst, src, fb_width() * 4);
        if (src)
            unmap_line(src);
        if (dst)
            unmap_line(dst);
    }
    clear_lines(h - dy, h);
}

static void draw_glyph_row(u32 *line, u32 x0, unsigned char c, int row)
{
    const u8 *glyph = static_cast<const u8 *>(font->data) + c * font->height;
    u8 bits = glyph[row];
    for (int i = 0; i < font->width && x0 + i < fb_width(); i++)
        line[x0 + i] = (bits & (0x80 >> i)) ? 0xffffff : 0;
}

static void next_row()
{
    efi_x = 0;
    efi_y += font->height;
    if (efi_y + font->height > fb_height()) {
        scroll_up(1);
        efi_y -= font->height;
    }
}

static void early_efi_write(struct console *, const char *str, unsigned int num)
{
    if (!font)
        return;
    while (num && *str) {
        // The characters of this text row: up to a newline, the end of
        // the text or the right edge.
        unsigned int len = 0;
        const u32 cols = (fb_width() - efi_x) / (u32)font->width;
        while (len < num && str[len] && str[len] != '\n' && len < cols)
            len++;
        for (int row = 0; row < font->height; row++) {
            u32 *line = map_line(efi_y + row);
            if (!line)
                continue;
            for (unsigned int i = 0; i < len; i++)
                draw_glyph_row(line, efi_x + i * font->width, (unsigned char)str[i], row);
            unmap_line(line);
        }
        efi_x += len * font->width;
        str += len;
        num -= len;
        if (num && *str == '\n') {
            str++;
            num--;
            next_row();
        } else if (efi_x + font->width > fb_width()) {
            next_row();
        }
    }
}

static int early_efi_setup(struct console *con, char *)
{
    if (boot_params.screen_info.lfb_depth != 32)
        return -ENODEV;
    font = get_default_font((int)fb_width(), (int)fb_height(), ~0u, ~0u);
    if (!font || font->height <= 0 || (u32)font->height > fb_height()) {
        font = nullptr;
        return -ENODEV;
    }
    efi_x = 0;
    efi_y = fb_height() / font->height * font->height - font->height;
    scroll_up(efi_y / font->height);
    if (!(con->flags & CON_BOOT))
        early_efi_keep = true;
    return 0;
}

struct console early_efi_console = {
    .name = "earlyefi",
    .write = early_efi_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = early_efi_setup,
    .early_setup = nullptr,
    .flags = CON_PRINTBUFFER,
    .index = -1,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};

// A kept console outlives the boot-time mappings: give it a permanent,
// uncached one.
static int __init early_efi_map_fb(void)
{
    if (!fb_base() || !early_efi_keep)
        return 0;
    efi_fb = ioremap_nocache(fb_base(), fb_stride() * fb_height());
    return efi_fb ? 0 : -ENOMEM;
}
early_initcall(early_efi_map_fb);
