// Owner records: one page_cgroup per page frame, in one array per node
// allocated at boot (so looking a page's record up is an index), and with
// swap accounting a 16-bit group identifier per swap slot, kept in pages
// allocated at swapon.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/memblock.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/mutex.h>
#include <tovix/page_cgroup.h>
#include <tovix/preempt.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/x86/processor.h>
#include <tovix/swapops.h>
#include <tovix/vmalloc.h>

namespace {

struct swap_cgroup_ctrl swap_ctrl[MAX_SWAPFILES]; // one per possible area
DEFINE_MUTEX(swap_cgroup_mutex);

} // namespace

extern "C" {

unsigned long page_cgroup_total_usage;

void pgdat_page_cgroup_init(struct pglist_data *pgdat) { pgdat->node_page_cgroup = nullptr; }

struct page_cgroup *lookup_page_cgroup(struct page *page)
{
    struct pglist_data *pgdat = NODE_DATA(0);
    struct page_cgroup *base = pgdat->node_page_cgroup;
    // Only a page handed out before the array existed can miss it.
    if (unlikely(!base))
        return nullptr;
    return base + (page_to_pfn(page) - pgdat->node_start_pfn);
}

void page_cgroup_init_flatmem(void)
{
    if (mem_cgroup_disabled())
        return;
    struct pglist_data *pgdat = NODE_DATA(0);
    unsigned long nr_pages = pgdat->node_spanned_pages;
    if (nr_pages) {
        phys_addr_t size = (phys_addr_t)nr_pages * sizeof(struct page_cgroup);
        void *base = memblock_virt_alloc_try_nid_nopanic(size, PAGE_SIZE, 16UL << 20, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
        if (!base) {
            printk(KERN_CRIT "allocation of page_cgroup failed.\n");
            printk(KERN_CRIT "please try 'cgroup_disable=memory' boot option\n");
            panic("Out of memory");
        }
        page_cgroup_total_usage += (unsigned long)size;
        pgdat->node_page_cgroup = static_cast<struct page_cgroup *>(base);
    }
    printk(KERN_INFO "allocated %ld bytes of page_cgroup\n", (long)page_cgroup_total_usage);
    printk(KERN_INFO "please try 'cgroup_disable=memory' option if you don't want memory cgroups\n");
}

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
    if (!do_swap_account)
        return 0;
    unsigned long length = DIV_ROUND_UP(max_pages, SC_PER_PAGE);
    auto **array = static_cast<struct page **>(vzalloc(length * sizeof(struct page *)));
    if (!array)
        goto nomem;
    mutex_lock(&swap_cgroup_mutex);
    {
        struct swap_cgroup_ctrl *ctrl = &swap_ctrl[type];
        ctrl->length = length;
        ctrl->map = array;
        spin_lock_init(&ctrl->lock);
        for (unsigned long i = 0; i < length; i++) {
            struct page *page = alloc_page(GFP_KERNEL_CTX | GFP_ZEROED);
            if (!page) {
                for (unsigned long j = 0; j < i; j++)
                    __free_page(array[j]);
                ctrl->map = nullptr;
                ctrl->length = 0;
                mutex_unlock(&swap_cgroup_mutex);
                vfree(array);
                goto nomem;
            }
            array[i] = page;
        }
    }
    mutex_unlock(&swap_cgroup_mutex);
    return 0;
nomem:
    printk(KERN_INFO "couldn't allocate enough memory for swap_cgroup.\n");
    printk(KERN_INFO "swap_cgroup can be disabled by swapaccount=0 boot option\n");
    return -ENOMEM;
}

void swap_cgroup_swapoff(int type)
{
    if (!do_swap_account)
        return;
    mutex_lock(&swap_cgroup_mutex);
    struct swap_cgroup_ctrl *ctrl = &swap_ctrl[type];
    struct page **map = ctrl->map;
    unsigned long length = ctrl->length;
    ctrl->map = nullptr;
    ctrl->length = 0;
    mutex_unlock(&swap_cgroup_mutex);
    if (map) {
        for (unsigned long i = 0; i < length; i++)
            if (map[i])
                __free_page(map[i]);
        vfree(map);
    }
}

struct swap_cgroup *lookup_swap_cgroup(swp_entry_t ent, struct swap_cgroup_ctrl **ctrlp)
{
    unsigned long offset = swp_offset(ent);
    struct swap_cgroup_ctrl *ctrl = &swap_ctrl[swp_type(ent)];
    if (ctrlp)
        *ctrlp = ctrl;
    // No map: the area came up before accounting or the slot is past it.
    if (!ctrl->map || offset / SC_PER_PAGE >= ctrl->length)
        return nullptr;
    auto *sc = static_cast<struct swap_cgroup *>(page_address(ctrl->map[offset / SC_PER_PAGE]));
    return sc + offset % SC_PER_PAGE;
}

unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id)
{
    struct swap_cgroup_ctrl *ctrl;
    struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
    if (!sc)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&ctrl->lock, flags);
    unsigned short old = sc->id;
    sc->id = id;
    spin_unlock_irqrestore(&ctrl->lock, flags);
    return old;
}

unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id)
{
    struct swap_cgroup_ctrl *ctrl;
    struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
    if (!sc)
        return 0;
    unsigned long flags;
    unsigned short retval = 0;
    spin_lock_irqsave(&ctrl->lock, flags);
    if (sc->id == old) {
        sc->id = new_id;
        retval = old;
    }
    spin_unlock_irqrestore(&ctrl->lock, flags);
    return retval;
}

unsigned short lookup_swap_cgroup_id(swp_entry_t ent)
{
    struct swap_cgroup *sc = lookup_swap_cgroup(ent, nullptr);
    return sc ? READ_ONCE(sc->id) : 0;
}

} // extern "C"

void lock_page_cgroup(struct page_cgroup *pc)
{
    preempt_disable();
    while (test_and_set_bit_lock(page_cgroup::PCG_LOCK, &pc->flags)) {
        while (test_bit(page_cgroup::PCG_LOCK, &pc->flags))
            cpu_relax();
    }
}

void unlock_page_cgroup(struct page_cgroup *pc)
{
    clear_bit_unlock(page_cgroup::PCG_LOCK, &pc->flags);
    preempt_enable();
}
