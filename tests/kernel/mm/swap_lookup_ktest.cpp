// Swap entries that outlived their area.  A reader of a tmpfs file or a
// page table may hold an entry it took from the file or the table just
// before swapoff moved the page back and tore the area down; by the time
// it looks the entry up, the area's record may already serve the next
// swapon, which sets the record's size (`max`) while it builds the
// extents and attaches the count map only when it enables the area.  A
// swapon that fails after that step leaves the size behind with no map.
// In both states every lookup of a slot must find no slot, as for an area
// that is gone, and never read the map that is not there.
//
// The failed swapon is a real one: a ramfs file with a valid header has no
// block map, so the extents cannot be built.  The state inside a swapon is
// the same record claimed again, as the next swapon claims it.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../fs/fs_fixture.h"

namespace {

constexpr unsigned kHeaderLastPage = 15;

// The type the next swapon takes: the first record not in use.
unsigned next_swap_type()
{
    spin_lock(&swap_lock);
    unsigned type = 0;
    while (type < nr_swapfiles && (swap_info[type]->flags & SWP_USED))
        type++;
    spin_unlock(&swap_lock);
    return type;
}

// A swapon of a ramfs file holding a valid header for 16 pages: it fails
// at the extents, after the map set-up.  The type it took, or -1
// (reported on t).
int failed_swapon(ktest *t, struct fs_fixture *fs)
{
    struct dentry *dn = fsfix_create(fs->root, "swapfile", S_IFREG | 0600);
    if (IS_ERR(dn)) {
        ktest_fail(t, __FILE__, __LINE__, "create: %ld", PTR_ERR(dn));
        return -1;
    }
    struct file *f = fsfix_open(fs, dn, O_RDWR | O_LARGEFILE);
    int type = -1;
    if (IS_ERR(f)) {
        ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(f));
    } else {
        static union swap_header h;
        memset(&h, 0, sizeof(h));
        memcpy(h.magic.magic, "SWAPSPACE2", 10);
        h.info.version = 1;
        h.info.last_page = kHeaderLastPage;
        loff_t pos = 0;
        for (unsigned i = 0; i <= kHeaderLastPage; i++)
            fsfix_write(f, &h, sizeof(h), &pos);
        type = (int)next_swap_type();
        long err = swapon_file(f, "swap_lookup", 0);
        if (err != -EINVAL) {
            ktest_fail(t, __FILE__, __LINE__, "swapon of a ramfs file: %ld, not -EINVAL", err);
            type = -1;
            if (!err)
                swapoff_file(f);
        }
        fsfix_close(f);
    }
    dput(dn);
    return type;
}

// Claims the record as swapon does before it builds the map, or gives the
// claim back.
void set_claimed(unsigned type, bool claimed)
{
    spin_lock(&swap_lock);
    swap_info[type]->flags = claimed ? SWP_USED : 0;
    spin_unlock(&swap_lock);
}

// Every lookup of a slot below the header's size, each expected to find
// none: the cache flag cannot be taken, nothing is read in, the count is
// 0, and taking a tmpfs reference, freeing or extending does nothing.
void expect_no_slot(ktest *t, unsigned type, const char *state)
{
    swp_entry_t e = swp_entry(type, 3);
    int prepare = swapcache_prepare(e);
    if (prepare != -EINVAL)
        ktest_fail(t, __FILE__, __LINE__, "%s: swapcache_prepare %d, not -EINVAL", state, prepare);
    swap_shmem_alloc(e);
    int count = __swap_count(e);
    if (count)
        ktest_fail(t, __FILE__, __LINE__, "%s: __swap_count %d", state, count);
    struct page *page = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE_CTX, nullptr, 0);
    if (page) {
        ktest_fail(t, __FILE__, __LINE__, "%s: read_swap_cache_async gave a page", state);
        put_page(page);
    }
    page = swapin_readahead(e, GFP_HIGHUSER_MOVABLE_CTX, nullptr, 0);
    if (page) {
        ktest_fail(t, __FILE__, __LINE__, "%s: swapin_readahead gave a page", state);
        put_page(page);
    }
    swap_free(e);
    KT_EXPECT_EQ(t, add_swap_count_continuation(e, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, swap_count_digit(e, 0), -1);
}

void stale_entries_find_no_slot(ktest *t)
{
    struct fs_fixture fs;
    if (fsfix_mount_ramfs(t, &fs))
        return;
    int type = failed_swapon(t, &fs);
    if (type >= 0) {
        const struct {
            const char *state;
            bool claimed;
        } states[] = {
            {"the record a failed swapon left", false},
            {"the record of a swapon that has not attached its map", true},
        };
        for (const auto &s : states) {
            set_claimed((unsigned)type, s.claimed);
            expect_no_slot(t, (unsigned)type, s.state);
            set_claimed((unsigned)type, false);
        }
    }
    fsfix_unmount(&fs);
}

} // namespace

KTEST_SUITE(swap_lookup, KTEST_CASE(stale_entries_find_no_slot));
