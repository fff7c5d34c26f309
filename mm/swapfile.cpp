// Swap areas: the count byte of every slot (with continuation pages past
// what a byte holds), slot allocation in priority order, swapon/swapoff
// with the on-disk header and the offset-to-block extents, bringing an
// area's pages back at swapoff, and /proc/swaps.
#include <tovix/backing-dev.h>
#include <tovix/blkdev.h>
#include <tovix/capability.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/frontswap.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/memcontrol.h>
#include <tovix/ksm.h>
#include <tovix/page_cgroup.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vmalloc.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/sysinfo.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

long nr_swap_pages;
long total_swap_pages;
struct swap_info_struct *swap_info[SWAP_NR_TYPES];
unsigned int nr_swapfiles;
DEFINE_SPINLOCK(swap_lock);
PLIST_HEAD(swap_active_head);

} // extern "C"

namespace {

DEFINE_SPINLOCK(swap_avail_lock);
DEFINE_MUTEX(swapon_mutex);
PLIST_HEAD(swap_avail_head);
int least_priority;
atomic_t proc_poll_event;
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

constexpr int LATENCY_LIMIT = 256;
constexpr unsigned long NON_SWAP_ENTRY_MIN = 0x3a000000;

const char Bad_file[] = "Bad swap file entry ";
const char Unused_file[] = "Unused swap file entry ";
const char Bad_offset[] = "Bad swap offset entry ";
const char Unused_offset[] = "Unused swap offset entry ";

inline long swap_pages_add(long delta) { return __atomic_add_fetch(&nr_swap_pages, delta, __ATOMIC_SEQ_CST); }

// Whether offset is a slot of p's count map.  swapon sets `max` while it
// builds the extents and attaches the map only when it enables the area,
// and a swapon that fails in between leaves `max` behind: an entry that
// outlived its area's swapoff (a reader took it from a tmpfs file or a
// page table just before) may meet either state.  p->lock held.
inline bool slot_in_map(const struct swap_info_struct *p, unsigned long offset)
{
    return offset < p->max && p->swap_map;
}

// The area of an entry with its lock held, or null (reported).
struct swap_info_struct *swap_info_get(swp_entry_t entry)
{
    if (!entry.val)
        return nullptr;
    unsigned type = swp_type(entry);
    if (type >= nr_swapfiles || entry.val >= NON_SWAP_ENTRY_MIN) {
        pr_err("swap_free: %s%08lx\n", Bad_file, entry.val);
        return nullptr;
    }
    struct swap_info_struct *p = swap_info[type];
    if (!(p->flags & SWP_USED)) {
        pr_err("swap_free: %s%08lx\n", Unused_file, entry.val);
        return nullptr;
    }
    unsigned long offset = swp_offset(entry);
    spin_lock(&p->lock);
    if (!slot_in_map(p, offset)) {
        spin_unlock(&p->lock);
        pr_err("swap_free: %s%08lx\n", Bad_offset, entry.val);
        return nullptr;
    }
    if (!p->swap_map[offset]) {
        spin_unlock(&p->lock);
        pr_err("swap_free: %s%08lx\n", Unused_offset, entry.val);
        return nullptr;
    }
    return p;
}

// ---- Clusters

inline bool cluster_is_null(const struct swap_cluster_info *ci) { return ci->flags & SWAPCL_NEXT_NULL; }
inline void cluster_set_null(struct swap_cluster_info *ci)
{
    ci->flags = SWAPCL_NEXT_NULL;
    ci->data = 0;
}

void cluster_list_add_tail(struct swap_cluster_info *ci, struct swap_cluster_info *head,
                           struct swap_cluster_info *tail, unsigned idx)
{
    if (cluster_is_null(head)) {
        head->flags = 0;
        head->data = idx;
        tail->flags = 0;
        tail->data = idx;
    } else {
        ci[tail->data].data = idx;
        tail->data = idx;
    }
}

unsigned cluster_list_del_first(struct swap_cluster_info *ci, struct swap_cluster_info *head,
                                struct swap_cluster_info *tail)
{
    unsigned idx = head->data;
    if (tail->data == idx) {
        cluster_set_null(head);
        cluster_set_null(tail);
    } else {
        head->data = ci[idx].data;
    }
    return idx;
}

void discard_swap_cluster(struct swap_info_struct *si, unsigned long start_page, unsigned long nr_pages);

// Runs the discards of every cluster waiting for one (area lock held;
// dropped around each discard).
void swap_do_scheduled_discard(struct swap_info_struct *si)
{
    struct swap_cluster_info *ci = si->cluster_info;
    while (!cluster_is_null(&si->discard_cluster_head)) {
        unsigned idx = cluster_list_del_first(ci, &si->discard_cluster_head, &si->discard_cluster_tail);
        spin_unlock(&si->lock);
        discard_swap_cluster(si, (unsigned long)idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
        spin_lock(&si->lock);
        ci[idx].flags = SWAPCL_FREE;
        ci[idx].data = 0;
        cluster_list_add_tail(ci, &si->free_cluster_head, &si->free_cluster_tail, idx);
        memset(si->swap_map + (unsigned long)idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
    }
}

void swap_discard_work(struct work_struct *work)
{
    struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);
    spin_lock(&si->lock);
    swap_do_scheduled_discard(si);
    spin_unlock(&si->lock);
}

void inc_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *ci, unsigned long page_nr)
{
    if (!ci)
        return;
    unsigned idx = (unsigned)(page_nr / SWAPFILE_CLUSTER);
    if (ci[idx].flags & SWAPCL_FREE) {
        // A free cluster is only ever taken from the head of the list.
        WARN_ON(p->free_cluster_head.data != idx);
        cluster_list_del_first(ci, &p->free_cluster_head, &p->free_cluster_tail);
        ci[idx].flags = 0;
        ci[idx].data = 0;
    }
    ci[idx].data = ci[idx].data + 1;
}

void dec_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *ci, unsigned long page_nr)
{
    if (!ci)
        return;
    unsigned idx = (unsigned)(page_nr / SWAPFILE_CLUSTER);
    WARN_ON(ci[idx].data == 0);
    ci[idx].data = ci[idx].data - 1;
    if (ci[idx].data)
        return;
    if ((p->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
        // Nobody may take the slots until the device forgot them.
        memset(p->swap_map + (unsigned long)idx * SWAPFILE_CLUSTER, SWAPCNT_BAD, SWAPFILE_CLUSTER);
        cluster_list_add_tail(ci, &p->discard_cluster_head, &p->discard_cluster_tail, idx);
        schedule_work(&p->discard_work);
        return;
    }
    ci[idx].flags = SWAPCL_FREE;
    cluster_list_add_tail(ci, &p->free_cluster_head, &p->free_cluster_tail, idx);
}

// Whether offset lies in a free cluster another CPU will take next.
bool scan_swap_map_ssd_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
    unsigned idx = (unsigned)(offset / SWAPFILE_CLUSTER);
    if (cluster_is_null(&si->free_cluster_head))
        return false;
    if (si->free_cluster_head.data == idx)
        return false;
    return si->cluster_info[idx].flags & SWAPCL_FREE;
}

void scan_swap_map_try_ssd_cluster(struct swap_info_struct *si, unsigned long *offset, unsigned long *scan_base)
{
    for (int guard = 0; guard < 1 << 20; guard++) {
        struct percpu_cluster *cluster = &si->percpu_cluster[raw_smp_processor_id()];
        if (cluster_is_null(&cluster->index)) {
            if (!cluster_is_null(&si->free_cluster_head)) {
                cluster->index = si->free_cluster_head;
                cluster->next = si->free_cluster_head.data * SWAPFILE_CLUSTER;
            } else if (!cluster_is_null(&si->discard_cluster_head)) {
                swap_do_scheduled_discard(si);
                *scan_base = *offset = si->cluster_next;
                continue;
            } else {
                return;
            }
        }
        unsigned long tmp = cluster->next;
        unsigned long end = ((unsigned long)cluster->index.data + 1) * SWAPFILE_CLUSTER;
        if (end > si->max)
            end = si->max;
        while (tmp < end && si->swap_map[tmp])
            tmp++;
        if (tmp >= end) {
            cluster_set_null(&cluster->index);
            continue;
        }
        cluster->next = (unsigned)tmp + 1;
        *offset = tmp;
        *scan_base = tmp;
        return;
    }
}

// A cache-only slot while swap is full: free its page if it can be had.
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset)
{
    swp_entry_t entry = swp_entry((unsigned long)si->type, offset);
    struct page *page = find_get_page(swap_address_space(entry), entry.val);
    if (!page)
        return 0;
    int ret = 0;
    if (trylock_page(page)) {
        ret = try_to_free_swap(page);
        unlock_page(page);
    }
    put_page(page);
    return ret;
}

