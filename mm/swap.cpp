// The LRU lists: the per-CPU batches that feed them, activation,
// rotation and deactivation, the release of pages (the last reference
// takes a page off its list before it is freed), and isolation and
// put-back for reclaim, migration and mlock.
//
// Every list and count change happens under the page's zone's lru_lock
// with interrupts off; a batch holds one zone's lock for a run of pages of
// that zone.  A page in a per-CPU batch is not on a list yet (PG_lru
// clear) and holds one reference, which the drain drops.  The batches are
// used with preemption off; the rotate batch with interrupts off too, as
// writeback completion may rotate from an interrupt.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/pagemap.h>
#include <tovix/pagevec.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/sysctl.h>
#include <tovix/uio.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/workqueue.h>

extern "C" {
int page_cluster;
unsigned long scan_unevictable_pages;
int vm_swappiness = 60;
}

DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);
DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

namespace {

using move_fn_t = void (*)(struct page *page, struct lruvec *lruvec, void *arg);

void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated)
{
    struct zone_reclaim_stat *rs = &lruvec->reclaim_stat;
    rs->recent_scanned[file]++;
    if (rotated)
        rs->recent_rotated[file]++;
}

// Moves the held lru_lock (taken with irqsave, word in *flags) to the
// zone of page if it is another: the zone whose lock is now held.
// locked null: none held yet.
struct zone *relock_page_zone_irqsave(struct page *page, struct zone *locked, unsigned long *flags)
{
    struct zone *pagezone = page_zone(page);
    if (pagezone != locked) {
        if (locked)
            spin_unlock_irqrestore(&locked->lru_lock, *flags);
        spin_lock_irqsave(&pagezone->lru_lock, *flags);
    }
    return pagezone;
}

// Runs move_fn on every page of the batch, one zone lock held per run of
// pages of that zone, then drops the batch's references.
void pagevec_lru_move_fn(struct pagevec *pvec, move_fn_t move_fn, void *arg)
{
    struct zone *zone = nullptr;
    unsigned long flags = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        zone = relock_page_zone_irqsave(page, zone, &flags);
        move_fn(page, mem_cgroup_page_lruvec(page, zone), arg);
    }
    if (zone)
        spin_unlock_irqrestore(&zone->lru_lock, flags);
    release_pages(pvec->pages, (int)pvec->nr, pvec->cold != 0);
    pagevec_reinit(pvec);
}

// The list a page of the add batch goes on, from one read of its flags:
// a page in a batch is not on a list yet, so nothing else changes its
// list bits meanwhile.
struct lru_add_choice {
    enum lru_list lru;
    int file;
    int active;
};

inline lru_add_choice lru_add_choose(struct page *page)
{
    unsigned long flags = READ_ONCE(page->flags);
    WARN_ON_ONCE(flags & (1ul << PG_lru));
    int file = !(flags & (1ul << PG_swapbacked));
    int active = (flags & (1ul << PG_active)) != 0;
    enum lru_list lru = (flags & (1ul << PG_unevictable))
                            ? LRU_UNEVICTABLE
                            : (enum lru_list)((file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON) + active);
    return {lru, file, active};
}

// A run of pages of the add batch that went onto one list: the list's
// counts (the zone's and the controller's) change once per run, still
// under the zone's lru_lock, rather than once per page.
struct lru_add_run {
    struct zone *zone = nullptr;
    struct lruvec *lruvec = nullptr;
    enum lru_list lru = LRU_INACTIVE_ANON;
    int nr = 0;

    void flush()
    {
        if (!nr)
            return;
        mem_cgroup_update_lru_size(lruvec, lru, nr);
        __mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), nr);
        nr = 0;
    }
};

// Puts the add batch on its lists (pagevec_lru_move_fn's walk, with the
// add inline and its counts per run), then drops the batch's references.
void pagevec_lru_add_all(struct pagevec *pvec)
{
    struct zone *zone = nullptr;
    unsigned long flags = 0;
    lru_add_run run;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        if (page_zone(page) != zone)
            run.flush();
        zone = relock_page_zone_irqsave(page, zone, &flags);
        struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
        lru_add_choice c = lru_add_choose(page);
        if (lruvec != run.lruvec || c.lru != run.lru || zone != run.zone) {
            run.flush();
            run.zone = zone;
            run.lruvec = lruvec;
            run.lru = c.lru;
        }
        SetPageLRU(page);
        list_add(&page->lru, &lruvec->lists[c.lru]);
        run.nr++;
        update_page_reclaim_stat(lruvec, c.file, c.active);
    }
    run.flush();
    if (zone)
        spin_unlock_irqrestore(&zone->lru_lock, flags);
    release_pages(pvec->pages, (int)pvec->nr, pvec->cold != 0);
    pagevec_reinit(pvec);
}

