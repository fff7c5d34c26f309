// Extensible bitmaps and their image encoding.
//
// Memory nodes are EBITMAP_SIZE (192) bits; the image's records are 64-bit
// units.  Reading never allocates by a count taken from the image: one
// node per record at most, and a record needs its 12 bytes first, so a
// hostile count ends at the cursor's end.  Nothing here takes a lock.
#include "ebitmap.h"

#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "policydb.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the policy image is read in place");
static_assert(EBITMAP_SIZE % EBITMAP_DISK_UNIT == 0);

namespace {

constexpr u32 UNITS_PER_NODE = EBITMAP_SIZE / EBITMAP_DISK_UNIT;   // 64-bit units per node

ebitmap_node *new_node(gfp_t gfp, u32 startbit)
{
    auto *n = static_cast<ebitmap_node *>(kzalloc(sizeof(ebitmap_node), gfp));
    if (n)
        n->startbit = startbit;
    return n;
}

bool node_empty(const ebitmap_node *n)
{
    for (u32 w : n->maps)
        if (w)
            return false;
    return true;
}

u64 node_unit(const ebitmap_node *n, u32 i)
{
    return static_cast<u64>(n->maps[2 * i]) | static_cast<u64>(n->maps[2 * i + 1]) << 32;
}

// Highest set bit of a nonempty node.
u32 node_last_bit(const ebitmap_node *n)
{
    for (int i = EBITMAP_UNIT_NUMS - 1; i >= 0; i--)
        if (n->maps[i])
            return n->startbit + static_cast<u32>(i) * EBITMAP_UNIT_SIZE +
                   (31u - static_cast<u32>(__builtin_clz(n->maps[i])));
    return n->startbit;
}

}  // namespace

extern "C" {

int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit)
{
    if (bit >= e->highbit)
        return 0;
    for (const ebitmap_node *n = e->node; n && n->startbit <= bit; n = n->next)
        if (bit < n->startbit + EBITMAP_SIZE)
            return static_cast<int>(ebitmap_node_get_bit(n, static_cast<unsigned int>(bit)));
    return 0;
}

int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value)
{
    ebitmap_node *prev = nullptr;
    for (ebitmap_node *n = e->node; n && n->startbit <= bit; prev = n, n = n->next) {
        if (bit >= n->startbit + EBITMAP_SIZE)
            continue;
        u32 off = static_cast<u32>(bit) - n->startbit;
        u32 mask = 1u << (off % EBITMAP_UNIT_SIZE);
        if (value) {
            n->maps[off / EBITMAP_UNIT_SIZE] |= mask;
            return 0;
        }
        n->maps[off / EBITMAP_UNIT_SIZE] &= ~mask;
        if (!node_empty(n))
            return 0;
        // The node is empty: drop it, and shrink the cover when it was last.
        if (!n->next)
            e->highbit = prev ? prev->startbit + EBITMAP_SIZE : 0;
        if (prev)
            prev->next = n->next;
        else
            e->node = n->next;
        kfree(n);
        return 0;
    }
    if (!value)
        return 0;
    // `highbit` must be able to hold the new node's end.
    if (bit - bit % EBITMAP_SIZE > 0xffffffffUL - EBITMAP_SIZE)
        return -EINVAL;
    ebitmap_node *n = new_node(GFP_ATOMIC_CTX, static_cast<u32>(bit - bit % EBITMAP_SIZE));
    if (!n)
        return -ENOMEM;
    u32 off = static_cast<u32>(bit) - n->startbit;
    n->maps[off / EBITMAP_UNIT_SIZE] |= 1u << (off % EBITMAP_UNIT_SIZE);
    if (prev) {
        n->next = prev->next;
        prev->next = n;
    } else {
        n->next = e->node;
        e->node = n;
    }
    if (!n->next)
        e->highbit = n->startbit + EBITMAP_SIZE;
    return 0;
}

int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2)
{
    if (e1->highbit != e2->highbit)
        return 0;
    const ebitmap_node *n1 = e1->node, *n2 = e2->node;
    for (; n1 && n2; n1 = n1->next, n2 = n2->next)
        if (n1->startbit != n2->startbit || memcmp(n1->maps, n2->maps, sizeof(n1->maps)))
            return 0;
    return !n1 && !n2;
}

int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src)
{
    ebitmap_init(dst);
    ebitmap_node **tail = &dst->node;
    for (const ebitmap_node *n = src->node; n; n = n->next) {
        ebitmap_node *c = new_node(GFP_ATOMIC_CTX, n->startbit);
        if (!c) {
            ebitmap_destroy(dst);
            return -ENOMEM;
        }
        memcpy(c->maps, n->maps, sizeof(c->maps));
        *tail = c;
        tail = &c->next;
    }
    dst->highbit = src->highbit;
    return 0;
}

