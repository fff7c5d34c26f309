// The VGA text console: the console display driver for adapters the
// firmware left in a character mode (MDA, CGA, EGA, VGA).
//
// The adapter draws the cells itself, so while a console is visible its
// screen lives in video memory and the console core writes there; this
// file never draws a cell.  It moves the displayed window (hardware
// scrolling and the scroll-back view over old text still in video memory),
// programs the cursor, the character generator, the palette, the blanking
// and the text geometry.  One adapter, one font, one Unicode map for every
// console bound here.
//
// Everything runs under console_lock.  Multi-step register sequences also
// take vga_lock with interrupts disabled: the kernel-message path moves the
// cursor from any context.  The font copy runs outside vga_lock, yielding
// between bytes.
#include <tovix/vgacon.h>

#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/consw.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/vt_kern.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>
#include <tovix/x86/timer.h>

namespace {

// Register ports and indices.
constexpr u16 VGA_ATT_W = 0x3C0;
constexpr u16 VGA_ATT_R = 0x3C1;
constexpr u16 VGA_MIS_W = 0x3C2;
constexpr u16 VGA_SEQ_I = 0x3C4;
constexpr u16 VGA_SEQ_D = 0x3C5;
constexpr u16 VGA_PEL_MSK = 0x3C6;
constexpr u16 VGA_PEL_IW = 0x3C8;
constexpr u16 VGA_PEL_D = 0x3C9;
constexpr u16 VGA_MIS_R = 0x3CC;
constexpr u16 VGA_GFX_I = 0x3CE;
constexpr u16 VGA_GFX_D = 0x3CF;

constexpr u8 VGA_CRTC_H_TOTAL = 0x00;
constexpr u8 VGA_CRTC_H_DISP = 0x01;
constexpr u8 VGA_CRTC_H_SYNC_START = 0x04;
constexpr u8 VGA_CRTC_H_SYNC_END = 0x05;
constexpr u8 VGA_CRTC_OVERFLOW = 0x07;
constexpr u8 VGA_CRTC_MAX_SCAN = 0x09;
constexpr u8 VGA_CRTC_CURSOR_START = 0x0A;
constexpr u8 VGA_CRTC_CURSOR_END = 0x0B;
constexpr u8 VGA_CRTC_START_HI = 0x0C;
constexpr u8 VGA_CRTC_CURSOR_HI = 0x0E;
constexpr u8 VGA_CRTC_V_SYNC_START = 0x10;
constexpr u8 VGA_CRTC_V_SYNC_END = 0x11;
constexpr u8 VGA_CRTC_V_DISP_END = 0x12;
constexpr u8 VGA_CRTC_OFFSET = 0x13;
constexpr u8 VGA_CRTC_MODE = 0x17;

constexpr u8 VGA_SEQ_RESET = 0x00;
constexpr u8 VGA_SEQ_CLOCK_MODE = 0x01;
constexpr u8 VGA_SEQ_PLANE_WRITE = 0x02;
constexpr u8 VGA_SEQ_CHARACTER_MAP = 0x03;
constexpr u8 VGA_SEQ_MEMORY_MODE = 0x04;
constexpr u8 VGA_GFX_PLANE_READ = 0x04;
constexpr u8 VGA_GFX_MODE = 0x05;
constexpr u8 VGA_GFX_MISC = 0x06;
constexpr u8 VGA_ATC_PLANE_ENABLE = 0x12;
constexpr u8 VGA_AR_ENABLE_DISPLAY = 0x20;

// Cursor requests: the console core's draw and erase, and a move, which
// draws at the new place.
constexpr int CUR_OP_DRAW = CM_DRAW;
constexpr int CUR_OP_ERASE = CM_ERASE;
constexpr int CUR_OP_MOVE = 3;

constexpr unsigned VGA_FONTWIDTH = 8;
constexpr unsigned kGlyphSlot = 32;          // bytes per glyph in plane 2
constexpr unsigned kFontHalf = 256 * kGlyphSlot;
constexpr u16 BLANK = 0x0020;

// One field per register the VESA blanking saves and puts back.
struct vgastate {
    u8 SeqCtrlIndex, CrtCtrlIndex, CrtMiscIO;
    u8 HorizontalTotal, HorizDisplayEnd, StartHorizRetrace, EndHorizRetrace;
    u8 Overflow, StartVertRetrace, EndVertRetrace, ModeControl, ClockingMode;
};

DEFINE_SPINLOCK(vga_lock);

unsigned long vga_vram_base, vga_vram_end;
unsigned int vga_vram_size;
u16 vga_video_port_reg, vga_video_port_val;
unsigned int vga_video_num_columns, vga_video_num_lines;
bool vga_can_do_color;
unsigned int vga_video_font_height, vga_default_font_height;
unsigned int vga_scan_lines;
unsigned int vgacon_xres, vgacon_yres;
u8 vga_video_type;
bool vga_hardscroll_user_enable = true;
bool vga_hardscroll_enabled;
bool vga_512_chars;
bool vga_is_gfx;
bool vga_palette_blanked;
int vga_vesa_blanked;
unsigned int vga_rolled_over;
unsigned int cursor_size_lastfrom, cursor_size_lastto;
bool vga_bootup_console;
vgastate vga_state;
struct uni_pagedir *vgacon_uni_pagedir;
int vgacon_refcount;
int vgacon_text_mode_force;

struct resource vga_ports[2];

const screen_info &boot_screen() { return boot_params.screen_info; }

// Every single-byte access pauses after itself: old adapters need the time.
inline void outb_p(u8 v, u16 port)
{
    outb(v, port);
    native_io_delay();
}

inline u8 inb_p(u16 port)
{
    u8 v = inb(port);
    native_io_delay();
    return v;
}

inline u16 vga_status_port() { return static_cast<u16>(vga_video_port_reg + 6); }

// A CRT register pair in two plain 16-bit writes: reg gets the high byte,
// reg + 1 the low byte.
inline void write_vga(u8 reg, unsigned int val)
{
    outw(static_cast<u16>(reg + (val & 0xff00)), vga_video_port_reg);
    outw(static_cast<u16>(reg + 1 + ((val << 8) & 0xff00)), vga_video_port_reg);
}

inline u8 vga_rcrt(u8 reg)
{
    outb_p(reg, vga_video_port_reg);
    return inb_p(vga_video_port_val);
}

inline void vga_wcrt(u8 reg, u8 val)
{
    outb_p(reg, vga_video_port_reg);
    outb_p(val, vga_video_port_val);
}

inline void vga_wseq(u8 reg, u8 val)
{
    outb_p(reg, VGA_SEQ_I);
    outb_p(val, VGA_SEQ_D);
}

inline u8 vga_rseq(u8 reg)
{
    outb_p(reg, VGA_SEQ_I);
    return inb_p(VGA_SEQ_D);
}

inline void vga_wgfx(u8 reg, u8 val)
{
    outb_p(reg, VGA_GFX_I);
    outb_p(val, VGA_GFX_D);
}

// The attribute controller shares one port for index and data; reading
// the input status resets its flip-flop to "index".
inline void vga_watt(u8 reg, u8 val)
{
    inb_p(vga_status_port());
    outb_p(reg, VGA_ATT_W);
    outb_p(val, VGA_ATT_W);
}

// Video memory is only ever touched through these, never by the compiler's
// own copies: the adapter sees every access.
inline u16 scr_readw(unsigned long addr) { return *reinterpret_cast<volatile u16 *>(addr); }
inline void scr_writew(u16 v, unsigned long addr) { *reinterpret_cast<volatile u16 *>(addr) = v; }

void scr_memsetw(unsigned long dst, u16 v, unsigned int bytes)
{
    for (unsigned int i = 0; i < bytes / 2; i++)
        scr_writew(v, dst + 2 * i);
}

void scr_memmovew(unsigned long dst, unsigned long src, unsigned int bytes)
{
    unsigned int n = bytes / 2;
    if (dst <= src) {
        for (unsigned int i = 0; i < n; i++)
            scr_writew(scr_readw(src + 2 * i), dst + 2 * i);
    } else {
        for (unsigned int i = n; i-- > 0;)
            scr_writew(scr_readw(src + 2 * i), dst + 2 * i);
    }
}

inline unsigned int min_u(unsigned int a, unsigned int b) { return a < b ? a : b; }

void vga_set_mem_top(struct vc_data *c) { write_vga(VGA_CRTC_START_HI, (c->vc_visible_origin - vga_vram_base) / 2); }

template <typename F> void for_each_vga_console(F f)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        struct vc_data *c = vc_cons[i].d;
        if (c && c->vc_sw == &vga_con)
            f(c);
    }
}

