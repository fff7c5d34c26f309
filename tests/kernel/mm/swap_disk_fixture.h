// Shared by the swap suites: a swap area on a disk of the test block
// driver, and a page moved out to it by hand.
#pragma once

#include <tovix/blkdev.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/tlbflush.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../block/tbd/tbd.h"
#include "../fs/fs_fixture.h"

inline struct dentry *swap_fixture_root() { return current->fs->root.dentry; }

// A disk of the test block driver with a node in the root filesystem and
// a swap header of its own making.
struct swap_disk {
    // The node's number in its name.
    static inline int next_node;

    struct tbd_device *dev = nullptr;
    struct dentry *node = nullptr;
    struct file *file = nullptr;
    char path[24] = {};
    unsigned long pages = 0;

    // A disk of size_mb whose requests complete slow_us late (0: at once).
    bool make(ktest *t, unsigned size_mb, unsigned slow_us = 0)
    {
        struct tbd_params p = tbd_default_params();
        p.size_mb = size_mb;
        p.completion = tbd_completion::inline_done;
        p.slow_us = slow_us;
        // Only requests are slowed: bios of the bio mode complete at once.
        if (slow_us)
            p.mode = tbd_mode::sq;
        p.wcache = false;
        dev = tbd_create(&p);
        if (!dev) {
            ktest_fail(t, __FILE__, __LINE__, "tbd_create");
            return false;
        }
        pages = (unsigned long)size_mb << (20 - PAGE_SHIFT);
        snprintf(path, sizeof(path), "/swapkt%d", next_node++);
        node = fsfix_mknod(swap_fixture_root(), path + 1, S_IFBLK | 0600, disk_devt(dev->disk));
        if (IS_ERR(node)) {
            ktest_fail(t, __FILE__, __LINE__, "mknod %s: %ld", path, PTR_ERR(node));
            node = nullptr;
            return false;
        }
        return true;
    }
    // A 1 MiB disk, formatted and switched on (failures reported on t).
    bool ready(ktest *t, unsigned slow_us = 0)
    {
        if (!make(t, 1, slow_us))
            return false;
        header();
        long err = on();
        if (err)
            ktest_fail(t, __FILE__, __LINE__, "swapon: %ld", err);
        return !err;
    }
    // The header of a fresh area: the whole disk, no bad pages.
    void header(u32 version = 1, u32 last_page = 0, u32 nr_bad = 0, const u32 *bad = nullptr, bool magic = true,
                bool swapped = false)
    {
        static union swap_header h;
        memset(&h, 0, sizeof(h));
        if (magic)
            memcpy(h.magic.magic, "SWAPSPACE2", 10);
        if (!last_page)
            last_page = (u32)pages - 1;
        h.info.version = version;
        h.info.last_page = last_page;
        h.info.nr_badpages = nr_bad;
        for (u32 i = 0; i < nr_bad && i < SWAP_MAX_BADPAGES; i++)
            h.info.badpages[i] = bad[i];
        if (swapped) {
            h.info.version = __builtin_bswap32(h.info.version);
            h.info.last_page = __builtin_bswap32(h.info.last_page);
            h.info.nr_badpages = __builtin_bswap32(h.info.nr_badpages);
            for (u32 i = 0; i < nr_bad && i < SWAP_MAX_BADPAGES; i++)
                h.info.badpages[i] = __builtin_bswap32(h.info.badpages[i]);
        }
        tbd_copy_in(dev, 0, &h, sizeof(h));
    }
    long on(int flags = 0)
    {
        file = filp_open(path, O_RDWR | O_LARGEFILE, 0);
        if (IS_ERR(file)) {
            long err = PTR_ERR(file);
            file = nullptr;
            return err;
        }
        // The page cache of the node must not keep an old header.
        lru_add_drain_all();
        invalidate_mapping_pages(file->f_mapping, 0, (pgoff_t)-1);
        long err = swapon_file(file, path, flags);
        if (err) {
            fput(file);
            file = nullptr;
        }
        return err;
    }
    long off()
    {
        if (!file)
            return -EINVAL;
        long err = swapoff_file(file);
        if (!err) {
            fput(file);
            file = nullptr;
        }
        return err;
    }
    // The area's record, once on.
    struct swap_info_struct *si() const
    {
        for (unsigned i = 0; i < nr_swapfiles; i++)
            if (swap_info[i]->swap_file && file && swap_info[i]->swap_file->f_mapping == file->f_mapping)
                return swap_info[i];
        return nullptr;
    }
    ~swap_disk()
    {
        if (file)
            off();
        if (file)
            fput(file);
        // Closes from a kernel thread are deferred: the device must be
        // closed before its disk goes, or the next disk of that number
        // finds it still open on the old one.
        flush_delayed_fput();
        if (node) {
            fsfix_unlink(swap_fixture_root(), node);
            dput(node);
        }
        if (dev)
            tbd_destroy(dev);
    }
};

// The page-table entry of addr in mm, locked, or null.
inline pte_t *locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(*pgd))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
    if (pmd_none(*pmd))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, addr, ptl);
}

// Moves the anonymous page at addr out to a fresh slot by hand (what
// reclaim's unmapping does): its data on the disk, a swap entry in the
// table.  The entry, or 0.
inline swp_entry_t swap_out_by_hand(struct swap_disk &d, struct mm_struct *mm, unsigned long addr)
{
    struct vm_area_struct *vma = find_vma(mm, addr);
    swp_entry_t e = get_swap_page_of_type(d.si()->type);
    if (!e.val || !vma)
        return swp_entry_t{0};
    spinlock_t *ptl;
    pte_t *pte = locked_pte(mm, addr, &ptl);
    if (!pte || !pte_present(*pte)) {
        if (pte)
            pte_unmap_unlock(pte, ptl);
        swap_free(e);
        return swp_entry_t{0};
    }
    struct page *page = pte_page(*pte);
    void *kaddr = kmap(page);
    tbd_copy_in(d.dev, (u64)swp_offset(e) * PAGE_SIZE, kaddr, PAGE_SIZE);
    kunmap(page);
    set_pte_at(mm, addr, pte, swp_entry_to_pte(e));
    spin_lock(&mmlist_lock);
    if (list_empty(&mm->mmlist))
        list_add(&mm->mmlist, &init_mm.mmlist);
    spin_unlock(&mmlist_lock);
    pte_unmap_unlock(pte, ptl);
    flush_tlb_page(vma, addr);
    page_remove_rmap(page);
    put_page(page);
    add_mm_counter(mm, MM_ANONPAGES, -1);
    add_mm_counter(mm, MM_SWAPENTS, 1);
    return e;
}