// A free slot of the area, taken with usage; 0 if none (area lock held,
// dropped during long walks).
unsigned long scan_swap_map(struct swap_info_struct *si, unsigned char usage)
{
    unsigned long offset, scan_base;
    int latency_ration = LATENCY_LIMIT;

    si->flags += SWP_SCANNING;
    scan_base = offset = si->cluster_next;

    if (si->cluster_info) {
        scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
        goto checks;
    }

    if (unlikely(!si->cluster_nr--)) {
        if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
            si->cluster_nr = SWAPFILE_CLUSTER - 1;
            goto checks;
        }
        spin_unlock(&si->lock);
        // A run of 256 free slots keeps the writes together on a disk.
        scan_base = offset = si->lowest_bit;
        unsigned long last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
        for (; last_in_cluster <= si->highest_bit; offset++) {
            if (si->swap_map[offset]) {
                last_in_cluster = offset + SWAPFILE_CLUSTER;
            } else if (offset == last_in_cluster) {
                spin_lock(&si->lock);
                offset -= SWAPFILE_CLUSTER - 1;
                si->cluster_next = (unsigned)offset;
                si->cluster_nr = SWAPFILE_CLUSTER - 1;
                goto checks;
            }
            if (unlikely(--latency_ration < 0)) {
                cond_resched();
                latency_ration = LATENCY_LIMIT;
            }
        }
        offset = scan_base;
        spin_lock(&si->lock);
        si->cluster_nr = SWAPFILE_CLUSTER - 1;
    }

checks:
    if (si->cluster_info) {
        while (scan_swap_map_ssd_cluster_conflict(si, offset)) {
            cluster_set_null(&si->percpu_cluster[raw_smp_processor_id()].index);
            scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
        }
    }
    if (!(si->flags & SWP_WRITEOK))
        goto no_page;
    if (!si->highest_bit)
        goto no_page;
    if (offset > si->highest_bit)
        scan_base = offset = si->lowest_bit;

    if (vm_swap_full() && si->swap_map[offset] == SWAPCNT_HAS_CACHE) {
        spin_unlock(&si->lock);
        int freed = __try_to_reclaim_swap(si, offset);
        spin_lock(&si->lock);
        if (freed)
            goto checks;
        goto scan;
    }
    if (si->swap_map[offset])
        goto scan;

    if (offset == si->lowest_bit)
        si->lowest_bit++;
    if (offset == si->highest_bit)
        si->highest_bit--;
    si->inuse_pages++;
    if (si->inuse_pages == si->pages) {
        si->lowest_bit = si->max;
        si->highest_bit = 0;
        spin_lock(&swap_avail_lock);
        plist_del(&si->avail_list, &swap_avail_head);
        spin_unlock(&swap_avail_lock);
    }
    si->swap_map[offset] = usage;
    inc_cluster_info_page(si, si->cluster_info, offset);
    si->cluster_next = (unsigned)offset + 1;
    si->flags -= SWP_SCANNING;
    return offset;

scan:
    spin_unlock(&si->lock);
    while (++offset <= si->highest_bit) {
        if (!si->swap_map[offset] || (vm_swap_full() && si->swap_map[offset] == SWAPCNT_HAS_CACHE)) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (unlikely(--latency_ration < 0)) {
            cond_resched();
            latency_ration = LATENCY_LIMIT;
        }
    }
    offset = si->lowest_bit;
    while (offset < scan_base) {
        if (!si->swap_map[offset] || (vm_swap_full() && si->swap_map[offset] == SWAPCNT_HAS_CACHE)) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (unlikely(--latency_ration < 0)) {
            cond_resched();
            latency_ration = LATENCY_LIMIT;
        }
        offset++;
    }
    spin_lock(&si->lock);

no_page:
    si->flags -= SWP_SCANNING;
    return 0;
}

// ---- Count continuation

// The count's next digits live in pages chained to the map page holding
// the byte.  Carries (count SWAPCNT_MAX, or with COUNT_CONTINUED) or
// borrows (count COUNT_CONTINUED); the result: carried (false: no room,
// a page must be added) or, for a borrow, still continued.
bool swap_count_continued(struct swap_info_struct *si, unsigned long offset, unsigned char count)
{
    struct page *head = vmalloc_to_page(si->swap_map + offset);
    if (page_private(head) != SWP_CONTINUED) {
        BUG_ON(count & COUNT_CONTINUED);
        return false;
    }
    offset &= ~PAGE_MASK;
    struct page *page = list_entry(head->lru.next, struct page, lru);
    unsigned char *map = (unsigned char *)kmap_atomic(page) + offset;

    if (count == SWAPCNT_MAX) // first carry into this chain
        goto init_map;

    if (count == (SWAPCNT_MAX | COUNT_CONTINUED)) {
        while (*map == (SWAPCNT_CONT_MAX | COUNT_CONTINUED)) {
            kunmap_atomic(map);
            page = list_entry(page->lru.next, struct page, lru);
            BUG_ON(page == head);
            map = (unsigned char *)kmap_atomic(page) + offset;
        }
        if (*map == SWAPCNT_CONT_MAX) {
            kunmap_atomic(map);
            page = list_entry(page->lru.next, struct page, lru);
            if (page == head)
                return false; // the caller adds a page
            map = (unsigned char *)kmap_atomic(page) + offset;
        init_map:
            *map = 0; // continuation pages are not zeroed when added
        }
        *map += 1;
        kunmap_atomic(map);
        page = list_entry(page->lru.prev, struct page, lru);
        while (page != head) {
            map = (unsigned char *)kmap_atomic(page) + offset;
            *map = COUNT_CONTINUED;
            kunmap_atomic(map);
            page = list_entry(page->lru.prev, struct page, lru);
        }
        return true;
    }

    // Borrow.
    BUG_ON(count != COUNT_CONTINUED);
    while (*map == COUNT_CONTINUED) {
        kunmap_atomic(map);
        page = list_entry(page->lru.next, struct page, lru);
        BUG_ON(page == head);
        map = (unsigned char *)kmap_atomic(page) + offset;
    }
    BUG_ON(*map == 0);
    *map -= 1;
    if (*map == 0)
        count = 0;
    kunmap_atomic(map);
    page = list_entry(page->lru.prev, struct page, lru);
    while (page != head) {
        map = (unsigned char *)kmap_atomic(page) + offset;
        *map = SWAPCNT_CONT_MAX | count;
        count = COUNT_CONTINUED;
        kunmap_atomic(map);
        page = list_entry(page->lru.prev, struct page, lru);
    }
    return count == COUNT_CONTINUED;
}

// Frees the continuation pages of every map page (swapoff).
void free_swap_count_continuations(struct swap_info_struct *si)
{
    for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
        struct page *head = vmalloc_to_page(si->swap_map + offset);
        if (page_private(head) != SWP_CONTINUED)
            continue;
        struct page *page, *next;
        list_for_each_entry_safe(page, next, &head->lru, lru)
        {
            list_del(&page->lru);
            __free_page(page);
        }
        set_page_private(head, 0);
    }
}

// Drops usage (1, SWAPCNT_HAS_CACHE or SWAPCNT_SHMEM) from a slot (area
// lock held); the new byte.
unsigned char swap_entry_free(struct swap_info_struct *p, swp_entry_t entry, unsigned char usage)
{
    unsigned long offset = swp_offset(entry);
    unsigned char count = p->swap_map[offset];
    unsigned char has_cache = count & SWAPCNT_HAS_CACHE;
    count &= (unsigned char)~SWAPCNT_HAS_CACHE;

    if (usage == SWAPCNT_HAS_CACHE) {
        BUG_ON(!has_cache);
        has_cache = 0;
    } else if (count == SWAPCNT_SHMEM) {
        count = 0;
    } else if ((count & ~COUNT_CONTINUED) <= SWAPCNT_MAX) {
        if (count == COUNT_CONTINUED) {
            if (swap_count_continued(p, offset, count))
                count = SWAPCNT_MAX | COUNT_CONTINUED;
            else
                count = SWAPCNT_MAX;
        } else {
            count--;
        }
    }

    usage = count | has_cache;
    p->swap_map[offset] = usage;

    if (!usage) {
        mem_cgroup_uncharge_swap(entry);
        dec_cluster_info_page(p, p->cluster_info, offset);
        if (offset < p->lowest_bit)
            p->lowest_bit = (unsigned)offset;
        if (offset > p->highest_bit) {
            bool was_full = !p->highest_bit;
            p->highest_bit = (unsigned)offset;
            if (was_full && (p->flags & SWP_WRITEOK)) {
                spin_lock(&swap_avail_lock);
                WARN_ON(!plist_node_empty(&p->avail_list));
                if (plist_node_empty(&p->avail_list))
                    plist_add(&p->avail_list, &swap_avail_head);
                spin_unlock(&swap_avail_lock);
            }
        }
        swap_pages_add(1);
        p->inuse_pages--;
        __frontswap_invalidate_page((unsigned)p->type, offset);
        if (p->flags & SWP_BLKDEV) {
            struct gendisk *disk = p->bdev->bd_disk;
            if (disk->fops->swap_slot_free_notify)
                disk->fops->swap_slot_free_notify(p->bdev, offset);
        }
    }
    return usage;
}