const char *vgacon_startup(void);
int vgacon_scrolldelta(struct vc_data *c, int lines);
void vgacon_cursor(struct vc_data *c, int mode);

void vgacon_restore_screen(struct vc_data *c)
{
    if (c->vc_origin != c->vc_visible_origin)
        vgacon_scrolldelta(c, 0);
}

const char *vgacon_fall_back()
{
    conswitchp = &dummy_con;
    return dummy_con.con_startup();
}

void claim_ports(unsigned slot, resource_size_t start, resource_size_t end, const char *name)
{
    struct resource *r = &vga_ports[slot];
    r->start = start;
    r->end = end;
    r->name = name;
    r->flags = IORESOURCE_IO | IORESOURCE_BUSY;
    // Another claimant (a PnP or PCI resource) does not stop the console.
    (void)request_resource(&ioport_resource, r);
}

const char *vgacon_startup(void)
{
    const screen_info &si = boot_screen();
    const char *display_desc;
    const u8 mode = si.orig_video_mode;

    if (si.orig_video_isVGA == 0x23 || si.orig_video_isVGA == 0x70)
        return vgacon_fall_back();
    if (mode == 0 && si.orig_video_lines == 0 && si.orig_video_cols == 0)
        return vgacon_fall_back();
    // 16-colour graphics modes: no character generator to drive.
    if (mode == 0x0D || mode == 0x0E || mode == 0x10 || mode == 0x12 || mode == 0x6A)
        return vgacon_fall_back();

    vga_video_num_lines = si.orig_video_lines;
    vga_video_num_columns = si.orig_video_cols;

    if (mode == 7) {
        vga_vram_base = reinterpret_cast<unsigned long>(__va(0xb0000));
        vga_video_port_reg = 0x3b4;
        vga_video_port_val = 0x3b5;
        if ((si.orig_video_ega_bx & 0xff) == 0x10) {
            vga_video_type = VGATYPE_MDA;
            vga_vram_size = 0x2000;
            display_desc = "*MDA";
            claim_ports(0, 0x3b0, 0x3bb, "mda");
            claim_ports(1, 0x3bf, 0x3bf, "mda");
            vga_video_font_height = 14;
        } else {
            vga_video_type = VGATYPE_EGA_MONO;
            vga_vram_size = 0x8000;
            display_desc = "EGA+";
            claim_ports(0, 0x3b0, 0x3bf, "ega");
        }
    } else {
        vga_can_do_color = true;
        vga_vram_base = reinterpret_cast<unsigned long>(__va(0xb8000));
        vga_video_port_reg = 0x3d4;
        vga_video_port_val = 0x3d5;
        if ((si.orig_video_ega_bx & 0xff) == 0x10) {
            vga_video_type = VGATYPE_CGA;
            vga_vram_size = 0x2000;
            display_desc = "*CGA";
            claim_ports(0, 0x3d4, 0x3d5, "cga");
            vga_video_font_height = 8;
        } else {
            vga_vram_size = 0x8000;
            if (!si.orig_video_isVGA) {
                vga_video_type = VGATYPE_EGA_COLOR;
                display_desc = "EGA";
                claim_ports(0, 0x3c0, 0x3df, "ega");
            } else {
                vga_video_type = VGATYPE_VGA_COLOR;
                display_desc = "VGA+";
                claim_ports(0, 0x3c0, 0x3df, "vga+");
                // The firmware's attribute palette may map colours
                // anywhere: make palette register i select DAC entry i,
                // then load the console colours into the entries the
                // cells' colour numbers reach.
                for (u8 i = 0; i < 16; i++) {
                    inb_p(vga_status_port());
                    outb_p(i, VGA_ATT_W);
                    outb_p(i, VGA_ATT_W);
                }
                outb_p(VGA_AR_ENABLE_DISPLAY, VGA_ATT_W);
                for (int i = 0; i < 16; i++) {
                    outb_p(color_table[i], VGA_PEL_IW);
                    outb_p(default_red[i] >> 2, VGA_PEL_D);
                    outb_p(default_grn[i] >> 2, VGA_PEL_D);
                    outb_p(default_blu[i] >> 2, VGA_PEL_D);
                }
            }
        }
    }
    vga_vram_end = vga_vram_base + vga_vram_size;

    // Is there memory behind the text window at all?  Two complementary
    // bit patterns, each way round, in the first two cells.
    const unsigned long p = vga_vram_base;
    const u16 saved0 = scr_readw(p), saved1 = scr_readw(p + 2);
    bool present = true;
    scr_writew(0xAA55, p);
    scr_writew(0x55AA, p + 2);
    if (scr_readw(p) != 0xAA55 || scr_readw(p + 2) != 0x55AA)
        present = false;
    if (present) {
        scr_writew(0x55AA, p);
        scr_writew(0xAA55, p + 2);
        if (scr_readw(p) != 0x55AA || scr_readw(p + 2) != 0xAA55)
            present = false;
    }
    scr_writew(saved0, p);
    scr_writew(saved1, p + 2);
    if (!present)
        return vgacon_fall_back();

    if (vga_video_type == VGATYPE_EGA_MONO || vga_video_type == VGATYPE_EGA_COLOR ||
        vga_video_type == VGATYPE_VGA_COLOR) {
        vga_hardscroll_enabled = vga_hardscroll_user_enable;
        vga_default_font_height = si.orig_video_points;
        vga_video_font_height = si.orig_video_points;
        vga_scan_lines = vga_video_font_height * vga_video_num_lines;
    }
    vgacon_xres = si.orig_video_cols * VGA_FONTWIDTH;
    vgacon_yres = vga_scan_lines;
    return display_desc;
}

