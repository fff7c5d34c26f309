// Option words and protected-mode interface decisions of the VESA driver.
// Pure: see vesafb_pmi.h.
#include "vesafb_pmi.h"

namespace {

constexpr u16 kListEnd = 0xffff;
// The table lives in one real-mode segment: no list runs past 64 KiB.
constexpr u32 kSegmentBytes = 0x10000;

bool word_is(const char *w, u32 n, const char *name)
{
    u32 i = 0;
    while (i < n && name[i] && w[i] == name[i])
        i++;
    return i == n && !name[i];
}

bool has_prefix(const char *w, u32 n, const char *prefix, u32 *after)
{
    u32 i = 0;
    while (prefix[i] && i < n && w[i] == prefix[i])
        i++;
    if (prefix[i])
        return false;
    *after = i;
    return true;
}

// A number with base detection (0x hexadecimal, leading 0 octal), up to
// the end of the word; what follows the digits is ignored.
u32 number(const char *s, u32 n)
{
    u32 base = 10, i = 0, v = 0;
    if (n >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (n >= 1 && s[0] == '0') {
        base = 8;
    }
    for (; i < n; i++) {
        u32 d;
        const char c = s[i];
        if (c >= '0' && c <= '9')
            d = static_cast<u32>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<u32>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<u32>(c - 'A' + 10);
        else
            break;
        if (d >= base)
            break;
        v = v * base + d;
    }
    return v;
}

} // namespace

void vesafb_parse_options(const char *options, vesafb_params *p)
{
    if (!options)
        return;
    const char *w = options;
    while (*w) {
        u32 n = 0;
        while (w[n] && w[n] != ',')
            n++;
        u32 a;
        if (word_is(w, n, "redraw"))
            p->ypan = 0;
        else if (word_is(w, n, "ypan"))
            p->ypan = 1;
        else if (word_is(w, n, "ywrap"))
            p->ypan = 2;
        else if (word_is(w, n, "vgapal"))
            p->pmi_setpal = 0;
        else if (word_is(w, n, "pmipal"))
            p->pmi_setpal = 1;
        else if (word_is(w, n, "nomtrr"))
            p->mtrr = 0;
        else if (has_prefix(w, n, "mtrr:", &a))
            p->mtrr = static_cast<int>(number(w + a, n - a));
        else if (has_prefix(w, n, "vtotal:", &a))
            p->vram_total = number(w + a, n - a);
        else if (has_prefix(w, n, "vremap:", &a))
            p->vram_remap = number(w + a, n - a);
        w += n;
        if (*w == ',')
            w++;
    }
}

void vesafb_setup_scrolling(vesafb_params *p, vesafb_scroll *s)
{
    s->table_read = false;
    s->start_offset = s->pal_offset = s->ports_offset = 0;
    s->memory_requests = false;

    if (s->pm_seg < 0xc000)
        p->ypan = p->pmi_setpal = 0;

    if ((p->ypan || p->pmi_setpal) && s->table) {
        s->table_read = true;
        s->start_offset = vesafb_pmi_word(s->table, 2);
        s->pal_offset = vesafb_pmi_word(s->table, 4);
        s->ports_offset = vesafb_pmi_word(s->table, 6);
        if (s->ports_offset) {
            u32 off = s->ports_offset;
            while (off + 2 <= kSegmentBytes && vesafb_pmi_word(s->table, off) != kListEnd)
                off += 2;
            off += 2;
            // The memory list after the ports must be empty; an unended
            // port list counts as a request we cannot honour either.
            if (off + 2 > kSegmentBytes || vesafb_pmi_word(s->table, off) != kListEnd) {
                s->memory_requests = true;
                p->ypan = p->pmi_setpal = 0;
            }
        }
    }

    s->yres_virtual = s->line_length ? s->size_remap / s->line_length : 0;
    if (!(p->ypan && s->yres_virtual > s->yres)) {
        s->yres_virtual = s->yres;
        p->ypan = 0;
    }
}
