// The rules of the range registers that need no register and no lock: the
// type of a physical range over a saved state, range validity, and the
// encodings of the non-architectural families.  The kernel's register code
// and the host tests both use them, so what the tests check is what runs.
#include <tovix/errno.h>
#include <tovix/x86/mtrr.h>

namespace mtrr_rules {

namespace {

constexpr u64 ONE_MIB = 0x100000;
constexpr u64 FOUR_GIB = 1ull << 32;

u8 fixed_type(const mtrr_state_type &st, u64 addr)
{
    if (addr < 0x80000)
        return st.fixed_ranges[addr >> 16];
    if (addr < 0xC0000)
        return st.fixed_ranges[8 + ((addr - 0x80000) >> 14)];
    return st.fixed_ranges[24 + ((addr - 0xC0000) >> 12)];
}

// Two types seen for one range: the type that honours both, or 0xFF when
// they conflict (the caller then answers uncachable at once).
u8 combine(u8 prev, u8 curr)
{
    if (prev == curr)
        return prev;
    if (prev == MTRR_TYPE_UNCACHABLE || curr == MTRR_TYPE_UNCACHABLE)
        return 0xFF;
    if ((prev == MTRR_TYPE_WRTHROUGH && curr == MTRR_TYPE_WRBACK) ||
        (prev == MTRR_TYPE_WRBACK && curr == MTRR_TYPE_WRTHROUGH))
        return MTRR_TYPE_WRTHROUGH;
    return 0xFF;
}

// One pass over the registers for [start, end] (inclusive).  A register
// whose boundary falls inside the range cuts the pass there: *cut is set
// to the first address the next pass starts from.
u8 lookup_pass(const mtrr_state_type &st, unsigned nvar, u64 tom2, u64 start, u64 end, u64 *cut)
{
    *cut = 0;
    if (!st.enabled)
        return MTRR_TYPE_INVALID;
    if (st.have_fixed && start < ONE_MIB)
        return fixed_type(st, start);
    if (!(st.enabled & MTRR_STATE_MTRR_ENABLED))
        return st.def_type;

    bool matched = false;
    u8 prev = 0;
    for (unsigned i = 0; i < nvar && i < MTRR_MAX_VAR_RANGES; i++) {
        const mtrr_var_range &r = st.var_ranges[i];
        if (!(r.mask_lo & (1u << 11)))
            continue;
        u64 base = ((u64)r.base_hi << 32 | r.base_lo) & ~0xFFFull;
        u64 mask = ((u64)r.mask_hi << 32 | r.mask_lo) & ~0xFFFull;
        if (!mask)
            continue;
        bool start_in = (start & mask) == (base & mask);
        bool end_in = (end & mask) == (base & mask);
        // The register's span is its lowest mask bit: a contiguous mask is
        // all its register knows of the size.
        u64 reg_start = base & mask;
        u64 reg_end = reg_start + (mask & (~mask + 1));
        // A register wholly inside the range has neither end in it, but its
        // type still applies to part of the range: cut there as well.
        bool holds = !start_in && !end_in && reg_start > start && reg_start <= end;
        if (start_in != end_in || holds) {
            u64 at = start_in ? reg_end : reg_start;
            if (at <= start)
                at = start + 4096; // cannot happen with a sane mask; never loop
            *cut = at;
            end = at - 1;
        }
        if (!start_in)
            continue;
        u8 curr = r.base_lo & 0xFF;
        if (!matched) {
            matched = true;
            prev = curr;
            continue;
        }
        u8 c = combine(prev, curr);
        if (c == 0xFF)
            return MTRR_TYPE_UNCACHABLE;
        prev = c;
    }
    if (tom2 && start >= FOUR_GIB && end < tom2)
        return MTRR_TYPE_WRBACK;
    return matched ? prev : st.def_type;
}

} // namespace

u8 type_lookup(const mtrr_state_type &st, unsigned nvar, u64 tom2, u64 start, u64 end)
{
    if (end <= start)
        end = start + 1;
    u64 last = end - 1;
    u64 cut;
    u8 type = lookup_pass(st, nvar, tom2, start, last, &cut);
    while (cut && cut <= last && type != MTRR_TYPE_INVALID) {
        u64 next;
        u8 more = lookup_pass(st, nvar, tom2, cut, last, &next);
        u8 c = combine(type, more);
        if (c == 0xFF)
            return MTRR_TYPE_UNCACHABLE;
        type = c;
        cut = next;
    }
    return type;
}

bool pow2_aligned(unsigned long base, unsigned long size)
{
    unsigned long last = base + size - 1;
    unsigned long lbase = base;
    while (!(lbase & 1) && (last & 1)) {
        lbase >>= 1;
        last >>= 1;
    }
    return lbase == last;
}

bool types_compatible(unsigned t1, unsigned t2)
{
    return t1 == MTRR_TYPE_UNCACHABLE || t2 == MTRR_TYPE_UNCACHABLE ||
           (t1 == MTRR_TYPE_WRTHROUGH && t2 == MTRR_TYPE_WRBACK) ||
           (t1 == MTRR_TYPE_WRBACK && t2 == MTRR_TYPE_WRTHROUGH);
}

int add_plan(const unsigned long *bases, const unsigned long *sizes, const mtrr_type *types, unsigned n,
             unsigned long base, unsigned long size, unsigned type, int *replace, int *conflict, bool *mismatch)
{
    *replace = -1;
    *conflict = -1;
    *mismatch = false;
    // Inclusive last pages: a range ending at the top of the address space
    // must not wrap to 0.
    unsigned long last = base + size - 1;
    for (unsigned i = 0; i < n; i++) {
        unsigned long lbase = bases[i], lsize = sizes[i];
        if (!lsize)
            continue;
        unsigned long llast = lbase + lsize - 1;
        if (base > llast || last < lbase)
            continue;
        bool inside = base >= lbase && last <= llast;
        if (!inside) {
            bool encloses = base <= lbase && last >= llast;
            if (encloses && type == types[i]) {
                *replace = *replace == -1 ? (int)i : -2;
                continue;
            }
            if (encloses && types_compatible(type, types[i]))
                continue;
            *conflict = (int)i;
            return -EINVAL;
        }
        if (types[i] == type)
            return (int)i;
        if (types_compatible(type, types[i]))
            continue;
        *conflict = (int)i;
        *mismatch = true;
        return -EINVAL;
    }
    return -1;
}

namespace {

struct page_range {
    u64 start, end;
};
constexpr unsigned MAX_COVER = 2 * MTRR_MAX_VAR_RANGES + 2;

void sort_ranges(page_range *r, unsigned n)
{
    for (unsigned i = 1; i < n; i++)
        for (unsigned j = i; j > 0 && r[j].start < r[j - 1].start; j--) {
            page_range t = r[j];
            r[j] = r[j - 1];
            r[j - 1] = t;
        }
}

// Removes [s, e) from the ranges, splitting one that holds it inside.
unsigned cut_range(page_range *r, unsigned n, u64 s, u64 e)
{
    unsigned out = n;
    for (unsigned i = 0; i < n; i++) {
        if (e <= r[i].start || s >= r[i].end)
            continue;
        if (s > r[i].start && e < r[i].end) {
            if (out < MAX_COVER)
                r[out++] = {e, r[i].end};
            r[i].end = s;
        } else if (s <= r[i].start && e >= r[i].end) {
            r[i].end = r[i].start; // emptied
        } else if (s <= r[i].start) {
            r[i].start = e;
        } else {
            r[i].end = s;
        }
    }
    return out;
}

} // namespace

unsigned trim_gaps(const unsigned long *bases, const unsigned long *sizes, const mtrr_type *types, unsigned n,
                   u64 tom2_pages, u64 end_pfn, u64 (*gaps)[2], unsigned max_gaps)
{
    static page_range cover[MAX_COVER]; // callers hold mtrr_mutex or run single-threaded at start-up
    unsigned nc = 0;
    for (unsigned i = 0; i < n && nc < MAX_COVER; i++)
        if (sizes[i] && types[i] == MTRR_TYPE_WRBACK)
            cover[nc++] = {bases[i], (u64)bases[i] + sizes[i]};
    for (unsigned i = 0; i < n; i++)
        if (sizes[i] && types[i] == MTRR_TYPE_UNCACHABLE)
            nc = cut_range(cover, nc, bases[i], (u64)bases[i] + sizes[i]);
    const u64 four_gib_pages = 1ull << 20;
    if (tom2_pages > four_gib_pages && nc < MAX_COVER)
        cover[nc++] = {four_gib_pages, tom2_pages};
    sort_ranges(cover, nc);
    unsigned ng = 0;
    u64 at = 0;
    for (unsigned i = 0; i < nc && at < end_pfn; i++) {
        if (cover[i].end <= cover[i].start)
            continue;
        if (cover[i].start > at && ng < max_gaps) {
            gaps[ng][0] = at;
            gaps[ng][1] = cover[i].start < end_pfn ? cover[i].start : end_pfn;
            ng++;
        }
        if (cover[i].end > at)
            at = cover[i].end;
    }
    if (at < end_pfn && ng < max_gaps) {
        gaps[ng][0] = at;
        gaps[ng][1] = end_pfn;
        ng++;
    }
    return ng;
}

// ---- The start-up cleanup's arithmetic.  Pages throughout.

unsigned cleanup_ram_ranges(const unsigned long *bases, const unsigned long *sizes, const mtrr_type *types,
                            unsigned n, u64 (*ram)[2], unsigned max_ram)
{
    static page_range cover[MAX_COVER]; // single-threaded: start-up only
    unsigned nc = 0;
    for (unsigned i = 0; i < n; i++) {
        if (!sizes[i])
            continue;
        if (types[i] != MTRR_TYPE_WRBACK && types[i] != MTRR_TYPE_UNCACHABLE)
            return CLEANUP_OTHER_TYPE;
        if (types[i] == MTRR_TYPE_WRBACK && nc < MAX_COVER)
            cover[nc++] = {bases[i], (u64)bases[i] + sizes[i]};
    }
    for (unsigned i = 0; i < n; i++)
        if (sizes[i] && types[i] == MTRR_TYPE_UNCACHABLE)
            nc = cut_range(cover, nc, bases[i], (u64)bases[i] + sizes[i]);
    sort_ranges(cover, nc);
    // Overlapping or touching write-back registers make one range.
    unsigned nr = 0;
    for (unsigned i = 0; i < nc; i++) {
        if (cover[i].end <= cover[i].start)
            continue;
        if (nr && cover[i].start <= ram[nr - 1][1]) {
            if (cover[i].end > ram[nr - 1][1])
                ram[nr - 1][1] = cover[i].end;
            continue;
        }
        if (nr == max_ram)
            break;
        ram[nr][0] = cover[i].start;
        ram[nr][1] = cover[i].end;
        nr++;
    }
    return nr;
}

namespace {

// Splits [s, e) into the fewest naturally aligned power-of-two blocks,
// each a register of type; returns how many it took.
unsigned blocks(u64 s, u64 e, u8 type, cleanup_reg *regs, unsigned max, unsigned at)
{
    unsigned n = 0;
    while (s < e) {
        u64 size = s ? (s & (0 - s)) : (1ull << 63);
        while (size > e - s)
            size >>= 1;
        if (at + n < max)
            regs[at + n] = {s, size, type};
        n++;
        s += size;
    }
    return n;
}

unsigned count_blocks(u64 s, u64 e) { return blocks(s, e, 0, nullptr, 0, 0); }

} // namespace

unsigned cleanup_layout(const u64 (*ram)[2], unsigned nram, u64 gran, u64 chunk, cleanup_reg *regs, unsigned max,
                        u64 *lost)
{
    unsigned used = 0;
    *lost = 0;
    for (unsigned i = 0; i < nram; i++) {
        // Only whole granules are covered: what rounding leaves out is lost.
        u64 s = (ram[i][0] + gran - 1) / gran * gran;
        u64 e = ram[i][1] / gran * gran;
        if (e <= s) {
            *lost += ram[i][1] - ram[i][0];
            continue;
        }
        *lost += (s - ram[i][0]) + (ram[i][1] - e);
        // Either the range as it is, or write-back up to the next whole
        // chunk with an uncachable hole over the excess: whichever takes
        // fewer registers.  The hole may not reach the next range's RAM.
        u64 top = (e + chunk - 1) / chunk * chunk;
        u64 next = i + 1 < nram ? (ram[i + 1][0] + gran - 1) / gran * gran : ~0ull;
        unsigned plain = count_blocks(s, e);
        if (top > e && top <= next && count_blocks(s, top) + count_blocks(e, top) < plain) {
            used += blocks(s, top, MTRR_TYPE_WRBACK, regs, max, used);
            used += blocks(e, top, MTRR_TYPE_UNCACHABLE, regs, max, used);
        } else {
            used += blocks(s, e, MTRR_TYPE_WRBACK, regs, max, used);
        }
    }
    return used;
}

int cleanup_search(const u64 (*ram)[2], unsigned nram, unsigned nvar, unsigned spare,
                   cleanup_result results[CLEANUP_RESULTS])
{
    if (!nvar)
        return -1;
    if (spare > nvar - 1)
        spare = nvar - 1;
    const unsigned limit = nvar - spare;
    unsigned k = 0;
    for (u64 gran = CLEANUP_MIN_GRAN; gran <= CLEANUP_MAX_GRAN; gran <<= 1)
        for (u64 chunk = gran; chunk < CLEANUP_CHUNK_BELOW; chunk <<= 1, k++) {
            cleanup_result &r = results[k];
            r.gran = gran;
            r.chunk = chunk;
            r.regs = cleanup_layout(ram, nram, gran, chunk, nullptr, 0, &r.lost);
            r.bad = r.regs > limit;
        }
    int best = -1;
    for (unsigned i = 0; i < k; i++)
        if (!results[i].bad && !results[i].lost && (best < 0 || results[i].regs < results[best].regs))
            best = (int)i;
    return best;
}

u64 var_size_pages(u64 mask_pages, u64 size_or_mask, bool *fixed)
{
    *fixed = false;
    if (!mask_pages)
        return 0;
    unsigned hi = 63 - (unsigned)__builtin_clzll(mask_pages);
    u64 ext = mask_pages | (hi == 63 ? 0 : ~((2ull << hi) - 1));
    if (ext != (mask_pages | size_or_mask))
        *fixed = true;
    return ~ext + 1;
}

u32 k6_encode(unsigned long base, unsigned long size, unsigned type)
{
    if (!size)
        return 0;
    u32 neg = (u32)(0u - (u32)size);
    return ((neg >> 3) & 0x1FFFC) | ((u32)base << 12) | (type + 1);
}

void k6_decode(u32 value, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    if (!(value & 3)) {
        *base = *size = 0;
        *type = 0;
        return;
    }
    *base = (value & 0xFFFE0000u) >> 12;
    *size = (((~value) & 0x1FFFCu) << 3) + 32;
    *type = (value & 2) ? MTRR_TYPE_WRCOMB : MTRR_TYPE_UNCACHABLE;
}

bool k6_valid(unsigned long base, unsigned long size, unsigned type)
{
    if (type > MTRR_TYPE_WRCOMB)
        return false;
    if (size < 32 || (size & (size - 1)) || (base & (size - 1)))
        return false;
    return true;
}

namespace {
constexpr u8 rcr_low[MTRR_NUM_TYPES] = {1, 9, 0, 0, 24, 0, 8};
constexpr u8 rcr_arr7[MTRR_NUM_TYPES] = {0, 8, 0, 0, 25, 0, 9};
} // namespace

void cyrix_encode(unsigned reg, unsigned long base, unsigned long size, unsigned type, u8 arr[3], u8 *rcr)
{
    u8 code = 0;
    if (size) {
        unsigned long units = reg == 7 ? size / 64 : size;
        if (!units)
            units = 1;
        code = (u8)(63 - __builtin_clzll((unsigned long long)units) + 1);
    }
    u32 b = (u32)base; // page number: address bits 31..12
    arr[0] = (u8)(b >> 12);
    arr[1] = (u8)(b >> 4);
    arr[2] = (u8)(((b & 0xF) << 4) | (code & 0xF));
    const u8 *tab = reg == 7 ? rcr_arr7 : rcr_low;
    *rcr = type < MTRR_NUM_TYPES ? tab[type] : tab[0];
}

void cyrix_decode(unsigned reg, const u8 arr[3], u8 rcr, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    u8 code = arr[2] & 0xF;
    *base = ((unsigned long)arr[0] << 12) | ((unsigned long)arr[1] << 4) | (arr[2] >> 4);
    if (!code) {
        *size = 0;
        *type = 0;
        return;
    }
    *size = (reg == 7 ? 64ul : 1ul) << (code - 1);
    const u8 *tab = reg == 7 ? rcr_arr7 : rcr_low;
    *type = MTRR_TYPE_UNCACHABLE;
    static constexpr u8 kinds[] = {MTRR_TYPE_UNCACHABLE, MTRR_TYPE_WRCOMB, MTRR_TYPE_WRTHROUGH, MTRR_TYPE_WRBACK};
    for (u8 t : kinds)
        if (tab[t] == rcr)
            *type = t;
}

int cyrix_free_region(const unsigned long sizes[8], unsigned long size, int replace_reg)
{
    if (replace_reg >= 0 && replace_reg < 7)
        return replace_reg;
    if (replace_reg == 7 && size >= 0x40)
        return 7;
    if (size > 0x2000)
        return sizes[7] == 0 ? 7 : -ENOSPC;
    for (int i = 0; i < 7; i++)
        if (!sizes[i])
            return i;
    if (!sizes[7] && size >= 0x40)
        return 7;
    return -ENOSPC;
}

void centaur_encode(unsigned long base, unsigned long size, u32 *lo, u32 *hi)
{
    if (!size) {
        *lo = *hi = 0;
        return;
    }
    *hi = (u32)base << 12;
    *lo = ((0u - (u32)size) << 12) | 0x1F;
}

void centaur_decode(u32 lo, u32 hi, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    *base = hi >> 12;
    *size = (0u - (lo & 0xFFFFF000u)) >> 12;
    if (!lo)
        *size = 0;
    // All five attribute bits are what a write-combining set writes; read
    // it back as that, so a range reads as it was added.
    *type = (lo & 0x1F) == 0x1F ? MTRR_TYPE_WRCOMB : MTRR_TYPE_UNCACHABLE;
}

} // namespace mtrr_rules