// Takes usage on a slot: see the count byte's rules.
int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
    if (entry.val >= NON_SWAP_ENTRY_MIN)
        return -EINVAL;
    unsigned type = swp_type(entry);
    if (type >= nr_swapfiles) {
        pr_err("swap_dup: %s%08lx\n", Bad_file, entry.val);
        return -EINVAL;
    }
    struct swap_info_struct *p = swap_info[type];
    unsigned long offset = swp_offset(entry);
    int err = 0;

    spin_lock(&p->lock);
    if (unlikely(!slot_in_map(p, offset))) {
        spin_unlock(&p->lock);
        return -EINVAL;
    }
    unsigned char count = p->swap_map[offset];
    // Readahead may ask for any slot, a bad one included.
    if (unlikely(swap_count(count) == SWAPCNT_BAD)) {
        spin_unlock(&p->lock);
        return -ENOENT;
    }
    unsigned char has_cache = count & SWAPCNT_HAS_CACHE;
    count &= (unsigned char)~SWAPCNT_HAS_CACHE;

    if (usage == SWAPCNT_HAS_CACHE) {
        if (!has_cache && count)
            has_cache = SWAPCNT_HAS_CACHE;
        else if (has_cache)
            err = -EEXIST;
        else
            err = -ENOENT;
    } else if (count || has_cache) {
        if (usage == SWAPCNT_SHMEM)
            count = SWAPCNT_SHMEM;
        else if ((count & ~COUNT_CONTINUED) < SWAPCNT_MAX)
            count += usage;
        else if ((count & ~COUNT_CONTINUED) > SWAPCNT_MAX)
            err = -EINVAL;
        else if (swap_count_continued(p, offset, count))
            count = COUNT_CONTINUED;
        else
            err = -ENOMEM;
    } else {
        err = -ENOENT;
    }

    p->swap_map[offset] = count | has_cache;
    spin_unlock(&p->lock);
    return err;
}

} // namespace

extern "C" {

bool vm_swap_full(void) { return get_nr_swap_pages() * 2 < total_swap_pages; }

swp_entry_t get_swap_page(void)
{
    struct swap_info_struct *si, *next;

    if (get_nr_swap_pages() <= 0)
        return swp_entry_t{0};
    swap_pages_add(-1);

    spin_lock(&swap_avail_lock);
start_over:
    plist_for_each_entry_safe(si, next, &swap_avail_head, avail_list)
    {
        // Areas of one priority take turns.
        plist_requeue(&si->avail_list, &swap_avail_head);
        spin_unlock(&swap_avail_lock);
        spin_lock(&si->lock);
        if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
            spin_lock(&swap_avail_lock);
            if (!plist_node_empty(&si->avail_list)) {
                if (!si->highest_bit)
                    pr_warn("swap_info %d in list but !highest_bit\n", si->type);
                else
                    pr_warn("swap_info %d in list but !SWP_WRITEOK\n", si->type);
                plist_del(&si->avail_list, &swap_avail_head);
            }
            spin_unlock(&si->lock);
            goto nextsi;
        }
        {
            unsigned long offset = scan_swap_map(si, SWAPCNT_HAS_CACHE);
            spin_unlock(&si->lock);
            if (offset)
                return swp_entry((unsigned long)si->type, offset);
        }
        pr_debug("scan_swap_map of si %d failed to find offset\n", si->type);
        spin_lock(&swap_avail_lock);
    nextsi:
        // The next one left the list meanwhile: begin again.
        if (&next->avail_list.node_list != &swap_avail_head.node_list && plist_node_empty(&next->avail_list))
            goto start_over;
    }
    spin_unlock(&swap_avail_lock);
    swap_pages_add(1);
    return swp_entry_t{0};
}

swp_entry_t get_swap_page_of_type(int type)
{
    struct swap_info_struct *si = swap_info[type];
    spin_lock(&si->lock);
    if (si->flags & SWP_WRITEOK) {
        swap_pages_add(-1);
        unsigned long offset = scan_swap_map(si, 1);
        if (offset) {
            spin_unlock(&si->lock);
            return swp_entry((unsigned long)type, offset);
        }
        swap_pages_add(1);
    }
    spin_unlock(&si->lock);
    return swp_entry_t{0};
}

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
    // Allocated before the area lock is taken.
    struct page *page = alloc_page(gfp_mask | GFP_ZONE_HIGHMEM);
    struct swap_info_struct *si = swap_info_get(entry);
    if (!si) {
        // Freed meanwhile: nothing to extend.
        if (page)
            __free_page(page);
        return 0;
    }
    unsigned long offset = swp_offset(entry);
    unsigned char count = swap_count(si->swap_map[offset]);
    int ret = 0;

    if ((count & ~COUNT_CONTINUED) != SWAPCNT_MAX)
        goto out; // someone else made room
    if (!page) {
        spin_unlock(&si->lock);
        return -ENOMEM;
    }
    {
        struct page *head = vmalloc_to_page(si->swap_map + offset);
        offset &= ~PAGE_MASK;
        if (!page_private(head)) {
            BUG_ON(count & COUNT_CONTINUED);
            INIT_LIST_HEAD(&head->lru);
            set_page_private(head, SWP_CONTINUED);
            si->flags |= SWP_CONTINUED;
        }
        struct page *list_page;
        list_for_each_entry(list_page, &head->lru, lru)
        {
            // A digit below with no continuation, or one with room: the
            // chain is long enough.
            if (!(count & COUNT_CONTINUED))
                goto out;
            unsigned char *map = (unsigned char *)kmap_atomic(list_page) + offset;
            count = *map;
            kunmap_atomic(map);
            if ((count & ~COUNT_CONTINUED) != SWAPCNT_CONT_MAX)
                goto out;
        }
        list_add_tail(&page->lru, &head->lru);
        page = nullptr;
    }
out:
    spin_unlock(&si->lock);
    if (page)
        __free_page(page);
    return ret;
}

int swap_duplicate(swp_entry_t entry)
{
    int err = 0;
    while (!err && __swap_duplicate(entry, 1) == -ENOMEM)
        err = add_swap_count_continuation(entry, GFP_ATOMIC_CTX);
    return err;
}

int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, SWAPCNT_HAS_CACHE); }

void swap_shmem_alloc(swp_entry_t entry) { __swap_duplicate(entry, SWAPCNT_SHMEM); }

void swap_free(swp_entry_t entry)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        swap_entry_free(p, entry, 1);
        spin_unlock(&p->lock);
    }
}

void swapcache_free(swp_entry_t entry, struct page *page)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        unsigned char count = swap_entry_free(p, entry, SWAPCNT_HAS_CACHE);
        // Still referenced: a swap-out, whose slot records the page's group.
        if (page)
            mem_cgroup_uncharge_swapcache(page, entry, count != 0);
        spin_unlock(&p->lock);
    }
}

// The full count of a slot (without the cache flag).
int __swap_count(swp_entry_t entry)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (!p)
        return 0;
    unsigned long offset = swp_offset(entry);
    int count = swap_count(p->swap_map[offset]);
    if (count == SWAPCNT_SHMEM) {
        count = 1; // one tmpfs file
    } else if (count & COUNT_CONTINUED) {
        struct page *head = vmalloc_to_page(p->swap_map + offset);
        struct page *page = head;
        unsigned long in_page = offset & ~PAGE_MASK;
        int n = SWAPCNT_MAX + 1;
        count &= ~COUNT_CONTINUED;
        unsigned char digit;
        do {
            page = list_entry(page->lru.next, struct page, lru);
            unsigned char *map = (unsigned char *)kmap_atomic(page) + in_page;
            digit = *map;
            kunmap_atomic(map);
            count += (digit & ~COUNT_CONTINUED) * n;
            n *= SWAPCNT_CONT_MAX + 1;
        } while (digit & COUNT_CONTINUED);
    }
    spin_unlock(&p->lock);
    return count;
}

