// Console character maps.  The four translation tables turn a byte
// written outside UTF-8 mode into a code point; a console's Unicode map
// (shared with every console that loaded the same pairs) turns a code
// point into a glyph; the inverse tables read glyphs back as text.
//
// Everything here runs under console_lock; the ioctl back ends take it
// themselves and do their user copies outside it.  Nothing here draws.
#include <tovix/consolemap.h>
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/vt_kern.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/kd.h>

namespace {

constexpr u16 kNoGlyph = 0xFFFF;

// Code page 437, the glyph order of the PC's default font.  0x10 and 0x11
// are the solid triangles (U+25B6, U+25C0); the pointer forms U+25BA and
// U+25C4 reach the same glyphs through the default map's extra pairs.
constexpr unsigned short kCp437[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
    0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302,
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// DEC special graphics over 0x2B..0x7E; 0 keeps the identity.
constexpr unsigned short kDecGraphics[0x7F - 0x2B] = {
    0x2192, 0x2190, 0x2191, 0x2193, 0,      0x2588, 0,      0,      // 2B-32
    0,      0,      0,      0,      0,      0,      0,      0,      // 33-3A
    0,      0,      0,      0,      0,      0,      0,      0,      // 3B-42
    0,      0,      0,      0,      0,      0,      0,      0,      // 43-4A
    0,      0,      0,      0,      0,      0,      0,      0,      // 4B-52
    0,      0,      0,      0,      0,      0,      0,      0,      // 53-5A
    0,      0,      0,      0,      0x00a0, 0x25c6, 0x2592, 0x2409, // 5B-62
    0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2591, 0x240b, 0x2518, // 63-6A
    0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, // 6B-72
    0x23bd, 0x251c, 0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, // 73-7A
    0x03c0, 0x2260, 0x00a3, 0x00b7,                                 // 7B-7E
};

constexpr unsigned short table_entry(int m, unsigned c)
{
    switch (m) {
    case GRAF_MAP:
        return (c >= 0x2B && c < 0x7F && kDecGraphics[c - 0x2B]) ? kDecGraphics[c - 0x2B]
                                                                 : static_cast<unsigned short>(c);
    case IBMPC_MAP:
        return kCp437[c];
    case USER_MAP:
        return static_cast<unsigned short>(UNI_DIRECT_BASE + c);
    default:
        return static_cast<unsigned short>(c);
    }
}

struct extra_pairs {
    unsigned char glyph;
    unsigned char n;
    unsigned short code[4];
};

// What the default font shows besides its code page 437 character.
constexpr extra_pairs kDefaultExtras[] = {
    {0x04, 1, {0x25c6}}, {0x0f, 1, {0x00a4}}, {0x10, 1, {0x25ba}}, {0x11, 1, {0x25c4}},
    {0x22, 1, {0x00a8}}, {0x27, 1, {0x00b4}}, {0x2c, 1, {0x00b8}}, {0x2d, 1, {0x00ad}},
    {0x41, 4, {0x00c0, 0x00c1, 0x00c2, 0x00c3}}, {0x43, 1, {0x00a9}}, {0x44, 1, {0x00d0}},
    {0x45, 3, {0x00c8, 0x00ca, 0x00cb}}, {0x49, 4, {0x00cc, 0x00cd, 0x00ce, 0x00cf}},
    {0x4b, 1, {0x212a}}, {0x4f, 4, {0x00d2, 0x00d3, 0x00d4, 0x00d5}}, {0x52, 1, {0x00ae}},
    {0x55, 3, {0x00d9, 0x00da, 0x00db}}, {0x59, 1, {0x00dd}}, {0x5f, 2, {0x23bd, 0xf804}},
    {0x61, 1, {0x00e3}}, {0x6f, 1, {0x00f5}}, {0x78, 1, {0x00d7}}, {0x79, 1, {0x00fd}},
    {0x7c, 1, {0x00a6}}, {0x8f, 1, {0x212b}}, {0xe6, 1, {0x03bc}}, {0xe8, 1, {0x00d8}},
    {0xea, 1, {0x2126}}, {0xeb, 1, {0x00f0}}, {0xed, 1, {0x00f8}}, {0xee, 1, {0x2208}},
    {0xfe, 1, {0xfffd}},
};

} // namespace

extern "C" {

// The default font's map as counts per glyph and code points in glyph
// order, filled once by console_map_init (or the first default request).
unsigned char dfont_unicount[256];
unsigned short dfont_unitable[303];

#define TE(m, c) table_entry(m, c)
#define TE16(m, b)                                                                                   \
    TE(m, b + 0), TE(m, b + 1), TE(m, b + 2), TE(m, b + 3), TE(m, b + 4), TE(m, b + 5), TE(m, b + 6),  \
        TE(m, b + 7), TE(m, b + 8), TE(m, b + 9), TE(m, b + 10), TE(m, b + 11), TE(m, b + 12),        \
        TE(m, b + 13), TE(m, b + 14), TE(m, b + 15)
#define TE256(m)                                                                                     \
    {TE16(m, 0x00), TE16(m, 0x10), TE16(m, 0x20), TE16(m, 0x30), TE16(m, 0x40), TE16(m, 0x50),         \
     TE16(m, 0x60), TE16(m, 0x70), TE16(m, 0x80), TE16(m, 0x90), TE16(m, 0xA0), TE16(m, 0xB0),         \
     TE16(m, 0xC0), TE16(m, 0xD0), TE16(m, 0xE0), TE16(m, 0xF0)}

// Fixed at link time, so the parser's first byte already finds them.
constinit unsigned short translations[4][E_TABSZ] = {TE256(LAT1_MAP), TE256(GRAF_MAP), TE256(IBMPC_MAP),
                                                      TE256(USER_MAP)};
constinit unsigned char inv_translate[MAX_NR_CONSOLES] = {};

#undef TE256
#undef TE16
#undef TE

} // extern "C"

namespace {

struct uni_pagedir *dflt; // the default font's map, none until first needed
bool tables_ready;

void build_default_font_map()
{
    if (tables_ready)
        return;
    unsigned n = 0;
    for (unsigned g = 0; g < 256; g++) {
        const extra_pairs *x = nullptr;
        for (const auto &e : kDefaultExtras)
            if (e.glyph == g)
                x = &e;
        unsigned count = 0;
        if (g == 0xe1) // beta is listed before the sharp s it shares a glyph with
            dfont_unitable[n + count++] = 0x03b2;
        dfont_unitable[n + count++] = kCp437[g];
        for (unsigned k = 0; x && k < x->n; k++)
            dfont_unitable[n + count++] = x->code[k];
        dfont_unicount[g] = static_cast<unsigned char>(count);
        n += count;
    }
    tables_ready = true;
}

struct uni_pagedir *map_of(const struct vc_data *vc)
{
    return vc->vc_uni_pagedir_loc ? *vc->vc_uni_pagedir_loc : nullptr;
}

void set_map(struct vc_data *vc, struct uni_pagedir *p)
{
    *vc->vc_uni_pagedir_loc = p;
}

// The glyph of a code point in one map: 0..511, or -4.
int map_lookup(const struct uni_pagedir *p, unsigned ucs)
{
    if (ucs > 0xFFFF)
        return -4;
    u16 **row = p->uni_pgdir[ucs >> 11];
    if (!row)
        return -4;
    u16 *ent = row[(ucs >> 6) & 0x1f];
    if (!ent)
        return -4;
    u16 g = ent[ucs & 0x3f];
    return g < MAX_GLYPH ? g : -4;
}

// Glyph for a code point on a map, with the ranges no map can change.
int uni_to_glyph(const struct uni_pagedir *p, long ucs)
{
    if (ucs < 0 || ucs > 0xFFFF)
        return -4;
    if (ucs < 0x20)
        return -1;
    if (ucs == 0xFEFF || (ucs >= 0x200B && ucs <= 0x200F))
        return -2;
    if ((ucs & ~static_cast<long>(UNI_DIRECT_MASK)) == UNI_DIRECT_BASE)
        return static_cast<int>(ucs & UNI_DIRECT_MASK);
    if (!p)
        return -3;
    return map_lookup(p, static_cast<unsigned>(ucs));
}

int con_insert_unipair(struct uni_pagedir *p, u16 unicode, u16 fontpos)
{
    u16 **row = p->uni_pgdir[unicode >> 11];
    if (!row) {
        row = static_cast<u16 **>(kzalloc(32 * sizeof(u16 *), GFP_KERNEL_CTX));
        if (!row)
            return -ENOMEM;
        p->uni_pgdir[unicode >> 11] = row;
    }
    u16 *ent = row[(unicode >> 6) & 0x1f];
    if (!ent) {
        ent = static_cast<u16 *>(kmalloc(64 * sizeof(u16), GFP_KERNEL_CTX));
        if (!ent)
            return -ENOMEM;
        for (int i = 0; i < 64; i++)
            ent[i] = kNoGlyph;
        row[(unicode >> 6) & 0x1f] = ent;
    }
    ent[unicode & 0x3f] = fontpos;
    p->sum += (static_cast<unsigned long>(fontpos) << 20) + unicode;
    return 0;
}

// Visits every mapped entry in code-point order.
template <typename F> void for_each_pair(const struct uni_pagedir *p, F &&f)
{
    for (unsigned i = 0; i < 32; i++) {
        u16 **row = p->uni_pgdir[i];
        if (!row)
            continue;
        for (unsigned j = 0; j < 32; j++) {
            u16 *ent = row[j];
            if (!ent)
                continue;
            for (unsigned k = 0; k < 64; k++)
                if (ent[k] != kNoGlyph)
                    f(static_cast<u16>((i << 11) | (j << 6) | k), ent[k]);
        }
    }
}

bool map_empty(const struct uni_pagedir *p)
{
    for (auto *row : p->uni_pgdir)
        if (row)
            return false;
    return true;
}

void set_inverse_transl(struct uni_pagedir *p, int i)
{
    unsigned char *q = p->inverse_translations[i];
    if (!q) {
        q = static_cast<unsigned char *>(kmalloc(MAX_GLYPH, GFP_KERNEL_CTX));
        if (!q)
            return; // lookups fall back to the glyph itself
        p->inverse_translations[i] = q;
    }
    memset(q, 0, MAX_GLYPH);
    for (unsigned c = 0; c < E_TABSZ; c++) {
        int g = uni_to_glyph(p, translations[i][c]);
        // A printable code replaces a control code, never another printable one.
        if (g >= 0 && g < static_cast<int>(MAX_GLYPH) && q[g] < 32)
            q[g] = static_cast<unsigned char>(c);
    }
}

void set_inverse_trans_unicode(struct uni_pagedir *p)
{
    u16 *q = p->inverse_trans_unicode;
    if (!q) {
        q = static_cast<u16 *>(kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL_CTX));
        if (!q)
            return;
        p->inverse_trans_unicode = q;
    }
    memset(q, 0, MAX_GLYPH * sizeof(u16));
    for_each_pair(p, [q](u16 code, u16 glyph) {
        if (glyph < MAX_GLYPH && q[glyph] < 32)
            q[glyph] = code;
    });
}

void set_all_inverse(struct uni_pagedir *p)
{
    for (int m = 0; m < 4; m++)
        set_inverse_transl(p, m);
    set_inverse_trans_unicode(p);
}

void con_release_unimap(struct uni_pagedir *p)
{
    if (p == dflt)
        dflt = nullptr;
    for (auto &row : p->uni_pgdir) {
        if (!row)
            continue;
        for (int j = 0; j < 32; j++)
            kfree(row[j]);
        kfree(row);
        row = nullptr;
    }
    for (auto &inv : p->inverse_translations) {
        kfree(inv);
        inv = nullptr;
    }
    kfree(p->inverse_trans_unicode);
    p->inverse_trans_unicode = nullptr;
}

void put_map(struct uni_pagedir *p)
{
    if (p && !--p->refcount) {
        con_release_unimap(p);
        kfree(p);
    }
}

int con_do_clear_unimap(struct vc_data *vc)
{
    struct uni_pagedir *p = map_of(vc);
    if (!p || --p->refcount) {
        auto *q = static_cast<struct uni_pagedir *>(kzalloc(sizeof(struct uni_pagedir), GFP_KERNEL_CTX));
        if (!q) {
            if (p)
                p->refcount++;
            return -ENOMEM;
        }
        q->refcount = 1;
        set_map(vc, q);
    } else {
        // Sole user: empty it where it stands.
        p->refcount++;
        p->sum = 0;
        con_release_unimap(p);
    }
    return 0;
}

bool same_structure(const struct uni_pagedir *p, const struct uni_pagedir *q)
{
    for (int i = 0; i < 32; i++) {
        u16 **pr = p->uni_pgdir[i], **qr = q->uni_pgdir[i];
        if (!pr && !qr)
            continue;
        if (!pr || !qr)
            return false;
        for (int j = 0; j < 32; j++) {
            if (!pr[j] && !qr[j])
                continue;
            if (!pr[j] || !qr[j])
                return false;
            if (memcmp(pr[j], qr[j], 64 * sizeof(u16)))
                return false;
        }
    }
    return true;
}

// Shares an identical map another console already has; 1 when it did
// (p is freed then).
int con_unify_unimap(struct vc_data *conp, struct uni_pagedir *p)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(static_cast<unsigned>(i)))
            continue;
        struct uni_pagedir *q = map_of(vc_cons[i].d);
        if (!q || q == p || q->sum != p->sum || map_empty(q))
            continue;
        if (!same_structure(p, q))
            continue;
        q->refcount++;
        set_map(conp, q);
        con_release_unimap(p);
        kfree(p);
        return 1;
    }
    return 0;
}