void vgacon_init(struct vc_data *c, int init)
{
    c->vc_can_do_color = vga_can_do_color;
    if (init) {
        c->vc_cols = vga_video_num_columns;
        c->vc_rows = vga_video_num_lines;
    } else {
        vc_resize(c, vga_video_num_columns, vga_video_num_lines);
    }
    c->vc_scan_lines = vga_scan_lines;
    c->vc_font.height = vga_video_font_height;
    c->vc_complement_mask = 0x7700;
    if (vga_512_chars)
        c->vc_hi_font_mask = 0x0800;
    // One font in the adapter, so one Unicode map for all its consoles.
    struct uni_pagedir *own = c->vc_uni_pagedir_loc ? *c->vc_uni_pagedir_loc : nullptr;
    if (c->vc_uni_pagedir_loc != &vgacon_uni_pagedir) {
        con_free_unimap(c);
        c->vc_uni_pagedir_loc = &vgacon_uni_pagedir;
        vgacon_refcount++;
    }
    if (!vgacon_uni_pagedir && own)
        con_set_default_unimap(c);
    if (global_cursor_default == -1)
        global_cursor_default = !(boot_screen().flags & 1);
}

void vgacon_deinit(struct vc_data *c)
{
    if (con_is_visible(c)) {
        c->vc_visible_origin = vga_vram_base;
        vga_set_mem_top(c);
    }
    if (!--vgacon_refcount)
        con_free_unimap(c);
    c->vc_uni_pagedir_loc = &c->vc_uni_pagedir;
    con_set_default_unimap(c);
}