int swap_count_digit(swp_entry_t entry, int i)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (!p)
        return -1;
    unsigned long offset = swp_offset(entry);
    struct page *head = vmalloc_to_page(p->swap_map + offset);
    int ret = -1;
    if (page_private(head) == SWP_CONTINUED) {
        struct page *page = head;
        for (int k = 0; k <= i; k++) {
            page = list_entry(page->lru.next, struct page, lru);
            if (page == head)
                break;
        }
        if (page != head) {
            unsigned char *map = (unsigned char *)kmap_atomic(page) + (offset & ~PAGE_MASK);
            ret = *map;
            kunmap_atomic(map);
        }
    }
    spin_unlock(&p->lock);
    return ret;
}

int page_swapcount(struct page *page)
{
    swp_entry_t entry{page_private(page)};
    return __swap_count(entry);
}

int reuse_swap_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if ((unsigned long)page->mapping & PAGE_MAPPING_KSM)
        return 0;
    int count = page_mapcount(page);
    if (count <= 1 && PageSwapCache(page)) {
        count += page_swapcount(page);
        if (count == 1 && !PageWriteback(page)) {
            delete_from_swap_cache(page);
            SetPageDirty(page);
        }
    }
    return count <= 1;
}

int try_to_free_swap(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (!PageSwapCache(page))
        return 0;
    if (PageWriteback(page))
        return 0;
    if (page_swapcount(page))
        return 0;
    // The image of a hibernating system may still need the slot.
    if (pm_suspended_storage())
        return 0;
    delete_from_swap_cache(page);
    SetPageDirty(page);
    return 1;
}

int free_swap_and_cache(swp_entry_t entry)
{
    struct page *page = nullptr;
    if (non_swap_entry(entry))
        return 1;
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        if (swap_entry_free(p, entry, 1) == SWAPCNT_HAS_CACHE) {
            page = find_get_page(swap_address_space(entry), entry.val);
            if (page && !trylock_page(page)) {
                put_page(page);
                page = nullptr;
            }
        }
        spin_unlock(&p->lock);
    }
    if (page) {
        // Only the cache holds the slot: drop the page's copy unless a
        // mapping still wants it and there is room to keep both.
        if (PageSwapCache(page) && page_private(page) == entry.val && !PageWriteback(page) &&
            (!page_mapped(page) || vm_swap_full())) {
            delete_from_swap_cache(page);
            SetPageDirty(page);
        }
        unlock_page(page);
        put_page(page);
    }
    return p != nullptr;
}

// ---- Extents

struct swap_info_struct *page_swap_info(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    return swap_info[swp_type(swp_entry_t{page_private(page)})];
}

struct address_space *__page_file_mapping(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    return page_swap_info(page)->swap_file->f_mapping;
}

pgoff_t __page_file_index(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    return swp_offset(swp_entry_t{page_private(page)});
}

u64 map_swap_entry(swp_entry_t entry, struct block_device **bdev)
{
    struct swap_info_struct *sis = swap_info[swp_type(entry)];
    unsigned long offset = swp_offset(entry);
    if (bdev)
        *bdev = sis->bdev;
    struct swap_extent *start_se = sis->curr_swap_extent;
    struct swap_extent *se = start_se;
    for (;;) {
        if (se->start_page <= offset && offset < se->start_page + se->nr_pages) {
            sis->curr_swap_extent = se;
            return se->start_block + (offset - se->start_page);
        }
        se = list_entry(se->list.next, struct swap_extent, list);
        BUG_ON(se == start_se); // the extents cover every offset
    }
}

u64 map_swap_page(struct page *page, struct block_device **bdev)
{
    return map_swap_entry(swp_entry_t{page_private(page)}, bdev);
}

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages, u64 start_block)
{
    if (start_page == 0) {
        struct swap_extent *se = &sis->first_swap_extent;
        sis->curr_swap_extent = se;
        se->start_page = 0;
        se->nr_pages = nr_pages;
        se->start_block = start_block;
        return 1;
    }
    struct list_head *lh = sis->first_swap_extent.list.prev; // the highest
    struct swap_extent *se = list_entry(lh, struct swap_extent, list);
    BUG_ON(se->start_page + se->nr_pages != start_page);
    if (se->start_block + se->nr_pages == start_block) {
        se->nr_pages += nr_pages;
        return 0;
    }
    struct swap_extent *new_se = (struct swap_extent *)kmalloc(sizeof(*new_se), GFP_KERNEL_CTX);
    if (!new_se)
        return -ENOMEM;
    new_se->start_page = start_page;
    new_se->nr_pages = nr_pages;
    new_se->start_block = start_block;
    list_add_tail(&new_se->list, &sis->first_swap_extent.list);
    return 1;
}

int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span)
{
    struct address_space *mapping = swap_file->f_mapping;
    struct inode *inode = mapping->host;
    unsigned blkbits = inode->i_blkbits;
    unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    u64 lowest_block = ~0ULL, highest_block = 0;
    unsigned long page_no = 0;
    int nr_extents = 0;

    sector_t probe_block = 0;
    sector_t last_block = (sector_t)(i_size_read(inode) >> blkbits);
    while ((probe_block + blocks_per_page) <= last_block && page_no < sis->max) {
        if (page_no % 256 == 255)
            cond_resched();
        sector_t first_block = bmap(inode, probe_block);
        if (first_block == 0)
            goto bad_bmap;
        // A page must start on a page boundary of the device and use
        // consecutive blocks; otherwise skip a block and look again.
        if (first_block & (blocks_per_page - 1)) {
            probe_block++;
            continue;
        }
        {
            bool reprobe = false;
            for (unsigned block_in_page = 1; block_in_page < blocks_per_page; block_in_page++) {
                sector_t block = bmap(inode, probe_block + block_in_page);
                if (block == 0)
                    goto bad_bmap;
                if (block != first_block + block_in_page) {
                    reprobe = true;
                    break;
                }
            }
            if (reprobe) {
                probe_block++;
                continue;
            }
        }
        first_block >>= (PAGE_SHIFT - blkbits);
        if (page_no) {
            if (first_block < lowest_block)
                lowest_block = first_block;
            if (first_block > highest_block)
                highest_block = first_block;
        }
        {
            int ret = add_swap_extent(sis, page_no, 1, first_block);
            if (ret < 0)
                return ret;
            nr_extents += ret;
        }
        page_no++;
        probe_block += blocks_per_page;
    }
    {
        int ret = nr_extents;
        *span = (sector_t)(1 + highest_block - lowest_block);
        if (page_no == 0)
            page_no = 1; // the empty-area check reports it
        sis->max = (unsigned)page_no;
        sis->pages = (unsigned)page_no - 1;
        sis->highest_bit = (unsigned)page_no - 1;
        return ret;
    }
bad_bmap:
    pr_err("swapon: swapfile has holes\n");
    return -EINVAL;
}

int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p)
{
    spin_lock(&swap_lock);
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        struct swap_info_struct *sis = swap_info[type];
        if (!(sis->flags & SWP_WRITEOK))
            continue;
        if (!device) {
            if (bdev_p)
                *bdev_p = bdgrab(sis->bdev);
            spin_unlock(&swap_lock);
            return (int)type;
        }
        if (sis->bdev && device == sis->bdev->bd_dev) {
            if (sis->first_swap_extent.start_block == offset) {
                if (bdev_p)
                    *bdev_p = bdgrab(sis->bdev);
                spin_unlock(&swap_lock);
                return (int)type;
            }
        }
    }
    spin_unlock(&swap_lock);
    return -ENODEV;
}

sector_t swapdev_block(int type, unsigned long offset)
{
    if ((unsigned)type >= nr_swapfiles)
        return 0;
    if (!(swap_info[type]->flags & SWP_WRITEOK))
        return 0;
    struct block_device *bdev;
    return (sector_t)map_swap_entry(swp_entry((unsigned long)type, offset), &bdev);
}

unsigned int count_swap_pages(int type, int free)
{
    unsigned int n = 0;
    spin_lock(&swap_lock);
    if ((unsigned)type < nr_swapfiles) {
        struct swap_info_struct *sis = swap_info[type];
        spin_lock(&sis->lock);
        if (sis->flags & SWP_WRITEOK) {
            n = sis->pages;
            if (free)
                n -= sis->inuse_pages;
        }
        spin_unlock(&sis->lock);
    }
    spin_unlock(&swap_lock);
    return n;
}