// A full batch goes onto the lists out of line: one call in PAGEVEC_SIZE.
noinline void lru_add_pvec_drain_full(struct pagevec *pvec) { pagevec_lru_add_all(pvec); }

// Takes the batch's reference and queues the page on this CPU's batch.
inline void lru_add_to_pvec(struct page *page)
{
    get_page(page);
    preempt_disable();
    struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
    if (unlikely(!pagevec_space(pvec)))
        lru_add_pvec_drain_full(pvec);
    pagevec_add(pvec, page);
    preempt_enable();
}

__cold noinline void lru_cache_add_report(struct page *page)
{
    WARN_ON_ONCE(PageActive(page) && PageUnevictable(page));
    WARN_ON_ONCE(PageLRU(page));
}

void __activate_page(struct page *page, struct lruvec *lruvec, void *)
{
    if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
        int file = page_is_file_cache(page);
        enum lru_list lru = page_lru_base_type(page);
        del_page_from_lru_list(page, lruvec, lru);
        SetPageActive(page);
        add_page_to_lru_list(page, lruvec, (enum lru_list)(lru + 1));
        __count_vm_event(PGACTIVATE);
        update_page_reclaim_stat(lruvec, file, 1);
    }
}

void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
    int *pgmoved = (int *)arg;
    if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
        enum lru_list lru = page_lru_base_type(page);
        list_move_tail(&page->lru, &lruvec->lists[lru]);
        (*pgmoved)++;
    }
}

void pagevec_move_tail(struct pagevec *pvec)
{
    int pgmoved = 0;
    pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
    __count_vm_events(PGROTATED, pgmoved);
}

// A page that could not be invalidated goes back to the inactive list:
// dirty or under writeback to its head with PG_reclaim (rotated to the
// tail when writeback ends), clean straight to the tail.
void lru_deactivate_fn(struct page *page, struct lruvec *lruvec, void *)
{
    if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
        return;
    bool active = PageActive(page);
    int file = page_is_file_cache(page);
    enum lru_list lru = page_lru_base_type(page);
    del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + (active ? 1 : 0)));
    ClearPageActive(page);
    ClearPageReferenced(page);
    add_page_to_lru_list(page, lruvec, lru);
    if (PageWriteback(page) || PageDirty(page)) {
        SetPageReclaim(page);
    } else {
        list_move_tail(&page->lru, &lruvec->lists[lru]);
        __count_vm_event(PGROTATED);
    }
    if (active)
        __count_vm_event(PGDEACTIVATE);
    update_page_reclaim_stat(lruvec, file, 0);
}

void activate_page_drain(int cpu)
{
    struct pagevec *pvec = &per_cpu(activate_page_pvecs, (unsigned)cpu);
    if (pagevec_count(pvec))
        pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

bool need_activate_page_drain(int cpu) { return pagevec_count(&per_cpu(activate_page_pvecs, (unsigned)cpu)) != 0; }

// The page may still sit in this CPU's add batch (PG_lru clear): mark it
// active there so the drain puts it on the active list.
void __lru_cache_activate_page(struct page *page)
{
    preempt_disable();
    struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
    for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--) {
        if (pvec->pages[i] == page) {
            SetPageActive(page);
            break;
        }
    }
    preempt_enable();
}

void __page_cache_release(struct page *page)
{
    if (PageLRU(page)) {
        struct zone *zone = page_zone(page);
        unsigned long flags;
        spin_lock_irqsave(&zone->lru_lock, flags);
        struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
        WARN_ON_ONCE(!PageLRU(page));
        __ClearPageLRU(page);
        del_page_from_lru_list(page, lruvec, page_off_lru(page));
        spin_unlock_irqrestore(&zone->lru_lock, flags);
    }
}