void update_user_maps()
{
    struct uni_pagedir *seen[MAX_NR_CONSOLES];
    int nseen = 0;
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(static_cast<unsigned>(i)))
            continue;
        struct uni_pagedir *p = map_of(vc_cons[i].d);
        if (!p)
            continue;
        bool done = false;
        for (int k = 0; k < nseen; k++)
            done |= seen[k] == p;
        if (done)
            continue;
        seen[nseen++] = p;
        set_inverse_transl(p, USER_MAP);
        set_inverse_trans_unicode(p);
    }
}

struct console_lock_guard {
    console_lock_guard() { console_lock(); }
    ~console_lock_guard() { console_unlock(); }
    console_lock_guard(const console_lock_guard &) = delete;
    console_lock_guard &operator=(const console_lock_guard &) = delete;
};

} // namespace

extern "C" {

unsigned short *set_translate(int m, struct vc_data *vc)
{
        if (m < 0 || m > USER_MAP)
        m = LAT1_MAP;
    inv_translate[vc->vc_num] = static_cast<unsigned char>(m);
    return translations[m];
}

int conv_uni_to_pc(struct vc_data *conp, long ucs)
{
    return uni_to_glyph(map_of(conp), ucs);
}

u16 inverse_translate(const struct vc_data *conp, int glyph, int use_unicode)
{
    if (glyph < 0 || glyph >= static_cast<int>(MAX_GLYPH))
        return 0;
    const struct uni_pagedir *p = map_of(conp);
    if (!p)
        return static_cast<u16>(glyph);
    if (use_unicode)
        return p->inverse_trans_unicode ? p->inverse_trans_unicode[glyph] : static_cast<u16>(glyph);
    unsigned m = inv_translate[conp->vc_num];
    if (m > USER_MAP || !p->inverse_translations[m])
        return static_cast<u16>(glyph);
    return p->inverse_translations[m][glyph];
}

u32 conv_8bit_to_uni(unsigned char c)
{
        unsigned short uni = translations[USER_MAP][c];
    return uni == (UNI_DIRECT_BASE | c) ? c : uni;
}

int conv_uni_to_8bit(u32 uni)
{
        for (unsigned c = 0; c < E_TABSZ; c++) {
        unsigned short t = translations[USER_MAP][c];
        if (t == uni || (t == (UNI_DIRECT_BASE | c) && c == uni))
            return static_cast<int>(c);
    }
    return -1;
}

int con_set_trans_old(unsigned char __user *arg)
{
    unsigned char in[E_TABSZ];
    if (copy_from_user(in, arg, sizeof(in)))
        return -EFAULT;
    console_lock_guard g;
        for (unsigned c = 0; c < E_TABSZ; c++)
        translations[USER_MAP][c] = static_cast<unsigned short>(UNI_DIRECT_BASE | in[c]);
    update_user_maps();
    return 0;
}

int con_get_trans_old(unsigned char __user *arg)
{
    unsigned char out[E_TABSZ];
    {
        console_lock_guard g;
                struct vc_data *fg = vc_cons_allocated(static_cast<unsigned>(fg_console)) ? vc_cons[fg_console].d : nullptr;
        for (unsigned c = 0; c < E_TABSZ; c++) {
            int glyph = uni_to_glyph(fg ? map_of(fg) : nullptr, translations[USER_MAP][c]);
            out[c] = (glyph >= 0 && glyph < 256) ? static_cast<unsigned char>(glyph) : 0;
        }
    }
    return copy_to_user(arg, out, sizeof(out)) ? -EFAULT : 0;
}

int con_set_trans_new(unsigned short __user *arg)
{
    unsigned short in[E_TABSZ];
    if (copy_from_user(in, arg, sizeof(in)))
        return -EFAULT;
    console_lock_guard g;
        memcpy(translations[USER_MAP], in, sizeof(in));
    update_user_maps();
    return 0;
}

int con_get_trans_new(unsigned short __user *arg)
{
    unsigned short out[E_TABSZ];
    {
        console_lock_guard g;
                memcpy(out, translations[USER_MAP], sizeof(out));
    }
    return copy_to_user(arg, out, sizeof(out)) ? -EFAULT : 0;
}

int con_clear_unimap(struct vc_data *vc)
{
    // The request dispatcher holds console_lock around this one.
    return con_do_clear_unimap(vc);
}

int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list)
{
    if (!ct)
        return 0;
    // The whole list first: an unreadable one changes nothing.
    unsigned long bytes = static_cast<unsigned long>(ct) * sizeof(struct unipair);
    auto *pairs = static_cast<struct unipair *>(vmalloc(bytes));
    if (!pairs)
        return -ENOMEM;
    if (copy_from_user(pairs, list, bytes)) {
        vfree(pairs);
        return -EFAULT;
    }

    int err = 0;
    console_lock();
        struct uni_pagedir *p = map_of(vc);
    if (!p) {
        err = con_do_clear_unimap(vc);
        p = map_of(vc);
    } else if (p->refcount > 1) {
        // Shared: work on a private copy so the other consoles keep theirs.
        struct uni_pagedir *old = p;
        err = con_do_clear_unimap(vc);
        if (!err) {
            p = map_of(vc);
            for_each_pair(old, [&](u16 code, u16 glyph) {
                if (!err)
                    err = con_insert_unipair(p, code, glyph);
            });
            if (err) {
                old->refcount++;
                set_map(vc, old);
                con_release_unimap(p);
                kfree(p);
            }
        }
    } else if (p == dflt) {
        dflt = nullptr;
    }
    if (err) {
        console_unlock();
        vfree(pairs);
        return err;
    }

    for (unsigned i = 0; i < ct; i++) {
        int e = con_insert_unipair(p, pairs[i].unicode, pairs[i].fontpos);
        if (e)
            err = e;
    }
    if (!con_unify_unimap(vc, p))
        set_all_inverse(p);
    console_unlock();
    vfree(pairs);
    return err;
}