void si_swapinfo(struct sysinfo *val)
{
    unsigned long nr_to_be_unused = 0;
    spin_lock(&swap_lock);
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        struct swap_info_struct *si = swap_info[type];
        if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
            nr_to_be_unused += si->inuse_pages;
    }
    long free = get_nr_swap_pages();
    val->freeswap = (unsigned long)(free > 0 ? free : 0) + nr_to_be_unused;
    val->totalswap = (unsigned long)total_swap_pages + nr_to_be_unused;
    spin_unlock(&swap_lock);
}

} // extern "C"

namespace {

void destroy_swap_extents(struct swap_info_struct *sis)
{
    while (!list_empty(&sis->first_swap_extent.list)) {
        struct swap_extent *se = list_entry(sis->first_swap_extent.list.next, struct swap_extent, list);
        list_del(&se->list);
        kfree(se);
    }
    if (sis->flags & SWP_FILE) {
        struct file *swap_file = sis->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        sis->flags &= ~SWP_FILE;
        if (mapping->a_ops->swap_deactivate)
            mapping->a_ops->swap_deactivate(swap_file);
    }
}

int setup_swap_extents(struct swap_info_struct *sis, sector_t *span)
{
    struct file *swap_file = sis->swap_file;
    struct address_space *mapping = swap_file->f_mapping;
    struct inode *inode = mapping->host;

    if (S_ISBLK(inode->i_mode)) {
        int ret = add_swap_extent(sis, 0, sis->max, 0);
        *span = sis->pages;
        return ret;
    }
    // Swap I/O goes to the file's blocks behind its page cache: what the
    // cache still owes the disk (a file written and switched on at once,
    // with no fsync) would be written back later over slots that hold
    // swapped pages.  It goes now, before any slot is used, and before the
    // blocks are looked up.
    int err = filemap_write_and_wait(mapping);
    if (err)
        return err;
    if (mapping->a_ops->swap_activate) {
        int ret = mapping->a_ops->swap_activate(sis, swap_file, span);
        if (!ret) {
            sis->flags |= SWP_FILE;
            ret = add_swap_extent(sis, 0, sis->max, 0);
            *span = sis->pages;
        }
        return ret;
    }
    if (!mapping->a_ops->bmap) {
        // No way to find the file's blocks: as if it had holes.
        pr_err("swapon: swapfile has holes\n");
        return -EINVAL;
    }
    return generic_swapfile_activate(sis, swap_file, span);
}

void discard_swap_cluster(struct swap_info_struct *si, unsigned long start_page, unsigned long nr_pages)
{
    struct swap_extent *se = si->curr_swap_extent;
    bool found_extent = false;
    while (nr_pages) {
        if (se->start_page <= start_page && start_page < se->start_page + se->nr_pages) {
            unsigned long offset = start_page - se->start_page;
            sector_t start_block = (sector_t)(se->start_block + offset);
            sector_t nr_blocks = (sector_t)(se->nr_pages - offset);
            if (nr_blocks > nr_pages)
                nr_blocks = nr_pages;
            start_page += nr_blocks;
            nr_pages -= nr_blocks;
            if (!found_extent)
                si->curr_swap_extent = se;
            found_extent = true;
            if (blkdev_issue_discard(si->bdev, start_block << (PAGE_SHIFT - 9), nr_blocks << (PAGE_SHIFT - 9),
                                     GFP_NOIO_CTX, 0))
                break;
        }
        se = list_entry(se->list.next, struct swap_extent, list);
        if (!found_extent && se == si->curr_swap_extent)
            break; // in no extent
    }
}

// The whole area but its header page (swapon with discard).
int discard_swap(struct swap_info_struct *si)
{
    struct swap_extent *se = &si->first_swap_extent;
    sector_t start_block = (sector_t)((se->start_block + 1) << (PAGE_SHIFT - 9));
    sector_t nr_blocks = (sector_t)((sector_t)(se->nr_pages - 1) << (PAGE_SHIFT - 9));
    int err = 0;
    if (nr_blocks) {
        err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL_CTX, 0);
        if (err)
            return err;
        cond_resched();
    }
    list_for_each_entry(se, &si->first_swap_extent.list, list)
    {
        start_block = (sector_t)(se->start_block << (PAGE_SHIFT - 9));
        nr_blocks = (sector_t)((sector_t)se->nr_pages << (PAGE_SHIFT - 9));
        err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL_CTX, 0);
        if (err)
            break;
        cond_resched();
    }
    return err;
}

// ---- swapon

struct swap_info_struct *alloc_swap_info(void)
{
    struct swap_info_struct *p = (struct swap_info_struct *)kzalloc(sizeof(*p), GFP_KERNEL_CTX);
    if (!p)
        return (struct swap_info_struct *)ERR_PTR(-ENOMEM);
    spin_lock(&swap_lock);
    unsigned type;
    for (type = 0; type < nr_swapfiles; type++)
        if (!(swap_info[type]->flags & SWP_USED))
            break;
    if (type >= SWAP_NR_TYPES) {
        spin_unlock(&swap_lock);
        kfree(p);
        return (struct swap_info_struct *)ERR_PTR(-EPERM);
    }
    if (type >= nr_swapfiles) {
        p->type = (signed char)type;
        swap_info[type] = p;
        // Published before the count that lets others see it.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        nr_swapfiles++;
    } else {
        kfree(p);
        p = swap_info[type];
        // Records are never freed: a reused one keeps its type.
    }
    INIT_LIST_HEAD(&p->first_swap_extent.list);
    plist_node_init(&p->list, 0);
    plist_node_init(&p->avail_list, 0);
    p->flags = SWP_USED;
    spin_unlock(&swap_lock);
    spin_lock_init(&p->lock);
    INIT_WORK(&p->discard_work, swap_discard_work);
    return p;
}

int claim_swapfile(struct swap_info_struct *p, struct inode *inode)
{
    if (S_ISBLK(inode->i_mode)) {
        p->bdev = bdgrab(I_BDEV(inode));
        int error = blkdev_get(p->bdev, FM_READ | FM_WRITE | FM_EXCL, (void *)sys_swapon);
        if (error < 0) {
            p->bdev = nullptr;
            return -EINVAL;
        }
        p->old_block_size = p->bdev->bd_block_size;
        error = set_blocksize(p->bdev, PAGE_SIZE);
        if (error < 0)
            return error;
        p->flags |= SWP_BLKDEV;
        return 0;
    }
    if (S_ISREG(inode->i_mode)) {
        p->bdev = inode->i_sb->s_bdev;
        mutex_lock(&inode->i_mutex);
        if (IS_SWAPFILE(inode))
            return -EBUSY;
        return 0;
    }
    return -EINVAL;
}

inline u32 swab32v(u32 x) { return __builtin_bswap32(x); }

unsigned long read_swap_header(struct swap_info_struct *p, union swap_header *swap_header, struct inode *inode)
{
    if (memcmp("SWAPSPACE2", swap_header->magic.magic, 10)) {
        pr_err("Unable to find swap-space signature\n");
        return 0;
    }
    // Written on a machine of the other byte order.
    if (swap_header->info.version == 0x01000000) {
        swap_header->info.version = swab32v(swap_header->info.version);
        swap_header->info.last_page = swab32v(swap_header->info.last_page);
        swap_header->info.nr_badpages = swab32v(swap_header->info.nr_badpages);
        if (swap_header->info.nr_badpages <= SWAP_MAX_BADPAGES)
            for (u32 i = 0; i < swap_header->info.nr_badpages; i++)
                swap_header->info.badpages[i] = swab32v(swap_header->info.badpages[i]);
    }
    if (swap_header->info.version != 1) {
        pr_warn("Unable to handle swap header version %d\n", (int)swap_header->info.version);
        return 0;
    }
    p->lowest_bit = 1;
    p->cluster_next = 1;
    p->cluster_nr = 0;

    unsigned long maxpages = 1UL << SWP_TYPE_SHIFT; // 2^25
    unsigned long last_page = swap_header->info.last_page;
    if (last_page > maxpages)
        pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << (PAGE_SHIFT - 10),
                last_page << (PAGE_SHIFT - 10));
    if (maxpages > last_page)
        maxpages = last_page + 1;
    p->highest_bit = (unsigned)maxpages - 1;
    if (!maxpages)
        return 0;
    unsigned long swapfilepages = (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
    if (swapfilepages && maxpages > swapfilepages) {
        pr_warn("Swap area shorter than signature indicates\n");
        return 0;
    }
    if (swap_header->info.nr_badpages && S_ISREG(inode->i_mode))
        return 0;
    if (swap_header->info.nr_badpages > SWAP_MAX_BADPAGES)
        return 0;
    return maxpages;
}