// Nothing to draw: the cells already sit in video memory.
template <typename... Args> void vgacon_dummy(struct vc_data *, Args...) {}

u8 vgacon_build_attr(struct vc_data *c, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
    u8 attr = color;
    if (vga_can_do_color) {
        if (italic)
            attr = static_cast<u8>((attr & 0xf0) | c->vc_itcolor);
        else if (underline)
            attr = static_cast<u8>((attr & 0xf0) | c->vc_ulcolor);
        else if (intensity == 0)
            attr = static_cast<u8>((attr & 0xf0) | c->vc_halfcolor);
    }
    if (reverse)
        attr = static_cast<u8>((attr & 0x88) | ((attr >> 4) & 0x07) | ((attr << 4) & 0x70));
    if (blink)
        attr ^= 0x80;
    if (intensity == 2)
        attr ^= 0x08;
    if (!vga_can_do_color) {
        if (italic)
            attr = static_cast<u8>((attr & 0xf8) | 0x02);
        else if (underline)
            attr = static_cast<u8>((attr & 0xf8) | 0x01);
        else if (intensity == 0)
            attr = static_cast<u8>((attr & 0xf0) | 0x08);
    }
    return attr;
}

void vgacon_invert_region(struct vc_data *, u16 *p, int count)
{
    const bool col = vga_can_do_color;
    for (int i = 0; i < count; i++) {
        const unsigned long addr = reinterpret_cast<unsigned long>(p + i);
        u16 a = scr_readw(addr);
        if (col)
            a = static_cast<u16>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
        else
            a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
        scr_writew(a, addr);
    }
}

void vgacon_set_cursor_size(unsigned int from, unsigned int to)
{
    if (from == cursor_size_lastfrom && to == cursor_size_lastto)
        return;
    cursor_size_lastfrom = from;
    cursor_size_lastto = to;

    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    u8 curs = 0, cure = 0;
    if (vga_video_type >= VGATYPE_VGA_COLOR) {
        curs = vga_rcrt(VGA_CRTC_CURSOR_START);
        cure = vga_rcrt(VGA_CRTC_CURSOR_END);
    }
    curs = static_cast<u8>((curs & 0xc0) | from);
    cure = static_cast<u8>((cure & 0xe0) | to);
    vga_wcrt(VGA_CRTC_CURSOR_START, curs);
    vga_wcrt(VGA_CRTC_CURSOR_END, cure);
    spin_unlock_irqrestore(&vga_lock, flags);
}

void vgacon_hide_cursor()
{
    if (vga_video_type >= VGATYPE_VGA_COLOR)
        vgacon_set_cursor_size(31, 30); // start after end: nothing shown
    else
        vgacon_set_cursor_size(31, 31);
}

void vgacon_cursor(struct vc_data *c, int mode)
{
    if (c->vc_mode != CON_MODE_TEXT)
        return;
    vgacon_restore_screen(c);
    write_vga(VGA_CRTC_CURSOR_HI, (c->vc_pos - vga_vram_base) / 2);
    if (mode == CUR_OP_ERASE) {
        vgacon_hide_cursor();
        return;
    }
    if (mode != CUR_OP_DRAW && mode != CUR_OP_MOVE)
        return;
    const unsigned int h = c->vc_font.height;
    const unsigned int e = h < 10 ? h - 1 : h - 2;
    switch (CUR_SIZE(c->vc_cursor_type)) {
    case CUR_NONE:
        vgacon_hide_cursor();
        break;
    case CUR_UNDERLINE:
        if (h < 10)
            vgacon_set_cursor_size(h - 2, h - 1);
        else
            vgacon_set_cursor_size(h - 3, h - 2);
        break;
    case CUR_LOWER_THIRD:
        vgacon_set_cursor_size(2 * h / 3, e);
        break;
    case CUR_LOWER_HALF:
        vgacon_set_cursor_size(h / 2, e);
        break;
    case CUR_TWO_THIRDS:
        vgacon_set_cursor_size(h / 3, e);
        break;
    default:
        vgacon_set_cursor_size(1, h);
        break;
    }
}