void __put_single_page(struct page *page)
{
    __page_cache_release(page);
    free_hot_cold_page(page, false);
}

// References to a compound page are references to its head (a tail's
// get_page is taken on the head by its users); the last one runs the
// destructor after the head has left any LRU list.
void put_compound_page(struct page *page)
{
    struct page *head = compound_head(page);
    if (put_page_testzero(head)) {
        if (PageHead(head)) {
            __page_cache_release(head);
            (*get_compound_page_dtor(head))(head);
        } else {
            __put_single_page(head);
        }
    }
}

void lru_add_drain_per_cpu(struct work_struct *) { lru_add_drain(); }

struct mutex lru_drain_all_lock = __MUTEX_INITIALIZER(lru_drain_all_lock);

} // namespace

extern "C" {

void put_page(struct page *page)
{
    if (unlikely(PageCompound(page)))
        put_compound_page(page);
    else if (put_page_testzero(page))
        __put_single_page(page);
}

void put_pages_list(struct list_head *pages)
{
    while (!list_empty(pages)) {
        struct page *victim = list_entry(pages->prev, struct page, lru);
        list_del(&victim->lru);
        put_page(victim);
    }
}

void release_pages(struct page **pages, int nr, bool cold)
{
    LIST_HEAD(pages_to_free);
    struct zone *zone = nullptr;
    unsigned long flags = 0;
    for (int i = 0; i < nr; i++) {
        struct page *page = pages[i];
        if (unlikely(PageCompound(page))) {
            if (zone) {
                spin_unlock_irqrestore(&zone->lru_lock, flags);
                zone = nullptr;
            }
            put_compound_page(page);
            continue;
        }
        if (!put_page_testzero(page))
            continue;
        if (PageLRU(page)) {
            zone = relock_page_zone_irqsave(page, zone, &flags);
            struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
            WARN_ON_ONCE(!PageLRU(page));
            __ClearPageLRU(page);
            del_page_from_lru_list(page, lruvec, page_off_lru(page));
        }
        __ClearPageActive(page);
        list_add(&page->lru, &pages_to_free);
    }
    if (zone)
        spin_unlock_irqrestore(&zone->lru_lock, flags);
    free_hot_cold_page_list(&pages_to_free, cold);
}

void __pagevec_release(struct pagevec *pvec)
{
    lru_add_drain();
    release_pages(pvec->pages, (int)pagevec_count(pvec), pvec->cold != 0);
    pagevec_reinit(pvec);
}

void __pagevec_lru_add(struct pagevec *pvec) { pagevec_lru_add_all(pvec); }

void __lru_cache_add(struct page *page) { lru_add_to_pvec(page); }

void lru_cache_add(struct page *page)
{
    // One read of the flags for both checks; the reports stay out of line.
    unsigned long flags = page->flags;
    if (unlikely((flags & ((1ul << PG_active) | (1ul << PG_unevictable))) ==
                     ((1ul << PG_active) | (1ul << PG_unevictable)) ||
                 (flags & (1ul << PG_lru))))
        lru_cache_add_report(page);
    lru_add_to_pvec(page);
}

void lru_cache_add_anon(struct page *page)
{
    if (PageActive(page))
        ClearPageActive(page);
    __lru_cache_add(page);
}

void lru_cache_add_file(struct page *page)
{
    if (PageActive(page))
        ClearPageActive(page);
    __lru_cache_add(page);
}

void add_page_to_unevictable_list(struct page *page)
{
    struct zone *zone = page_zone(page);
    spin_lock_irq(&zone->lru_lock);
    struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
    ClearPageActive(page);
    SetPageUnevictable(page);
    SetPageLRU(page);
    add_page_to_lru_list(page, lruvec, LRU_UNEVICTABLE);
    spin_unlock_irq(&zone->lru_lock);
}

void activate_page(struct page *page)
{
    if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
        get_page(page);
        preempt_disable();
        struct pagevec *pvec = this_cpu_ptr(&activate_page_pvecs);
        if (!pagevec_add(pvec, page))
            pagevec_lru_move_fn(pvec, __activate_page, nullptr);
        preempt_enable();
    }
}