int setup_swap_map_and_extents(struct swap_info_struct *p, union swap_header *swap_header, unsigned char *swap_map,
                               struct swap_cluster_info *cluster_info,
                               unsigned long maxpages, sector_t *span)
{
    unsigned long nr_good_pages = maxpages - 1;
    unsigned long nr_clusters = (maxpages + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;

    cluster_set_null(&p->free_cluster_head);
    cluster_set_null(&p->free_cluster_tail);
    cluster_set_null(&p->discard_cluster_head);
    cluster_set_null(&p->discard_cluster_tail);

    for (u32 i = 0; i < swap_header->info.nr_badpages; i++) {
        unsigned long page_nr = swap_header->info.badpages[i];
        if (page_nr == 0 || page_nr > swap_header->info.last_page)
            return -EINVAL;
        if (page_nr < maxpages) {
            swap_map[page_nr] = SWAPCNT_BAD;
            nr_good_pages--;
            inc_cluster_info_page(p, cluster_info, page_nr);
        }
    }
    // The tail of the last cluster never becomes free.
    for (unsigned long i = maxpages; i < ((maxpages + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER) * SWAPFILE_CLUSTER; i++)
        inc_cluster_info_page(p, cluster_info, i);

    int nr_extents = 0;
    if (nr_good_pages) {
        swap_map[0] = SWAPCNT_BAD; // the header
        inc_cluster_info_page(p, cluster_info, 0);
        p->max = (unsigned)maxpages;
        p->pages = (unsigned)nr_good_pages;
        nr_extents = setup_swap_extents(p, span);
        if (nr_extents < 0)
            return nr_extents;
        nr_good_pages = p->pages;
    }
    if (!nr_good_pages) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    if (!cluster_info)
        return nr_extents;

    // Free clusters, starting where allocation starts.
    unsigned long idx = p->cluster_next / SWAPFILE_CLUSTER;
    for (unsigned long i = 0; i < nr_clusters; i++) {
        if (!cluster_info[idx].data) {
            cluster_info[idx].flags = SWAPCL_FREE;
            cluster_info[idx].data = 0;
            cluster_list_add_tail(cluster_info, &p->free_cluster_head, &p->free_cluster_tail, (unsigned)idx);
        }
        if (++idx == nr_clusters)
            idx = 0;
    }
    return nr_extents;
}

void _enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
                       struct swap_cluster_info *cluster_info)
{
    if (prio >= 0)
        p->prio = (short)prio;
    else
        p->prio = (short)--least_priority;
    // Lists sort ascending: the key is the negated priority.
    p->list.prio = -p->prio;
    p->avail_list.prio = -p->prio;
    p->swap_map = swap_map;
    p->cluster_info = cluster_info;
    p->flags |= SWP_WRITEOK;
    swap_pages_add(p->pages);
    total_swap_pages += p->pages;
    plist_add(&p->list, &swap_active_head);
    spin_lock(&swap_avail_lock);
    plist_add(&p->avail_list, &swap_avail_head);
    spin_unlock(&swap_avail_lock);
}

void enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
                      struct swap_cluster_info *cluster_info)
{
    mutex_lock(&swapon_mutex);
    // The backend may allocate: before the spinlocks.
    __frontswap_init((unsigned)p->type, p->frontswap_map);
    spin_lock(&swap_lock);
    spin_lock(&p->lock);
    _enable_swap_info(p, prio, swap_map, cluster_info);
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
}

void reinsert_swap_info(struct swap_info_struct *p)
{
    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    spin_lock(&p->lock);
    _enable_swap_info(p, p->prio, p->swap_map, p->cluster_info);
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
}

} // namespace