int con_set_default_unimap(struct vc_data *vc)
{
    build_default_font_map();
        struct uni_pagedir *p = map_of(vc);
    if (dflt) {
        if (p == dflt)
            return 0;
        dflt->refcount++;
        set_map(vc, dflt);
        put_map(p);
        return 0;
    }

    int err = con_do_clear_unimap(vc);
    if (err)
        return err;
    p = map_of(vc);
    const unsigned short *q = dfont_unitable;
    for (unsigned g = 0; g < 256; g++)
        for (unsigned k = 0; k < dfont_unicount[g]; k++) {
            int e = con_insert_unipair(p, *q++, static_cast<u16>(g));
            if (e)
                err = e;
        }
    if (con_unify_unimap(vc, p)) {
        dflt = map_of(vc);
        return err;
    }
    set_all_inverse(p);
    dflt = p;
    return err;
}

void con_free_unimap(struct vc_data *vc)
{
    struct uni_pagedir *p = map_of(vc);
    if (!p)
        return;
    set_map(vc, nullptr);
    put_map(p);
}

int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc)
{
    struct uni_pagedir *q = map_of(src_vc);
    if (!q)
        return -EINVAL;
    if (map_of(dst_vc) == q)
        return 0;
    con_free_unimap(dst_vc);
    q->refcount++;
    set_map(dst_vc, q);
    return 0;
}