void vgacon_doresize(struct vc_data *c, unsigned int width, unsigned int height)
{
    unsigned long flags;
    unsigned int scanlines = height * c->vc_font.height;
    u8 scanlines_lo = 0, r7 = 0, vsync_end = 0;

    spin_lock_irqsave(&vga_lock, flags);
    vgacon_xres = width * VGA_FONTWIDTH;
    vgacon_yres = height * c->vc_font.height;
    if (vga_video_type >= VGATYPE_VGA_COLOR) {
        if (vga_rcrt(VGA_CRTC_MAX_SCAN) & 0x80)
            scanlines <<= 1; // double scan
        if (vga_rcrt(VGA_CRTC_MODE) & 0x04)
            scanlines >>= 1;
        scanlines -= 1;
        scanlines_lo = scanlines & 0xff;
        r7 = vga_rcrt(VGA_CRTC_OVERFLOW) & ~0x42;
        if (scanlines & 0x100)
            r7 |= 0x02;
        if (scanlines & 0x200)
            r7 |= 0x40;
        // Unprotect CRT 0-7 for the new geometry.
        vsync_end = vga_rcrt(VGA_CRTC_V_SYNC_END);
        vga_wcrt(VGA_CRTC_V_SYNC_END, vsync_end & ~0x80);
    }
    vga_wcrt(VGA_CRTC_H_DISP, static_cast<u8>(width - 1));
    vga_wcrt(VGA_CRTC_OFFSET, static_cast<u8>(width >> 1));
    if (vga_video_type >= VGATYPE_VGA_COLOR) {
        vga_wcrt(VGA_CRTC_V_DISP_END, scanlines_lo);
        vga_wcrt(VGA_CRTC_OVERFLOW, r7);
        vga_wcrt(VGA_CRTC_V_SYNC_END, vsync_end);
    }
    spin_unlock_irqrestore(&vga_lock, flags);
}

int vgacon_switch(struct vc_data *c)
{
    const screen_info &si = boot_screen();
    const unsigned int x = c->vc_cols * VGA_FONTWIDTH;
    const unsigned int y = c->vc_rows * c->vc_font.height;
    const unsigned int rows = c->vc_font.height ? si.orig_video_lines * vga_default_font_height / c->vc_font.height : 0;

    vga_video_num_columns = c->vc_cols;
    vga_video_num_lines = c->vc_rows;
    if (!vga_is_gfx) {
        scr_memmovew(c->vc_origin, reinterpret_cast<unsigned long>(c->vc_screenbuf),
                     min_u(c->vc_screenbuf_size, vga_vram_size));
        if ((vgacon_xres != x || vgacon_yres != y) && !(c->vc_cols & 1) && c->vc_cols <= si.orig_video_cols &&
            c->vc_rows <= rows)
            vgacon_doresize(c, c->vc_cols, c->vc_rows);
    }
    return 0;
}

void vga_set_palette(struct vc_data *c, const unsigned char *table)
{
    outb_p(0xff, VGA_PEL_MSK);
    for (int i = 0, j = 0; i < 16; i++) {
        outb_p(table[i], VGA_PEL_IW);
        outb_p(c->vc_palette[j++] >> 2, VGA_PEL_D);
        outb_p(c->vc_palette[j++] >> 2, VGA_PEL_D);
        outb_p(c->vc_palette[j++] >> 2, VGA_PEL_D);
    }
}

// Only the VGA has a DAC; a blanked palette is put back at unblank and a
// console not shown loads its colours when it is switched to.
void vgacon_set_palette(struct vc_data *c, const unsigned char *table)
{
    if (vga_video_type != VGATYPE_VGA_COLOR || vga_palette_blanked || !con_is_visible(c))
        return;
    vga_set_palette(c, table);
}

void vga_vesa_blank(vgastate *state, int mode)
{
    unsigned long flags;
    if (!vga_vesa_blanked) {
        spin_lock_irqsave(&vga_lock, flags);
        state->SeqCtrlIndex = inb_p(VGA_SEQ_I);
        state->CrtCtrlIndex = inb_p(vga_video_port_reg);
        state->CrtMiscIO = inb_p(VGA_MIS_R);
        spin_unlock_irqrestore(&vga_lock, flags);

        spin_lock_irqsave(&vga_lock, flags);
        state->HorizontalTotal = vga_rcrt(VGA_CRTC_H_TOTAL);
        state->HorizDisplayEnd = vga_rcrt(VGA_CRTC_H_DISP);
        state->StartHorizRetrace = vga_rcrt(VGA_CRTC_H_SYNC_START);
        state->EndHorizRetrace = vga_rcrt(VGA_CRTC_H_SYNC_END);
        state->Overflow = vga_rcrt(VGA_CRTC_OVERFLOW);
        state->StartVertRetrace = vga_rcrt(VGA_CRTC_V_SYNC_START);
        state->EndVertRetrace = vga_rcrt(VGA_CRTC_V_SYNC_END);
        state->ModeControl = vga_rcrt(VGA_CRTC_MODE);
        state->ClockingMode = vga_rseq(VGA_SEQ_CLOCK_MODE);
        spin_unlock_irqrestore(&vga_lock, flags);
    }

    spin_lock_irqsave(&vga_lock, flags);
    vga_wseq(VGA_SEQ_CLOCK_MODE, state->ClockingMode | 0x20); // screen off
    if ((state->CrtMiscIO & 0x80) == 0x80)
        outb_p(state->CrtMiscIO & 0xef, VGA_MIS_W);
    if (mode & 1) { // vertical sync off
        vga_wcrt(VGA_CRTC_V_SYNC_START, 0xff);
        vga_wcrt(VGA_CRTC_V_SYNC_END, 0x40);
        vga_wcrt(VGA_CRTC_OVERFLOW, state->Overflow | 0x84);
    }
    if (mode & 2) { // horizontal sync off
        vga_wcrt(VGA_CRTC_H_SYNC_START, 0xff);
        vga_wcrt(VGA_CRTC_H_SYNC_END, 0x00);
    }
    outb_p(state->SeqCtrlIndex, VGA_SEQ_I);
    outb_p(state->CrtCtrlIndex, vga_video_port_reg);
    spin_unlock_irqrestore(&vga_lock, flags);
}