extern "C" long swapon_file(struct file *swap_file, const char *name, int swap_flags)
{
    struct swap_info_struct *p;
    struct inode *inode = nullptr;
    struct address_space *mapping;
    struct page *page = nullptr;
    union swap_header *swap_header = nullptr;
    unsigned char *swap_map = nullptr;
    struct swap_cluster_info *cluster_info = nullptr;
    unsigned long *frontswap_map = nullptr;
    unsigned long maxpages;
    sector_t span = 0;
    int nr_extents = 0;
    int prio;
    int error;

    if (swap_flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;

    p = alloc_swap_info();
    if (IS_ERR(p))
        return PTR_ERR(p);

    get_file(swap_file);
    p->swap_file = swap_file;
    mapping = swap_file->f_mapping;

    for (unsigned i = 0; i < nr_swapfiles; i++) {
        struct swap_info_struct *q = swap_info[i];
        if (q == p || !q->swap_file)
            continue;
        if (mapping == q->swap_file->f_mapping) {
            error = -EBUSY;
            goto bad_swap;
        }
    }

    inode = mapping->host;
    error = claim_swapfile(p, inode);
    if (unlikely(error))
        goto bad_swap;

    if (!mapping->a_ops->readpage) {
        error = -EINVAL;
        goto bad_swap;
    }
    page = read_mapping_page(mapping, 0, swap_file);
    if (IS_ERR(page)) {
        error = PTR_ERR(page);
        page = nullptr;
        goto bad_swap;
    }
    swap_header = (union swap_header *)kmap(page);

    maxpages = read_swap_header(p, swap_header, inode);
    if (unlikely(!maxpages)) {
        error = -EINVAL;
        goto bad_swap;
    }

    swap_map = (unsigned char *)vzalloc(maxpages);
    if (!swap_map) {
        error = -ENOMEM;
        goto bad_swap;
    }
    // The slots' owner records of swap accounting.
    error = swap_cgroup_swapon((int)p->type, maxpages);
    if (error)
        goto bad_swap;
    if (p->bdev && queue_flag_test(bdev_get_queue(p->bdev), QF_NONROT)) {
        p->flags |= SWP_SOLIDSTATE;
        // A random start spreads the wear.
        p->cluster_next = 1 + (prandom_u32() % p->highest_bit);
        unsigned long nr_cluster = (maxpages + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;
        cluster_info = (struct swap_cluster_info *)vzalloc(nr_cluster * sizeof(*cluster_info));
        if (!cluster_info) {
            error = -ENOMEM;
            goto bad_swap;
        }
        p->percpu_cluster = (struct percpu_cluster *)kzalloc(sizeof(struct percpu_cluster) * NR_CPUS, GFP_KERNEL_CTX);
        if (!p->percpu_cluster) {
            error = -ENOMEM;
            goto bad_swap;
        }
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
            cluster_set_null(&p->percpu_cluster[cpu].index);
    }

    nr_extents = setup_swap_map_and_extents(p, swap_header, swap_map, cluster_info, maxpages, &span);
    if (unlikely(nr_extents < 0)) {
        error = nr_extents;
        goto bad_swap;
    }
    // The compressed cache's bitmap; swap works without it.
    frontswap_map = (unsigned long *)vzalloc(BITS_TO_LONGS(maxpages) * sizeof(long));

    if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && blk_queue_discard(bdev_get_queue(p->bdev))) {
        p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
        if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
            p->flags &= ~SWP_PAGE_DISCARD;
        else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
            p->flags &= ~SWP_AREA_DISCARD;
        if (p->flags & SWP_AREA_DISCARD) {
            int err = discard_swap(p);
            if (unlikely(err))
                pr_err("swapon: discard_swap(%p): %d\n", (void *)p, err);
        }
    }

    p->frontswap_map = frontswap_map;
    prio = -1;
    if (swap_flags & SWAP_FLAG_PREFER)
        prio = swap_flags & SWAP_FLAG_PRIO_MASK;
    p->name = kstrdup(name ? name : "", GFP_KERNEL_CTX);
    enable_swap_info(p, prio, swap_map, cluster_info);

    pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
            p->pages << (PAGE_SHIFT - 10), name, p->prio, nr_extents,
            (unsigned long long)span << (PAGE_SHIFT - 10), (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
            (p->flags & SWP_DISCARDABLE) ? "D" : "", (p->flags & SWP_AREA_DISCARD) ? "s" : "",
            (p->flags & SWP_PAGE_DISCARD) ? "c" : "", frontswap_map ? "FS" : "");

    atomic_add_return(1, &proc_poll_event);
    wake_up_all(&proc_poll_wait);
    if (S_ISREG(inode->i_mode))
        inode->i_flags |= IFL_SWAPFILE;
    error = 0;
    goto out;

bad_swap:
    kfree(p->percpu_cluster);
    p->percpu_cluster = nullptr;
    if (inode && S_ISBLK(inode->i_mode) && p->bdev) {
        set_blocksize(p->bdev, (int)p->old_block_size);
        blkdev_put(p->bdev, FM_READ | FM_WRITE | FM_EXCL);
    }
    destroy_swap_extents(p);
    spin_lock(&swap_lock);
    p->swap_file = nullptr;
    p->flags = 0;
    spin_unlock(&swap_lock);
    vfree(swap_map);
    vfree(cluster_info);
    vfree(frontswap_map);
    swap_cgroup_swapoff((int)p->type);
    if (inode && S_ISREG(inode->i_mode)) {
        mutex_unlock(&inode->i_mutex);
        inode = nullptr;
    }
    fput(swap_file);
out:
    if (page && !IS_ERR(page)) {
        kunmap(page);
        put_page(page);
    }
    if (inode && S_ISREG(inode->i_mode))
        mutex_unlock(&inode->i_mutex);
    return error;
}

namespace {

// Opens the user's path read-write and runs op on the file with the
// kernel's copy of the name; the file is closed and the name freed after.
long with_swap_path(const char *specialfile, long (*op)(struct file *, const char *, int), int arg)
{
    struct filename *name = getname(specialfile);
    if (IS_ERR(name))
        return PTR_ERR(name);
    struct file *file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
    long error;
    if (IS_ERR(file)) {
        error = PTR_ERR(file);
    } else {
        error = op(file, name->name, arg);
        filp_close(file, nullptr);
    }
    putname(name);
    return error;
}

} // namespace

extern "C" long sys_swapon(const char *specialfile, int swap_flags)
{
    if (swap_flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return with_swap_path(specialfile, swapon_file, swap_flags);
}

// ---- swapoff and bringing pages back

namespace {

// A present page for one swap entry of an address space (the table lock
// is taken here); 1 when installed, 0 when the entry changed, < 0 error.
int unuse_pte(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, swp_entry_t entry, struct page *page)
{
    struct mem_cgroup *memcg;
    spinlock_t *ptl;
    pte_t *pte;
    int ret = 1;

    // A page another area brought in (or a merged page while everything
    // is unmerged) comes back as this area's own copy.
    struct page *swapcache = page;
    page = ksm_might_need_to_copy(page, vma, addr);
    if (unlikely(!page))
        return -ENOMEM;

    if (mem_cgroup_try_charge_swapin(vma->vm_mm, page, GFP_KERNEL_CTX, &memcg)) {
        ret = -ENOMEM;
        goto out_nolock;
    }

    pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    if (unlikely(!pte_same(*pte, swp_entry_to_pte(entry)))) {
        mem_cgroup_cancel_charge_swapin(memcg);
        ret = 0;
        goto out;
    }
    dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
    inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
    get_page(page);
    set_pte_at(vma->vm_mm, addr, pte, pte_mkold(mk_pte(page, vma->vm_page_prot)));
    if (page == swapcache)
        page_add_anon_rmap(page, vma, addr);
    else
        page_add_new_anon_rmap(page, vma, addr);
    mem_cgroup_commit_charge_swapin(page, memcg);
    swap_free(entry);
    // Its only user came back in: keep it from being picked again soon.
    activate_page(page);
out:
    pte_unmap_unlock(pte, ptl);
out_nolock:
    if (page != swapcache) {
        unlock_page(page);
        put_page(page);
    }
    return ret;
}

int unuse_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
                    swp_entry_t entry, struct page *page)
{
    pte_t swp_pte = swp_entry_to_pte(entry);
    pte_t *pte = pte_offset_map(pmd, addr);
    int ret = 0;
    do {
        // A read without the lock only finds candidates; unuse_pte checks.
        if (unlikely(pte_same(*pte, swp_pte))) {
            pte_unmap(pte);
            ret = unuse_pte(vma, pmd, addr, entry, page);
            if (ret)
                return ret;
            pte = pte_offset_map(pmd, addr);
        }
    } while (pte++, addr += PAGE_SIZE, addr != end);
    pte_unmap(pte - 1);
    return ret;
}

int unuse_vma(struct vm_area_struct *vma, swp_entry_t entry, struct page *page)
{
    unsigned long addr, end, next;
    // A merged page has no one address: every area is searched whole.
    if (PageAnon(page) && !PageKsm(page) && page->mapping) {
        addr = page_address_in_vma(page, vma);
        if (addr == (unsigned long)-EFAULT)
            return 0;
        end = addr + PAGE_SIZE;
    } else {
        addr = vma->vm_start;
        end = vma->vm_end;
    }
    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    do {
        next = pgd_addr_end(addr, end);
        if (pgd_none(*pgd))
            continue;
        if (pgd_bad(*pgd)) {
            pud_clear_bad(pgd);
            continue;
        }
        // The upper level is folded into the top one.
        pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
        unsigned long b = addr, pmd_next;
        do {
            pmd_next = pmd_addr_end(b, next);
            if (pmd_none(*pmd))
                continue;
            if (pmd_bad(*pmd)) {
                pmd_clear_bad(pmd);
                continue;
            }
            int ret = unuse_pte_range(vma, pmd, b, pmd_next, entry, page);
            if (ret)
                return ret;
        } while (pmd++, b = pmd_next, b != next);
    } while (pgd++, addr = next, addr != end);
    return 0;
}

int unuse_mm(struct mm_struct *mm, swp_entry_t entry, struct page *page)
{
    int ret = 0;
    if (!down_read_trylock(&mm->mmap_sem)) {
        // Let whoever holds it make progress with this page meanwhile.
        activate_page(page);
        unlock_page(page);
        down_read(&mm->mmap_sem);
        lock_page(page);
    }
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->anon_vma && (ret = unuse_vma(vma, entry, page)))
            break;
    }
    up_read(&mm->mmap_sem);
    return (ret < 0) ? ret : 0;
}

// The next slot in use after prev, wrapping once; 0 when none is left.
unsigned int find_next_to_unuse(struct swap_info_struct *si, unsigned int prev, bool frontswap)
{
    unsigned int max = si->max;
    unsigned int i = prev;
    for (;;) {
        if (++i >= max) {
            if (!prev) {
                i = 0;
                break;
            }
            // Wrap once: slots freed and retaken behind us.
            max = prev + 1;
            prev = 0;
            i = 1;
        }
        unsigned char count = READ_ONCE(si->swap_map[i]);
        if (count && swap_count(count) != SWAPCNT_BAD) {
            if (!frontswap || (si->frontswap_map && ((si->frontswap_map[i / (8 * sizeof(long))] >> (i % (8 * sizeof(long)))) & 1)))
                break;
        }
        if ((i % LATENCY_LIMIT) == 0)
            cond_resched();
    }
    return i;
}

} // namespace

extern "C" int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse)
{
    struct swap_info_struct *si = swap_info[type];
    struct mm_struct *start_mm;
    volatile unsigned char *swap_map;
    unsigned char swcount;
    struct page *page;
    swp_entry_t entry;
    unsigned int i = 0;
    int retval = 0;

    start_mm = &init_mm;
    atomic_inc(&init_mm.mm_users);

    while ((i = find_next_to_unuse(si, i, frontswap)) != 0) {
        if (signal_pending(current)) {
            retval = -EINTR;
            break;
        }
        swap_map = &si->swap_map[i];
        entry = swp_entry(type, i);
        page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE_CTX, nullptr, 0);
        if (!page) {
            swcount = *swap_map;
            // Freed meanwhile, or a cluster waiting for its discard.
            if (!swcount || swcount == SWAPCNT_BAD)
                continue;
            retval = -ENOMEM;
            break;
        }
        if (atomic_read(&start_mm->mm_users) == 1) {
            mmput(start_mm);
            start_mm = &init_mm;
            atomic_inc(&init_mm.mm_users);
        }

        wait_on_page_locked(page);
        wait_on_page_writeback(page);
        lock_page(page);
        wait_on_page_writeback(page);

        swcount = *swap_map;
        if (swap_count(swcount) == SWAPCNT_SHMEM) {
            retval = shmem_unuse(entry.val, page);
            // shmem_unuse unlocked and dropped the page.
            if (retval < 0)
                break;
            continue;
        }
        if (swap_count(swcount) && start_mm != &init_mm)
            retval = unuse_mm(start_mm, entry, page);

        if (swap_count(*swap_map)) {
            bool set_start_mm = (swap_count(*swap_map) >= swcount);
            struct mm_struct *prev_mm = start_mm;
            atomic_inc(&prev_mm->mm_users);
            spin_lock(&mmlist_lock);
            struct list_head *p = &start_mm->mmlist;
            while (swap_count(*swap_map) && !retval && (p = p->next) != &start_mm->mmlist) {
                struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
                if (!atomic_inc_not_zero(&mm->mm_users))
                    continue;
                spin_unlock(&mmlist_lock);
                mmput(prev_mm);
                prev_mm = mm;
                cond_resched();

                swcount = *swap_map;
                if (!swap_count(swcount)) {
                    // nothing left to find
                } else if (mm == &init_mm) {
                    set_start_mm = true;
                } else {
                    retval = unuse_mm(mm, entry, page);
                }
                if (set_start_mm && *swap_map < swcount) {
                    mmput(start_mm);
                    atomic_inc(&mm->mm_users);
                    start_mm = mm;
                    set_start_mm = false;
                }
                spin_lock(&mmlist_lock);
            }
            spin_unlock(&mmlist_lock);
            mmput(prev_mm);
        }
        if (retval) {
            unlock_page(page);
            put_page(page);
            break;
        }

        // Users left that no walk found (rare): write the page out first
        // so that none of them loses data.
        if (swap_count(*swap_map) && PageDirty(page) && PageSwapCache(page)) {
            struct writeback_control wbc = {};
            wbc.sync_mode = WB_SYNC_NONE;
            swap_writepage(page, &wbc);
            lock_page(page);
            wait_on_page_writeback(page);
        }
        if (PageSwapCache(page) && likely(page_private(page) == entry.val))
            delete_from_swap_cache(page);

        // Its data now lives only in memory.
        SetPageDirty(page);
        unlock_page(page);
        put_page(page);
        cond_resched();
        if (frontswap && pages_to_unuse > 0) {
            if (!--pages_to_unuse)
                break;
        }
    }
    mmput(start_mm);
    return retval;
}