int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct,
                   struct unipair __user *list)
{
    struct unipair *pairs = nullptr;
    if (ct) {
        pairs = static_cast<struct unipair *>(vmalloc(static_cast<unsigned long>(ct) * sizeof(*pairs)));
        if (!pairs)
            return -ENOMEM;
    }
    unsigned long ect = 0;
    {
        console_lock_guard g;
        struct uni_pagedir *p = map_of(vc);
        if (p)
            for_each_pair(p, [&](u16 code, u16 glyph) {
                if (glyph >= MAX_GLYPH)
                    return;
                if (ect < ct)
                    pairs[ect] = {code, glyph};
                ect++;
            });
    }
    int ret = 0;
    unsigned long stored = ect < ct ? ect : ct;
    if (stored && copy_to_user(list, pairs, stored * sizeof(*pairs)))
        ret = -EFAULT;
    unsigned short total = static_cast<unsigned short>(ect > 0xFFFF ? 0xFFFF : ect);
    if (put_user(total, uct))
        ret = -EFAULT;
    vfree(pairs);
    if (!ret && ect > ct)
        ret = -ENOMEM;
    return ret;
}

int console_map_init(void)
{
        for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (vc_cons_allocated(static_cast<unsigned>(i)) && !map_of(vc_cons[i].d))
            con_set_default_unimap(vc_cons[i].d);
    return 0;
}

} // extern "C"