void vga_vesa_unblank(const vgastate *state)
{
    unsigned long flags;
    spin_lock_irqsave(&vga_lock, flags);
    outb_p(state->CrtMiscIO, VGA_MIS_W);
    vga_wcrt(VGA_CRTC_H_TOTAL, state->HorizontalTotal);
    vga_wcrt(VGA_CRTC_H_DISP, state->HorizDisplayEnd);
    vga_wcrt(VGA_CRTC_H_SYNC_START, state->StartHorizRetrace);
    vga_wcrt(VGA_CRTC_H_SYNC_END, state->EndHorizRetrace);
    vga_wcrt(VGA_CRTC_OVERFLOW, state->Overflow);
    vga_wcrt(VGA_CRTC_V_SYNC_START, state->StartVertRetrace);
    vga_wcrt(VGA_CRTC_V_SYNC_END, state->EndVertRetrace);
    vga_wcrt(VGA_CRTC_MODE, state->ModeControl);
    vga_wseq(VGA_SEQ_CLOCK_MODE, state->ClockingMode);
    outb_p(state->SeqCtrlIndex, VGA_SEQ_I);
    outb_p(state->CrtCtrlIndex, vga_video_port_reg);
    spin_unlock_irqrestore(&vga_lock, flags);
}

void vga_pal_blank()
{
    outb_p(0xff, VGA_PEL_MSK);
    for (u8 i = 0; i < 16; i++) {
        outb_p(i, VGA_PEL_IW);
        outb_p(0, VGA_PEL_D);
        outb_p(0, VGA_PEL_D);
        outb_p(0, VGA_PEL_D);
    }
}

int vgacon_set_origin(struct vc_data *c)
{
    // In graphics mode, or blanked by clearing the memory, the screen
    // stays in the console's own buffer.
    if (vga_is_gfx || (console_blanked && !vga_palette_blanked))
        return 0;
    c->vc_origin = c->vc_visible_origin = vga_vram_base;
    vga_set_mem_top(c);
    vga_rolled_over = 0;
    return 1;
}

int vgacon_blank(struct vc_data *c, int blank, int mode_switch)
{
    switch (blank) {
    case 0:
        if (vga_vesa_blanked) {
            vga_vesa_unblank(&vga_state);
            vga_vesa_blanked = 0;
        }
        if (vga_palette_blanked) {
            vga_set_palette(c, color_table);
            vga_palette_blanked = false;
            return 0;
        }
        vga_is_gfx = false;
        return 1; // the console core redraws
    case 1:
    case -1:
        if (!mode_switch && vga_video_type == VGATYPE_VGA_COLOR) {
            vga_pal_blank();
            vga_palette_blanked = true;
            return 0;
        }
        vgacon_set_origin(c);
        scr_memsetw(vga_vram_base, BLANK, c->vc_screenbuf_size);
        if (mode_switch)
            vga_is_gfx = true;
        return 1;
    default:
        if (vga_video_type == VGATYPE_VGA_COLOR) {
            vga_vesa_blank(&vga_state, blank - 1);
            vga_vesa_blanked = blank;
        }
        return 0;
    }
}

// Plane 2 holds the character generator: 32-byte slots, glyphs 0-255 at
// 0xA0000, 256-511 at 0xA4000.  The planes are switched to sequential
// access around the copy and back to text addressing after it.
int vgacon_do_font_op(unsigned char *arg, int set, bool ch512)
{
    if (!arg)
        return -EINVAL;
    const u8 beg = vga_video_type == VGATYPE_EGA_MONO ? 0x0a : 0x0e;
    volatile u8 *charmap = reinterpret_cast<volatile u8 *>(__va(0xa0000));
    unsigned long flags;

    spin_lock_irqsave(&vga_lock, flags);
    vga_wseq(VGA_SEQ_RESET, 0x01);       // synchronous reset
    vga_wseq(VGA_SEQ_PLANE_WRITE, 0x04); // plane 2 only
    vga_wseq(VGA_SEQ_MEMORY_MODE, 0x07); // sequential addressing
    vga_wseq(VGA_SEQ_RESET, 0x03);
    vga_wgfx(VGA_GFX_PLANE_READ, 0x02);
    vga_wgfx(VGA_GFX_MODE, 0x00);
    vga_wgfx(VGA_GFX_MISC, 0x00); // memory at 0xA0000
    spin_unlock_irqrestore(&vga_lock, flags);

    for (int half = 0; half < (ch512 ? 2 : 1); half++) {
        volatile u8 *slot = charmap + half * 0x4000;
        unsigned char *data = arg + half * kFontHalf;
        for (unsigned int i = 0; i < kFontHalf; i++) {
            if (set)
                slot[i] = data[i];
            else
                data[i] = slot[i];
            _cond_resched();
        }
    }

    bool clear_attribs = false;
    spin_lock_irqsave(&vga_lock, flags);
    vga_wseq(VGA_SEQ_RESET, 0x01);
    vga_wseq(VGA_SEQ_PLANE_WRITE, 0x03); // planes 0 and 1: text again
    vga_wseq(VGA_SEQ_MEMORY_MODE, 0x03);
    if (set)
        vga_wseq(VGA_SEQ_CHARACTER_MAP, ch512 ? 0x04 : 0x00);
    vga_wseq(VGA_SEQ_RESET, 0x03);
    vga_wgfx(VGA_GFX_PLANE_READ, 0x00);
    vga_wgfx(VGA_GFX_MODE, 0x10);
    vga_wgfx(VGA_GFX_MISC, beg);
    if (set && ch512 != vga_512_chars) {
        vga_512_chars = ch512;
        // Attribute bit 3 now picks the font, so only 8 colours remain.
        vga_watt(VGA_ATC_PLANE_ENABLE, ch512 ? 0x07 : 0x0f);
        vga_watt(VGA_AR_ENABLE_DISPLAY, 0);
        clear_attribs = true;
    }
    spin_unlock_irqrestore(&vga_lock, flags);

    if (clear_attribs) {
        for_each_vga_console([ch512](struct vc_data *c) {
            c->vc_hi_font_mask = 0;
            clear_buffer_attributes(c);
            c->vc_hi_font_mask = ch512 ? 0x0800 : 0;
        });
    }
    return 0;
}