void mark_page_accessed(struct page *page)
{
    if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
        if (PageLRU(page))
            activate_page(page);
        else
            __lru_cache_activate_page(page);
        ClearPageReferenced(page);
        if (page_is_file_cache(page))
            workingset_activation(page);
    } else if (!PageReferenced(page)) {
        SetPageReferenced(page);
    }
}

void init_page_accessed(struct page *page)
{
    if (!PageReferenced(page))
        __SetPageReferenced(page);
}

void rotate_reclaimable_page(struct page *page)
{
    if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) && PageLRU(page)) {
        get_page(page);
        unsigned long flags;
        local_irq_save(flags);
        struct pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
        if (!pagevec_add(pvec, page))
            pagevec_move_tail(pvec);
        local_irq_restore(flags);
    }
}

void deactivate_page(struct page *page)
{
    if (PageUnevictable(page))
        return;
    if (atomic_inc_not_zero(&page->_count)) {
        preempt_disable();
        struct pagevec *pvec = this_cpu_ptr(&lru_deactivate_pvecs);
        if (!pagevec_add(pvec, page))
            pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
        preempt_enable();
    }
}

void lru_add_drain_cpu(int cpu)
{
    struct pagevec *pvec = &per_cpu(lru_add_pvec, (unsigned)cpu);
    if (pagevec_count(pvec))
        __pagevec_lru_add(pvec);
    pvec = &per_cpu(lru_rotate_pvecs, (unsigned)cpu);
    if (pagevec_count(pvec)) {
        unsigned long flags;
        local_irq_save(flags);
        pagevec_move_tail(pvec);
        local_irq_restore(flags);
    }
    pvec = &per_cpu(lru_deactivate_pvecs, (unsigned)cpu);
    if (pagevec_count(pvec))
        pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
    activate_page_drain(cpu);
}

// Every unmap drains: this CPU's batches are nearly always empty, which
// four reads of their counts tell without the drain's call.
void lru_add_drain(void)
{
    preempt_disable();
    if (this_cpu_read(lru_add_pvec.nr) || this_cpu_read(lru_rotate_pvecs.nr) ||
        this_cpu_read(lru_deactivate_pvecs.nr) || this_cpu_read(activate_page_pvecs.nr))
        lru_add_drain_cpu(raw_smp_processor_id());
    preempt_enable();
}

void lru_add_drain_all(void)
{
    static struct cpumask has_work;
    mutex_lock(&lru_drain_all_lock);
    get_online_cpus();
    cpumask_clear(&has_work);
    int cpu;
    for_each_online_cpu(cpu) {
        unsigned c = (unsigned)cpu;
        if (pagevec_count(&per_cpu(lru_add_pvec, c)) || pagevec_count(&per_cpu(lru_rotate_pvecs, c)) ||
            pagevec_count(&per_cpu(lru_deactivate_pvecs, c)) || need_activate_page_drain(cpu)) {
            struct work_struct *work = &per_cpu(lru_add_drain_work, c);
            INIT_WORK(work, lru_add_drain_per_cpu);
            schedule_work_on(cpu, work);
            cpumask_set_cpu(c, &has_work);
        }
    }
    for_each_cpu(cpu, &has_work) flush_work(&per_cpu(lru_add_drain_work, (unsigned)cpu));
    put_online_cpus();
    mutex_unlock(&lru_drain_all_lock);
}

int get_kernel_pages(const struct kvec *kiov, int nr_segs, int, struct page **pages)
{
    for (int seg = 0; seg < nr_segs; seg++) {
        if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
            return seg;
        pages[seg] = kmap_to_page(kiov[seg].iov_base);
        get_page(pages[seg]);
    }
    return nr_segs;
}

int get_kernel_page(unsigned long start, int write, struct page **pages)
{
    const struct kvec kiov = {.iov_base = (void *)start, .iov_len = PAGE_SIZE};
    return get_kernel_pages(&kiov, 1, write, pages);
}

int page_evictable(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    bool unevictable_mapping = mapping && test_bit(AS_UNEVICTABLE, (volatile bitmap_word *)&mapping->flags);
    return !unevictable_mapping && !PageMlocked(page);
}

