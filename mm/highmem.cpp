// Long-lived mappings of high pages: LAST_PKMAP slots in the pkmap
// window, shared by every CPU, with a use count per slot, and the
// page-to-address hash that page_address consults for high pages.
//
// A slot's count is 0 when free, 1 when no one uses it but its entry is
// still present (a TLB may hold it), n + 1 with n users.  Released slots
// are unmapped together, with one TLB flush, when the search for a free
// slot wraps around; until then a page whose slot was released keeps its
// address, and mapping it again costs nothing.
//
// kmap_lock guards the counts, the window's entries and last_pkmap_nr.
// The hash slots have locks of their own, taken with interrupts stalled,
// because page_address may be called from any context.
#include <tovix/bug.h>
#include <tovix/cache.h>
#include <tovix/highmem.h>
#include <tovix/list.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/x86/tlbflush.h>

extern "C" {
unsigned long totalhigh_pages;
pte_t *pkmap_page_table;
}

namespace {

int pkmap_count[LAST_PKMAP];
unsigned int last_pkmap_nr;
DEFINE_SPINLOCK(kmap_lock);
DECLARE_WAIT_QUEUE_HEAD(pkmap_map_wait);

// ---- page_address of high pages

struct page_address_map {
    struct page *page;
    void *virtual_;
    struct list_head list;
};
// One record per pkmap slot.
page_address_map page_address_maps[LAST_PKMAP];

#define PA_HASH_ORDER 7
struct page_address_slot {
    struct list_head lh;
    spinlock_t lock;
} ____cacheline_aligned;
page_address_slot page_address_htable[1 << PA_HASH_ORDER];

page_address_slot *page_slot(const struct page *page)
{
    u32 h = (u32)(unsigned long)page * 0x9e370001u;
    return &page_address_htable[h >> (32 - PA_HASH_ORDER)];
}

// ---- The window

void flush_all_zero_pkmaps()
{
    bool need_flush = false;
    for (unsigned int i = 0; i < LAST_PKMAP; i++) {
        if (pkmap_count[i] != 1)
            continue;
        pkmap_count[i] = 0;
        // A released slot still maps its page.
        BUG_ON(pte_none(pkmap_page_table[i]));
        struct page *page = pfn_to_page(pte_pfn(pkmap_page_table[i]));
        pte_clear(&pkmap_page_table[i]);
        set_page_address(page, nullptr);
        need_flush = true;
    }
    if (need_flush)
        flush_tlb_kernel_range(PKMAP_ADDR(0), PKMAP_ADDR(LAST_PKMAP));
}

unsigned long map_new_virtual(struct page *page)
{
    unsigned int count = LAST_PKMAP;
    for (;;) {
        last_pkmap_nr = (last_pkmap_nr + 1) & LAST_PKMAP_MASK;
        if (!last_pkmap_nr) {
            flush_all_zero_pkmaps();
            count = LAST_PKMAP;
        }
        if (!pkmap_count[last_pkmap_nr])
            break;
        if (--count)
            continue;
        // Every slot is in use: sleep until kunmap_high releases one.
        {
            wait_queue_t wait = {0, current, default_wake_function, LIST_HEAD_INIT(wait.task_list)};
            __set_current_state(TASK_UNINTERRUPTIBLE);
            add_wait_queue(&pkmap_map_wait, &wait);
            spin_unlock(&kmap_lock);
            schedule();
            remove_wait_queue(&pkmap_map_wait, &wait);
            spin_lock(&kmap_lock);
            // Somebody may have mapped the page meanwhile.
            if (page_address(page))
                return (unsigned long)page_address(page);
            count = LAST_PKMAP;
        }
    }
    unsigned long vaddr = PKMAP_ADDR(last_pkmap_nr);
    set_pte(&pkmap_page_table[last_pkmap_nr], pfn_pte(page_to_pfn(page), kmap_prot));
    pkmap_count[last_pkmap_nr] = 1;
    set_page_address(page, (void *)vaddr);
    return vaddr;
}

} // namespace

extern "C" {

void page_address_init(void)
{
    for (auto &pas : page_address_htable) {
        INIT_LIST_HEAD(&pas.lh);
        spin_lock_init(&pas.lock);
    }
}

void *page_address(const struct page *page)
{
    if (!PageHighMem(page))
        return lowmem_page_address(page);

    page_address_slot *pas = page_slot(page);
    void *ret = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&pas->lock, flags);
    page_address_map *pam;
    list_for_each_entry(pam, &pas->lh, list)
    {
        if (pam->page == page) {
            ret = pam->virtual_;
            break;
        }
    }
    spin_unlock_irqrestore(&pas->lock, flags);
    return ret;
}

void set_page_address(struct page *page, void *virtual_)
{
    BUG_ON(!PageHighMem(page));
    page_address_slot *pas = page_slot(page);
    unsigned long flags;
    if (virtual_) {
        page_address_map *pam = &page_address_maps[PKMAP_NR((unsigned long)virtual_)];
        pam->page = page;
        pam->virtual_ = virtual_;
        spin_lock_irqsave(&pas->lock, flags);
        list_add_tail(&pam->list, &pas->lh);
        spin_unlock_irqrestore(&pas->lock, flags);
    } else {
        spin_lock_irqsave(&pas->lock, flags);
        page_address_map *pam;
        list_for_each_entry(pam, &pas->lh, list)
        {
            if (pam->page == page) {
                list_del(&pam->list);
                break;
            }
        }
        spin_unlock_irqrestore(&pas->lock, flags);
    }
}

void *kmap_high(struct page *page)
{
    spin_lock(&kmap_lock);
    unsigned long vaddr = (unsigned long)page_address(page);
    if (!vaddr)
        vaddr = map_new_virtual(page);
    int count = ++pkmap_count[PKMAP_NR(vaddr)];
    BUG_ON(count < 2);
    spin_unlock(&kmap_lock);
    return (void *)vaddr;
}

void kunmap_high(struct page *page)
{
    bool need_wakeup = false;
    spin_lock(&kmap_lock);
    unsigned long vaddr = (unsigned long)page_address(page);
    BUG_ON(!vaddr);
    // Only a flush takes a count from 1 to 0.
    switch (--pkmap_count[PKMAP_NR(vaddr)]) {
    case 0:
        BUG();
    case 1:
        need_wakeup = waitqueue_active(&pkmap_map_wait);
        break;
    }
    spin_unlock(&kmap_lock);
    if (need_wakeup)
        wake_up(&pkmap_map_wait);
}

void kmap_flush_unused(void)
{
    spin_lock(&kmap_lock);
    flush_all_zero_pkmaps();
    spin_unlock(&kmap_lock);
}

struct page *kmap_to_page(void *vaddr)
{
    unsigned long addr = (unsigned long)vaddr;
    if (addr >= PKMAP_ADDR(0) && addr < PKMAP_ADDR(LAST_PKMAP))
        return pfn_to_page(pte_pfn(pkmap_page_table[PKMAP_NR(addr)]));
    return virt_to_page(vaddr);
}

unsigned long nr_free_highpages(void)
{
    pg_data_t *pgdat = NODE_DATA(0);
    unsigned long pages = zone_page_state(&pgdat->node_zones[ZONE_HIGHMEM], NR_FREE_PAGES);
    if (movable_zone == ZONE_HIGHMEM)
        pages += zone_page_state(&pgdat->node_zones[ZONE_MOVABLE], NR_FREE_PAGES);
    return pages;
}

} // extern "C"