int vgacon_adjust_height(struct vc_data *vc, unsigned int fontheight)
{
    const unsigned int rows = vc->vc_scan_lines / fontheight;
    if (!rows)
        return -EINVAL; // no whole row of this height on the screen
    const unsigned int maxscan = rows * fontheight - 1;
    unsigned long flags;

    spin_lock_irqsave(&vga_lock, flags);
    u8 ovr = vga_rcrt(VGA_CRTC_OVERFLOW);
    u8 fsr = vga_rcrt(VGA_CRTC_MAX_SCAN);
    ovr = static_cast<u8>((ovr & 0xbd) + ((maxscan & 0x100) >> 7) + ((maxscan & 0x200) >> 3));
    fsr = static_cast<u8>((fsr & 0xe0) + (fontheight - 1));
    vga_wcrt(VGA_CRTC_OVERFLOW, ovr);
    vga_wcrt(VGA_CRTC_MAX_SCAN, fsr);
    vga_wcrt(VGA_CRTC_V_DISP_END, maxscan & 0xff);
    spin_unlock_irqrestore(&vga_lock, flags);

    vga_video_font_height = fontheight;
    for_each_vga_console([fontheight, rows](struct vc_data *c) {
        if (con_is_visible(c)) {
            // The cursor's scan lines belong to the old height.
            cursor_size_lastfrom = cursor_size_lastto = 0;
            c->vc_sw->con_cursor(c, CUR_OP_DRAW);
        }
        c->vc_font.height = fontheight;
        vc_resize(c, 0, rows);
    });
    return 0;
}

int vgacon_font_set(struct vc_data *c, struct console_font *font, unsigned int flags)
{
    const unsigned int charcount = font->charcount;
    if (vga_video_type < VGATYPE_EGA_MONO)
        return -EINVAL;
    if (font->width != VGA_FONTWIDTH || (charcount != 256 && charcount != 512))
        return -EINVAL;
    // The height divides the scan lines below; a glyph slot holds 32 rows.
    if (!(flags & 1) && (font->height == 0 || font->height > 32))
        return -EINVAL;
    int rc = vgacon_do_font_op(font->data, 1, charcount == 512);
    if (rc)
        return rc;
    if (!(flags & 1))
        rc = vgacon_adjust_height(c, font->height);
    return rc;
}

int vgacon_font_get(struct vc_data *c, struct console_font *font)
{
    if (vga_video_type < VGATYPE_EGA_MONO)
        return -EINVAL;
    font->width = VGA_FONTWIDTH;
    font->height = c->vc_font.height;
    font->charcount = vga_512_chars ? 512 : 256;
    if (!font->data)
        return 0;
    return vgacon_do_font_op(font->data, 0, vga_512_chars);
}

int vgacon_resize(struct vc_data *c, unsigned int width, unsigned int height, unsigned int user)
{
    const screen_info &si = boot_screen();
    // What does not fit the text window cannot be shown by anyone's leave.
    if (2u * width * height > vga_vram_size)
        return -EINVAL;
    const unsigned int fh = c->vc_font.height;
    if ((width & 1) || width > si.orig_video_cols || fh == 0 ||
        height > si.orig_video_lines * vga_default_font_height / fh) {
        // Resize requests from user space are taken without change; some
        // programs ask for sizes the adapter cannot show and still expect
        // success.
        return user ? 0 : -EINVAL;
    }
    if (con_is_visible(c) && !vga_is_gfx)
        vgacon_doresize(c, width, height);
    return 0;
}