int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit)
{
    if (e1->highbit < e2->highbit)
        return 0;
    const ebitmap_node *n1 = e1->node;
    for (const ebitmap_node *n2 = e2->node; n2; n2 = n2->next) {
        while (n1 && n1->startbit < n2->startbit)
            n1 = n1->next;
        if (!n1 || n1->startbit != n2->startbit)
            return 0;
        for (u32 i = 0; i < EBITMAP_UNIT_NUMS; i++)
            if ((n1->maps[i] & n2->maps[i]) != n2->maps[i])
                return 0;
        if (last_e2bit && !node_empty(n2) && node_last_bit(n2) > last_e2bit)
            return 0;
        n1 = n1->next;
    }
    return 1;
}

void ebitmap_destroy(struct ebitmap *e)
{
    if (!e)
        return;
    for (ebitmap_node *n = e->node; n;) {
        ebitmap_node *next = n->next;
        kfree(n);
        n = next;
    }
    ebitmap_init(e);
}

int ebitmap_read(struct ebitmap *e, struct policy_file *fp)
{
    u32 buf[3];
    ebitmap_init(e);
    int rc = next_entry(buf, fp, sizeof(buf));
    if (rc)
        return rc;
    u32 mapunit = buf[0], count = buf[2];
    u64 high = buf[1];
    if (mapunit != EBITMAP_DISK_UNIT) {
        pr_err("SETovix: ebitmap: map size %u does not match my size %zd (high bit was %d)\n", mapunit,
               static_cast<ssize_t>(EBITMAP_DISK_UNIT), static_cast<int>(buf[1]));
        return -EINVAL;
    }
    high = (high + EBITMAP_SIZE - 1) / EBITMAP_SIZE * EBITMAP_SIZE;
    if (high > 0xffffffffULL)   // whole nodes would not fit the field
        return -EINVAL;
    e->highbit = static_cast<u32>(high);
    if (!e->highbit)
        return 0;

    ebitmap_node *n = nullptr;
    for (u32 i = 0; i < count; i++) {
        u32 startbit;
        u64 map;
        if (next_entry(&startbit, fp, sizeof(startbit))) {
            pr_err("SETovix: ebitmap: truncated map\n");
            goto bad;
        }
        if (startbit % EBITMAP_DISK_UNIT) {
            pr_err("SETovix: ebitmap start bit (%d) is not a multiple of the map unit size (%u)\n",
                   static_cast<int>(startbit), EBITMAP_DISK_UNIT);
            goto bad;
        }
        if (startbit > e->highbit - EBITMAP_DISK_UNIT) {
            pr_err("SETovix: ebitmap start bit (%d) is beyond the end of the bitmap (%u)\n",
                   static_cast<int>(startbit), e->highbit - EBITMAP_DISK_UNIT);
            goto bad;
        }
        if (!n || startbit >= n->startbit + EBITMAP_SIZE) {
            ebitmap_node *tmp = new_node(GFP_KERNEL_CTX, startbit - startbit % EBITMAP_SIZE);
            if (!tmp) {
                pr_err("SETovix: ebitmap: out of memory\n");
                ebitmap_destroy(e);
                return -ENOMEM;
            }
            if (n)
                n->next = tmp;
            else
                e->node = tmp;
            n = tmp;
        } else if (startbit <= n->startbit) {
            pr_err("SETovix: ebitmap: start bit %d comes after start bit %d\n", static_cast<int>(startbit),
                   static_cast<int>(n->startbit));
            goto bad;
        }
        if (next_entry(&map, fp, sizeof(map))) {
            pr_err("SETovix: ebitmap: truncated map\n");
            goto bad;
        }
        for (u32 idx = (startbit - n->startbit) / EBITMAP_UNIT_SIZE; map && idx < EBITMAP_UNIT_NUMS; idx++) {
            n->maps[idx] = static_cast<u32>(map);
            map >>= 32;
        }
    }
    return 0;
bad:
    ebitmap_destroy(e);
    return -EINVAL;
}

int ebitmap_write(const struct ebitmap *e, struct policy_file *fp)
{
    u32 count = 0, last = 0;
    for (const ebitmap_node *n = e->node; n; n = n->next)
        for (u32 i = 0; i < UNITS_PER_NODE; i++) {
            u32 start = n->startbit + i * EBITMAP_DISK_UNIT;
            if (start < e->highbit && node_unit(n, i)) {
                count++;
                last = start + EBITMAP_DISK_UNIT;
            }
        }
    u32 hdr[3] = {EBITMAP_DISK_UNIT, last, count};
    int rc = put_entry(hdr, sizeof(hdr), fp);
    for (const ebitmap_node *n = e->node; n && !rc; n = n->next)
        for (u32 i = 0; i < UNITS_PER_NODE && !rc; i++) {
            u32 start = n->startbit + i * EBITMAP_DISK_UNIT;
            u64 map = node_unit(n, i);
            if (start >= e->highbit || !map)
                continue;
            rc = put_entry(&start, sizeof(start), fp);
            if (!rc)
                rc = put_entry(&map, sizeof(map), fp);
        }
    return rc;
}

}  // extern "C"