extern "C" long swapoff_file(struct file *victim)
{
    struct swap_info_struct *p = nullptr;
    struct address_space *mapping = victim->f_mapping;
    struct inode *inode;
    struct file *swap_file;
    unsigned char *swap_map;
    struct swap_cluster_info *cluster_info;
    unsigned long *frontswap_map;
    int err, found = 0;
    unsigned int old_block_size;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;

    spin_lock(&swap_lock);
    plist_for_each_entry(p, &swap_active_head, list)
    {
        if (p->flags & SWP_WRITEOK) {
            if (p->swap_file->f_mapping == mapping) {
                found = 1;
                break;
            }
        }
    }
    if (!found) {
        spin_unlock(&swap_lock);
        return -EINVAL;
    }
    if (security_vm_enough_memory_mm(current->mm, (long)p->pages)) {
        spin_unlock(&swap_lock);
        return -ENOMEM;
    }
    vm_unacct_memory((long)p->pages);

    spin_lock(&swap_avail_lock);
    plist_del(&p->avail_list, &swap_avail_head);
    spin_unlock(&swap_avail_lock);
    spin_lock(&p->lock);
    if (p->prio < 0) {
        // Automatic priorities close the gap this one leaves.
        struct swap_info_struct *si = p;
        while (&(si = list_entry(si->list.node_list.next, struct swap_info_struct, list.node_list))->list.node_list !=
               &swap_active_head.node_list) {
            si->prio++;
            si->list.prio--;
            si->avail_list.prio--;
        }
        least_priority++;
    }
    plist_del(&p->list, &swap_active_head);
    swap_pages_add(-(long)p->pages);
    total_swap_pages -= p->pages;
    p->flags &= ~SWP_WRITEOK;
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);

    err = try_to_unuse((unsigned)p->type, false, 0);
    if (err) {
        // Back in service with its old priority.
        reinsert_swap_info(p);
        return err;
    }

    flush_work(&p->discard_work);
    destroy_swap_extents(p);
    if (p->flags & SWP_CONTINUED)
        free_swap_count_continuations(p);

    mutex_lock(&swapon_mutex);
    // While the area still has its bitmap: the backend lets go of it all.
    __frontswap_invalidate_area((unsigned)p->type);
    spin_lock(&swap_lock);
    spin_lock(&p->lock);
    {
        bool any_in_use = false;
        for (unsigned t = 0; t < nr_swapfiles; t++)
            if (swap_info[t]->inuse_pages)
                any_in_use = true;
        if (!any_in_use) {
            // No address space can hold an entry any more.
            spin_lock(&mmlist_lock);
            struct list_head *lh, *n;
            list_for_each_safe(lh, n, &init_mm.mmlist) list_del_init(lh);
            spin_unlock(&mmlist_lock);
        }
    }
    // Cut concurrent scans short and wait for them to leave.
    p->highest_bit = 0;
    while (p->flags >= SWP_SCANNING) {
        spin_unlock(&p->lock);
        spin_unlock(&swap_lock);
        schedule_timeout_uninterruptible(1);
        spin_lock(&swap_lock);
        spin_lock(&p->lock);
    }
    swap_file = p->swap_file;
    old_block_size = p->old_block_size;
    p->swap_file = nullptr;
    p->max = 0;
    swap_map = p->swap_map;
    p->swap_map = nullptr;
    cluster_info = p->cluster_info;
    p->cluster_info = nullptr;
    frontswap_map = p->frontswap_map;
    p->frontswap_map = nullptr;
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
    kfree(p->percpu_cluster);
    p->percpu_cluster = nullptr;
    vfree(swap_map);
    vfree(cluster_info);
    vfree(frontswap_map);
    swap_cgroup_swapoff((int)p->type);
    kfree(p->name);
    p->name = nullptr;

    inode = swap_file->f_mapping->host;
    if (S_ISBLK(inode->i_mode)) {
        struct block_device *bdev = I_BDEV(inode);
        set_blocksize(bdev, (int)old_block_size);
        blkdev_put(bdev, FM_READ | FM_WRITE | FM_EXCL);
    } else {
        mutex_lock(&inode->i_mutex);
        inode->i_flags &= ~IFL_SWAPFILE;
        mutex_unlock(&inode->i_mutex);
    }
    fput(swap_file);

    spin_lock(&swap_lock);
    p->flags = 0;
    spin_unlock(&swap_lock);
    atomic_add_return(1, &proc_poll_event);
    wake_up_all(&proc_poll_wait);
    return 0;
}

extern "C" long sys_swapoff(const char *specialfile)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return with_swap_path(
        specialfile, [](struct file *victim, const char *, int) { return swapoff_file(victim); }, 0);
}

// ---- /proc/swaps

namespace {

struct seq_swaps {
    int event;
};

void *swap_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&swapon_mutex);
    loff_t l = *pos;
    if (!l)
        return SEQ_START_TOKEN;
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        struct swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        if (!--l)
            return si;
    }
    return nullptr;
}

void *swap_next(struct seq_file *, void *v, loff_t *pos)
{
    unsigned type = (v == SEQ_START_TOKEN) ? 0 : (unsigned)((struct swap_info_struct *)v)->type + 1;
    for (; type < nr_swapfiles; type++) {
        struct swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        ++*pos;
        return si;
    }
    return nullptr;
}

void swap_stop(struct seq_file *, void *) { mutex_unlock(&swapon_mutex); }

int swap_show(struct seq_file *swap, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
        return 0;
    }
    struct swap_info_struct *si = (struct swap_info_struct *)v;
    struct file *file = si->swap_file;
    size_t before = swap->count;
    seq_path(swap, &file->f_path, " \t\n\\");
    int len = (int)(swap->count - before);
    seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t", si->pages << (PAGE_SHIFT - 10),
               si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
    return 0;
}

const struct seq_operations swaps_op = {
    .start = swap_start,
    .stop = swap_stop,
    .next = swap_next,
    .show = swap_show,
};

int swaps_open(struct inode *, struct file *file)
{
    int ret = seq_open(file, &swaps_op);
    if (ret)
        return ret;
    struct seq_file *seq = (struct seq_file *)file->private_data;
    seq->poll_event = atomic_read(&proc_poll_event);
    return 0;
}

unsigned int swaps_poll(struct file *file, poll_table *wait)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    poll_wait(file, &proc_poll_wait, wait);
    if (seq->poll_event != atomic_read(&proc_poll_event)) {
        seq->poll_event = atomic_read(&proc_poll_event);
        return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
    return POLLIN | POLLRDNORM;
}

const struct file_operations proc_swaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = swaps_poll,
    .open = swaps_open,
    .release = seq_release,
};

int __init procswaps_init(void)
{
    proc_create("swaps", 0, nullptr, &proc_swaps_operations);
    return 0;
}

} // namespace

device_initcall(procswaps_init);