int vgacon_scrolldelta(struct vc_data *c, int lines)
{
    if (!lines) {
        c->vc_visible_origin = c->vc_origin;
    } else {
        int margin = static_cast<int>(c->vc_size_row) * 4;
        const int row = static_cast<int>(c->vc_size_row);
        const int scr_end_off = static_cast<int>(c->vc_scr_end - vga_vram_base);
        int ul, we;
        if (static_cast<int>(vga_rolled_over) > scr_end_off + margin) {
            ul = scr_end_off;
            we = static_cast<int>(vga_rolled_over) + row;
        } else {
            ul = 0;
            we = static_cast<int>(vga_vram_size);
        }
        int p = (static_cast<int>(c->vc_visible_origin - vga_vram_base) - ul + we) % we + lines * row;
        const int st = (static_cast<int>(c->vc_origin - vga_vram_base) - ul + we) % we;
        if (st < 2 * margin)
            margin = 0;
        if (p < margin)
            p = 0;
        if (p > st - margin)
            p = st;
        c->vc_visible_origin = vga_vram_base + static_cast<unsigned long>((p + ul) % we);
    }
    vga_set_mem_top(c);
    return 1;
}

int vgacon_scroll(struct vc_data *c, int t, int b, int dir, int lines)
{
    if (t || b != static_cast<int>(c->vc_rows) || vga_is_gfx || c->vc_mode != CON_MODE_TEXT)
        return 0;
    if (!vga_hardscroll_enabled || lines <= 0 || lines >= static_cast<int>(c->vc_rows) / 2)
        return 0;

    vgacon_restore_screen(c);
    const unsigned int delta = static_cast<unsigned int>(lines) * c->vc_size_row;
    const unsigned long oldo = c->vc_origin;
    const unsigned int size = c->vc_screenbuf_size;

    if (dir == 1) { // up
        if (c->vc_scr_end + delta >= vga_vram_end) {
            scr_memmovew(vga_vram_base, oldo + delta, size - delta);
            c->vc_origin = vga_vram_base;
            vga_rolled_over = static_cast<unsigned int>(oldo - vga_vram_base);
        } else {
            c->vc_origin += delta;
        }
        scr_memsetw(c->vc_origin + size - delta, c->vc_video_erase_char, delta);
    } else { // down
        if (oldo - delta < vga_vram_base) {
            scr_memmovew(vga_vram_end - size + delta, oldo, size - delta);
            c->vc_origin = vga_vram_end - size;
            vga_rolled_over = 0;
        } else {
            c->vc_origin -= delta;
        }
        scr_memsetw(c->vc_origin, c->vc_video_erase_char, delta);
    }
    c->vc_scr_end = c->vc_origin + size;
    c->vc_visible_origin = c->vc_origin;
    vga_set_mem_top(c);
    c->vc_pos = (c->vc_pos - oldo) + c->vc_origin;
    return 1;
}

void vgacon_save_screen(struct vc_data *c)
{
    // The first console takes over where the firmware's cursor stood.
    if (!vga_bootup_console) {
        vga_bootup_console = true;
        c->vc_x = boot_screen().orig_x;
        c->vc_y = boot_screen().orig_y;
    }
    if (!vga_is_gfx)
        scr_memmovew(reinterpret_cast<unsigned long>(c->vc_screenbuf), c->vc_origin,
                     min_u(c->vc_screenbuf_size, vga_vram_size));
}

int no_scroll(char *)
{
    vga_hardscroll_user_enable = false;
    vga_hardscroll_enabled = false;
    return 1;
}

int text_mode(char *)
{
    vgacon_text_mode_force = 1;
    return 1;
}

} // namespace

__setup("no-scroll", no_scroll);
__setup("nomodeset", text_mode);

extern "C" {

int vgacon_text_force(void) { return vgacon_text_mode_force ? 1 : 0; }
EXPORT_SYMBOL(vgacon_text_force);

constinit const struct consw vga_con = {
    .owner = nullptr,
    .con_startup = vgacon_startup,
    .con_init = vgacon_init,
    .con_deinit = vgacon_deinit,
    .con_clear = vgacon_dummy<int, int, int, int>,
    .con_putc = vgacon_dummy<int, int, int>,
    .con_putcs = vgacon_dummy<const unsigned short *, int, int, int>,
    .con_cursor = vgacon_cursor,
    .con_scroll = vgacon_scroll,
    .con_bmove = vgacon_dummy<int, int, int, int, int, int>,
    .con_switch = vgacon_switch,
    .con_blank = vgacon_blank,
    .con_font_set = vgacon_font_set,
    .con_font_get = vgacon_font_get,
    .con_font_default = nullptr,
    .con_font_copy = nullptr,
    .con_resize = vgacon_resize,
    .con_set_palette = vgacon_set_palette,
    .con_scrolldelta = vgacon_scrolldelta,
    .con_set_origin = vgacon_set_origin,
    .con_save_screen = vgacon_save_screen,
    .con_build_attr = vgacon_build_attr,
    .con_invert_region = vgacon_invert_region,
    .con_screen_pos = nullptr,
    .con_getxy = nullptr,
    .con_debug_enter = nullptr,
    .con_debug_leave = nullptr,
};
EXPORT_SYMBOL(vga_con);

} // extern "C"
