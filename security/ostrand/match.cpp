// Loading and matching the automata of policy blobs.
//
// The loader trusts nothing in the table set: every count is checked
// against the bytes that remain before memory is taken for it (in 64-bit
// arithmetic, so a count times an element size cannot wrap), and every
// table is checked for its id and element size before it is kept.
// Matching is safe on its own as well: a state without a row or a slot
// beyond the transition tables leads to the dead state, so an automaton
// loaded without the bounds checks can answer wrongly but never read
// outside its tables.
#include "include/match.h"

#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

#include "include/ostrand.h"

namespace {

constexpr u64 align8(u64 n) { return (n + 7) & ~u64{7}; }

const u8 *u8_table(const struct table_header *t) { return t->td_data; }
const u16 *u16_table(const struct table_header *t) { return reinterpret_cast<const u16 *>(t->td_data); }
const u32 *u32_table(const struct table_header *t) { return reinterpret_cast<const u32 *>(t->td_data); }

void free_table(struct table_header *t) { ozr_kvfree(t); }

void dfa_free(struct ozr_dfa *dfa)
{
    for (auto *&t : dfa->tables) {
        free_table(t);
        t = nullptr;
    }
    kfree(dfa);
}

// One table from `blob` (at most `remain` bytes), its elements in host
// order; `*padded` is the bytes it occupied.  An error pointer when the
// header or the elements do not fit or the element size is not 1, 2, 4.
struct table_header *unpack_table(const u8 *blob, size_t remain, size_t *padded)
{
    if (remain < DFA_TABLE_HEADER_SIZE)
        return static_cast<struct table_header *>(ERR_PTR(-EPROTO));
    u16 id = get_unaligned_be16(blob);
    u16 esize = get_unaligned_be16(blob + 2);
    u32 hilen = get_unaligned_be32(blob + 4);
    u32 count = get_unaligned_be32(blob + 8);
    if (esize != 1 && esize != 2 && esize != 4)
        return static_cast<struct table_header *>(ERR_PTR(-EPROTO));
    u64 bytes = u64{count} * esize;
    u64 span = align8(DFA_TABLE_HEADER_SIZE + bytes);
    if (span > remain)
        return static_cast<struct table_header *>(ERR_PTR(-EPROTO));
    auto *t = static_cast<struct table_header *>(
        __ozr_kvmalloc(sizeof(struct table_header) + align8(bytes), GFP_KERNEL_CTX | GFP_ZEROED));
    if (!t)
        return static_cast<struct table_header *>(ERR_PTR(-ENOMEM));
    // The serialised id is 1-based; 0 wraps to a slot that no check accepts.
    t->td_id = static_cast<u16>(id - 1);
    t->td_flags = esize;
    t->td_hilen = hilen;
    t->td_lolen = count;
    const u8 *src = blob + DFA_TABLE_HEADER_SIZE;
    switch (esize) {
    case 1:
        memcpy(t->td_data, src, count);
        break;
    case 2: {
        auto *dst = reinterpret_cast<u16 *>(t->td_data);
        for (u32 i = 0; i < count; i++)
            dst[i] = get_unaligned_be16(src + 2 * size_t{i});
        break;
    }
    default: {
        auto *dst = reinterpret_cast<u32 *>(t->td_data);
        for (u32 i = 0; i < count; i++)
            dst[i] = get_unaligned_be32(src + 4 * size_t{i});
        break;
    }
    }
    *padded = static_cast<size_t>(span);
    return t;
}

// Whether table `t` may fill its slot under the caller's accept masks.
bool table_allowed(const struct table_header *t, int flags)
{
    switch (t->td_id) {
    case DFA_TABLE_ACCEPT:
        return (t->td_flags & (flags & DFA_ACCEPT_MASK)) != 0;
    case DFA_TABLE_ACCEPT2:
        return (t->td_flags & ((flags >> DFA_ACCEPT2_SHIFT) & DFA_ACCEPT_MASK)) != 0;
    case DFA_TABLE_BASE:
        return t->td_flags == 4;
    case DFA_TABLE_CHECK:
    case DFA_TABLE_DEFAULT:
    case DFA_TABLE_NEXT:
        return t->td_flags == 2;
    case DFA_TABLE_EQUIV:
        return t->td_flags == 1;
    default:
        return false;
    }
}

int verify_dfa(const struct ozr_dfa *dfa, int flags)
{
    const struct table_header *const *t = dfa->tables;
    if (!t[DFA_TABLE_DEFAULT] || !t[DFA_TABLE_BASE] || !t[DFA_TABLE_NEXT] || !t[DFA_TABLE_CHECK])
        return -EPROTO;
    u32 states = t[DFA_TABLE_BASE]->td_lolen;
    if ((flags & DFA_ACCEPT_MASK) && (!t[DFA_TABLE_ACCEPT] || t[DFA_TABLE_ACCEPT]->td_lolen != states))
        return -EPROTO;
    if (((flags >> DFA_ACCEPT2_SHIFT) & DFA_ACCEPT_MASK) &&
        (!t[DFA_TABLE_ACCEPT2] || t[DFA_TABLE_ACCEPT2]->td_lolen != states))
        return -EPROTO;
    if (t[DFA_TABLE_DEFAULT]->td_lolen != states)
        return -EPROTO;
    u32 trans = t[DFA_TABLE_NEXT]->td_lolen;
    if (t[DFA_TABLE_CHECK]->td_lolen != trans)
        return -EPROTO;
    if (t[DFA_TABLE_EQUIV] && t[DFA_TABLE_EQUIV]->td_lolen != 256)
        return -EPROTO;
    if (!(flags & DFA_CHECK_STATES))
        return 0;

    const u16 *def = u16_table(t[DFA_TABLE_DEFAULT]);
    const u32 *base = u32_table(t[DFA_TABLE_BASE]);
    for (u32 i = 0; i < states; i++) {
        if (def[i] >= states)
            return -EPROTO;
        // Every byte class of a row must land inside next and check.
        if ((base[i] & DFA_BASE_MASK) + 255 >= trans) {
            pr_err("Ostrand DFA next/check upper bounds error\n");
            return -EPROTO;
        }
    }
    const u16 *next = u16_table(t[DFA_TABLE_NEXT]);
    const u16 *check = u16_table(t[DFA_TABLE_CHECK]);
    for (u32 i = 0; i < trans; i++) {
        if (next[i] >= states || check[i] >= states)
            return -EPROTO;
    }
    return 0;
}

// One transition, inside the tables whatever their contents.
inline u32 step(const struct ozr_dfa *dfa, u32 state, u8 c)
{
    const struct table_header *base_t = dfa->tables[DFA_TABLE_BASE];
    // The default table has a row per state (the loader insists), so the
    // base table's count bounds every per-state read.
    if (state >= base_t->td_lolen)
        return DFA_NOMATCH;
    if (const struct table_header *eq = dfa->tables[DFA_TABLE_EQUIV])
        c = u8_table(eq)[c];
    u32 pos = (u32_table(base_t)[state] & DFA_BASE_MASK) + c;
    const struct table_header *check_t = dfa->tables[DFA_TABLE_CHECK];
    if (pos < check_t->td_lolen && u16_table(check_t)[pos] == state)
        return u16_table(dfa->tables[DFA_TABLE_NEXT])[pos];
    return u16_table(dfa->tables[DFA_TABLE_DEFAULT])[state];
}

} // namespace