int __isolate_lru_page(struct page *page, unsigned int mode)
{
    if (!PageLRU(page))
        return -EINVAL;
    if (PageUnevictable(page) && !(mode & ISOLATE_UNEVICTABLE))
        return -EINVAL;
    if (mode & (ISOLATE_CLEAN | ISOLATE_ASYNC_MIGRATE)) {
        if (PageWriteback(page))
            return -EBUSY;
        if (PageDirty(page)) {
            if (mode & ISOLATE_CLEAN)
                return -EBUSY;
            // Without the page cache no mapping can migrate a dirty page.
            struct address_space *mapping = page_mapping(page);
            if (mapping)
                return -EBUSY;
        }
    }
    if ((mode & ISOLATE_UNMAPPED) && page_mapped(page))
        return -EBUSY;
    if (!atomic_inc_not_zero(&page->_count))
        return -EBUSY;
    ClearPageLRU(page);
    return 0;
}

int isolate_lru_page(struct page *page)
{
    int ret = -EBUSY;
    WARN_ON_ONCE(!page_count(page));
    if (PageLRU(page)) {
        struct zone *zone = page_zone(page);
        spin_lock_irq(&zone->lru_lock);
        struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
        if (PageLRU(page)) {
            enum lru_list lru = page_lru(page);
            get_page(page);
            ClearPageLRU(page);
            del_page_from_lru_list(page, lruvec, lru);
            ret = 0;
        }
        spin_unlock_irq(&zone->lru_lock);
    }
    return ret;
}

void putback_lru_page(struct page *page)
{
    bool was_unevictable = PageUnevictable(page);
    bool is_unevictable;
    WARN_ON_ONCE(PageLRU(page));
    for (;;) {
        ClearPageUnevictable(page);
        if (page_evictable(page)) {
            is_unevictable = false;
            lru_cache_add(page);
            break;
        }
        is_unevictable = true;
        add_page_to_unevictable_list(page);
        // A mapping made evictable after the test above must not strand
        // the page on the unevictable list: test again behind a barrier.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (page_evictable(page) && !isolate_lru_page(page)) {
            put_page(page);
            continue;
        }
        break;
    }
    if (was_unevictable && !is_unevictable)
        count_vm_event(UNEVICTABLE_PGRESCUED);
    else if (!was_unevictable && is_unevictable)
        count_vm_event(UNEVICTABLE_PGCULLED);
    put_page(page);
}

void check_move_unevictable_pages(struct page **pages, int nr_pages)
{
    struct zone *zone = nullptr;
    int pgscanned = 0, pgrescued = 0;
    for (int i = 0; i < nr_pages; i++) {
        struct page *page = pages[i];
        struct zone *pagezone = page_zone(page);
        pgscanned++;
        if (pagezone != zone) {
            if (zone)
                spin_unlock_irq(&zone->lru_lock);
            zone = pagezone;
            spin_lock_irq(&zone->lru_lock);
        }
        struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
        if (!PageLRU(page) || !PageUnevictable(page))
            continue;
        if (page_evictable(page)) {
            enum lru_list lru = page_lru_base_type(page);
            WARN_ON_ONCE(PageActive(page));
            ClearPageUnevictable(page);
            del_page_from_lru_list(page, lruvec, LRU_UNEVICTABLE);
            add_page_to_lru_list(page, lruvec, lru);
            pgrescued++;
        }
    }
    if (zone) {
        __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
        __count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
        spin_unlock_irq(&zone->lru_lock);
    }
}

int scan_unevictable_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
                             loff_t *ppos)
{
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s: The scan_unevictable_pages sysctl/node-interface has been disabled for lack "
                            "of a legitimate use case.  If you have one, please send an email to the "
                            "maintainers.\n",
               current->comm);
    }
    // Whatever was written is parsed and dropped.
    proc_doulongvec_minmax(table, write, buffer, length, ppos);
    scan_unevictable_pages = 0;
    return 0;
}

// ---- Batches of a mapping's pages for the page-cache walks.

unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                                unsigned nr_entries, unsigned long *indices)
{
    pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
    return pagevec_count(pvec);
}

// Drops the exceptional entries a lookup of entries left in the batch;
// they hold no reference to release.
void pagevec_remove_exceptionals(struct pagevec *pvec)
{
    unsigned j = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        if (!((unsigned long)page & 2))
            pvec->pages[j++] = page;
    }
    pvec->nr = j;
}

unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                        unsigned nr_pages)
{
    pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index, int tag,
                            unsigned nr_pages)
{
    pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}

} // extern "C"