extern "C" {

struct ozr_dfa *ozr_dfa_unpack(const void *blob, size_t size, int flags)
{
    auto *dfa = static_cast<struct ozr_dfa *>(kzalloc(sizeof(struct ozr_dfa), GFP_KERNEL_CTX));
    if (!dfa)
        return static_cast<struct ozr_dfa *>(ERR_PTR(-ENOMEM));
    kref_init(&dfa->count);

    int error = -EPROTO;
    const u8 *data = static_cast<const u8 *>(blob);
    if (size < DFA_SET_HEADER_MIN || get_unaligned_be32(data) != DFA_TABLE_SET_MAGIC)
        goto fail;
    {
        u32 hsize = get_unaligned_be32(data + 4);
        if (hsize > size)
            goto fail;
        dfa->flags = get_unaligned_be16(data + 12);
        bool vmapped = false;
        for (size_t pos = hsize; pos < size;) {
            size_t padded = 0;
            struct table_header *t = unpack_table(data + pos, size - pos, &padded);
            if (IS_ERR(t)) {
                error = static_cast<int>(PTR_ERR(t));
                goto fail;
            }
            if (!table_allowed(t, flags) || dfa->tables[t->td_id]) {
                free_table(t);
                goto fail;
            }
#ifndef TOVIX_HOST
            vmapped |= is_vmalloc_addr(t);
#endif
            dfa->tables[t->td_id] = t;
            pos += padded;
        }
        error = verify_dfa(dfa, flags);
        if (error)
            goto fail;
#ifndef TOVIX_HOST
        // Other processors may still hold stale translations of the area
        // a large table now occupies.
        if (vmapped)
            vm_unmap_aliases();
#else
        (void)vmapped;
#endif
    }
    return dfa;

fail:
    dfa_free(dfa);
    return static_cast<struct ozr_dfa *>(ERR_PTR(error));
}

u32 ozr_dfa_next(struct ozr_dfa *dfa, u32 state, const char c)
{
    return step(dfa, state, static_cast<u8>(c));
}

u32 ozr_dfa_match_len(struct ozr_dfa *dfa, u32 start, const char *str, int len)
{
    u32 state = start;
    for (int i = 0; i < len && state != DFA_NOMATCH; i++)
        state = step(dfa, state, static_cast<u8>(str[i]));
    return state;
}

u32 ozr_dfa_match(struct ozr_dfa *dfa, u32 start, const char *str)
{
    u32 state = start;
    for (; *str && state != DFA_NOMATCH; str++)
        state = step(dfa, state, static_cast<u8>(*str));
    return state;
}

void ozr_dfa_free_kref(struct kref *kref)
{
    dfa_free(container_of(kref, struct ozr_dfa, count));
}

} // extern "C"

u32 ozr_dfa_table_get(const struct ozr_dfa *dfa, int id, u32 i)
{
    const struct table_header *t = dfa ? dfa->tables[id] : nullptr;
    if (!t || i >= t->td_lolen)
        return 0;
    switch (t->td_flags) {
    case 1:
        return u8_table(t)[i];
    case 2:
        return u16_table(t)[i];
    default:
        return u32_table(t)[i];
    }
}

u32 ozr_dfa_states(const struct ozr_dfa *dfa)
{
    return dfa->tables[DFA_TABLE_BASE]->td_lolen;
}
