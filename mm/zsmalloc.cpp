// zsmalloc: small objects packed into zspages of up to four order-0
// pages (see zsmalloc.h).
//
// A zspage keeps its state in its pages' records.  The first page:
// PG_private, `private_` -> the second page (null for one page),
// `freelist` = handle of the first free object, `inuse`/`objects`,
// `mapping` = class index << 4 | fullness group, `lru` in the class's
// fullness list.  Every other page: `first_page` -> the first page,
// `index` = offset of the first object starting in it, `lru` in a
// circular list of the second and later pages in order.  The last page
// has PG_private_2.  A free object's first word holds the next free
// handle.
//
// Handle: pfn of the page the object starts in << 8 | (index of the
// object among those starting in that page + 1).  Handle 0 is none.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/notifier.h>
#include <tovix/page-flags.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/zsmalloc.h>

namespace {

constexpr unsigned int CLASS_IDX_SHIFT = 4;
constexpr unsigned long FULLNESS_MASK = (1ul << CLASS_IDX_SHIFT) - 1;
// Written over the first bytes of an object when it is handed out.
constexpr unsigned char ZS_ALLOC_FILL = 0x5a;

struct link_free {
    unsigned long next; // handle of the next free object
};

} // namespace

struct size_class {
    int size;
    unsigned int index;
    int pages_per_zspage;
    spinlock_t lock;
    u64 pages_allocated;
    struct page *fullness_list[_ZS_NR_FULLNESS_GROUPS];
};

struct zs_pool {
    struct size_class size_class[ZS_SIZE_CLASSES];
    gfp_t flags;
};

namespace {

struct mapping_area {
    char *vm_buf;   // copy buffer of a straddling object
    char *vm_addr;  // atomic mapping of a one-page object
    enum zs_mapmode vm_mm;
};

DEFINE_PER_CPU(struct mapping_area, zs_map_area);

bool is_first_page(struct page *page) { return PagePrivate(page); }
bool is_last_page(struct page *page) { return PagePrivate2(page); }

struct page *get_first_page(struct page *page) { return is_first_page(page) ? page : page->first_page; }

struct page *get_next_page(struct page *page)
{
    if (is_last_page(page))
        return nullptr;
    if (is_first_page(page))
        return (struct page *)page_private(page);
    return list_entry(page->lru.next, struct page, lru);
}

void get_zspage_mapping(struct page *first, unsigned int *class_idx, fullness_group *fg)
{
    unsigned long m = (unsigned long)first->mapping;
    *fg = (fullness_group)(m & FULLNESS_MASK);
    *class_idx = (unsigned int)(m >> CLASS_IDX_SHIFT);
}

void set_zspage_mapping(struct page *first, unsigned int class_idx, fullness_group fg)
{
    first->mapping = (struct address_space *)(((unsigned long)class_idx << CLASS_IDX_SHIFT) | (unsigned long)fg);
}

unsigned long obj_location_to_handle(struct page *page, unsigned long obj_idx)
{
    if (!page)
        return 0;
    return (page_to_pfn(page) << ZS_OBJ_INDEX_BITS) | ((obj_idx + 1) & ZS_OBJ_INDEX_MASK);
}

void obj_handle_to_location(unsigned long handle, struct page **page, unsigned long *obj_idx)
{
    *page = pfn_to_page(handle >> ZS_OBJ_INDEX_BITS);
    *obj_idx = (handle & ZS_OBJ_INDEX_MASK) - 1;
}

unsigned long obj_idx_to_offset(struct page *page, unsigned long obj_idx, int size)
{
    unsigned long off = is_first_page(page) ? 0 : page->index;
    return off + obj_idx * (unsigned long)size;
}

fullness_group get_fullness_group(struct page *first) { return zs_fullness(first->inuse, first->objects); }

void insert_zspage(struct page *first, struct size_class *cls, fullness_group fg)
{
    if (fg >= _ZS_NR_FULLNESS_GROUPS)
        return;
    struct page **head = &cls->fullness_list[fg];
    if (*head)
        list_add_tail(&first->lru, &(*head)->lru);
    else
        INIT_LIST_HEAD(&first->lru);
    *head = first;
}

void remove_zspage(struct page *first, struct size_class *cls, fullness_group fg)
{
    if (fg >= _ZS_NR_FULLNESS_GROUPS)
        return;
    struct page **head = &cls->fullness_list[fg];
    BUG_ON(!*head);
    if (list_empty(&(*head)->lru))
        *head = nullptr;
    else if (*head == first)
        *head = list_entry((*head)->lru.next, struct page, lru);
    list_del_init(&first->lru);
}

// Moves the zspage to the list its use now calls for; the new group.
fullness_group fix_fullness_group(struct size_class *cls, struct page *first)
{
    unsigned int class_idx;
    fullness_group cur;
    get_zspage_mapping(first, &class_idx, &cur);
    fullness_group now = get_fullness_group(first);
    if (now == cur)
        return now;
    remove_zspage(first, cls, cur);
    insert_zspage(first, cls, now);
    set_zspage_mapping(first, class_idx, now);
    return now;
}

void reset_page(struct page *page)
{
    ClearPagePrivate(page);
    ClearPagePrivate2(page);
    set_page_private(page, 0);
    page->mapping = nullptr;
    page->freelist = nullptr;
    page_mapcount_reset(page);
}

void free_zspage(struct page *first)
{
    struct page *head = (struct page *)page_private(first);
    reset_page(first);
    __free_page(first);
    if (!head)
        return;
    // The second page heads the circular list of the later ones.
    struct page *nextp, *tmp;
    list_for_each_entry_safe(nextp, tmp, &head->lru, lru)
    {
        list_del(&nextp->lru);
        reset_page(nextp);
        __free_page(nextp);
    }
    reset_page(head);
    __free_page(head);
}

// Threads every object onto the free list, page by page, in address order.
void init_zspage(struct page *first, struct size_class *cls)
{
    int n = 0;
    for (struct page *page = first; page; n++) {
        struct page *next_page = get_next_page(page);
        unsigned long off = (unsigned long)zs_first_obj_offset(cls->size, n);
        if (page != first)
            page->index = off;
        char *vaddr = (char *)kmap_atomic(page);
        struct link_free *link = (struct link_free *)(vaddr + off);
        unsigned long i = 1;
        while ((off += (unsigned long)cls->size) < PAGE_SIZE) {
            link->next = obj_location_to_handle(page, i++);
            link = (struct link_free *)((char *)link + cls->size);
        }
        // The last object starting here: the next page's first follows.
        link->next = obj_location_to_handle(next_page, 0);
        kunmap_atomic(vaddr);
        page = next_page;
    }
}

struct page *alloc_zspage(struct size_class *cls, gfp_t flags)
{
    struct page *first = nullptr, *prev = nullptr;
    for (int i = 0; i < cls->pages_per_zspage; i++) {
        struct page *page = alloc_page(flags);
        if (!page) {
            if (first)
                free_zspage(first);
            return nullptr;
        }
        INIT_LIST_HEAD(&page->lru);
        if (i == 0) {
            SetPagePrivate(page);
            set_page_private(page, 0);
            first = page;
            first->inuse = 0;
            first->objects = 0;
            first->frozen = 0;
        }
        if (i == 1)
            set_page_private(first, (unsigned long)page);
        if (i >= 1)
            page->first_page = first;
        if (i >= 2)
            list_add(&page->lru, &prev->lru);
        if (i == cls->pages_per_zspage - 1)
            SetPagePrivate2(page);
        prev = page;
    }
    init_zspage(first, cls);
    first->freelist = (void *)obj_location_to_handle(first, 0);
    first->objects = (unsigned)(cls->pages_per_zspage * (int)PAGE_SIZE / cls->size);
    return first;
}

struct page *find_get_zspage(struct size_class *cls)
{
    for (int i = 0; i < _ZS_NR_FULLNESS_GROUPS; i++)
        if (cls->fullness_list[i])
            return cls->fullness_list[i];
    return nullptr;
}

// The page an object starts in, its class and its offset in that page.
unsigned long locate(struct zs_pool *pool, unsigned long handle, struct page **page, struct size_class **cls)
{
    unsigned long obj_idx;
    obj_handle_to_location(handle, page, &obj_idx);
    unsigned int class_idx;
    fullness_group fg;
    get_zspage_mapping(get_first_page(*page), &class_idx, &fg);
    *cls = &pool->size_class[class_idx];
    return obj_idx_to_offset(*page, obj_idx, (*cls)->size);
}

// Between a straddling object's two halves and the copy buffer.
void copy_straddling(struct page *page, unsigned long off, int size, char *buf, bool to_buf)
{
    struct page *halves[2] = {page, get_next_page(page)};
    unsigned long first_len = PAGE_SIZE - off;
    unsigned long lens[2] = {first_len, (unsigned long)size - first_len};
    unsigned long offs[2] = {off, 0};
    for (int i = 0; i < 2; i++) {
        char *vaddr = (char *)kmap_atomic(halves[i]);
        if (to_buf)
            memcpy(buf, vaddr + offs[i], lens[i]);
        else
            memcpy(vaddr + offs[i], buf, lens[i]);
        kunmap_atomic(vaddr);
        buf += lens[i];
    }
}

int zs_cpu_up(unsigned int cpu)
{
    struct mapping_area *area = &per_cpu(zs_map_area, cpu);
    if (area->vm_buf)
        return 0;
    area->vm_buf = (char *)__get_free_page(GFP_KERNEL_CTX);
    return area->vm_buf ? 0 : -ENOMEM;
}

void zs_cpu_down(unsigned int cpu)
{
    struct mapping_area *area = &per_cpu(zs_map_area, cpu);
    if (area->vm_buf)
        free_page((unsigned long)area->vm_buf);
    area->vm_buf = nullptr;
}

int zs_cpu_notifier(struct notifier_block *, unsigned long action, void *pcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)pcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        return notifier_from_errno(zs_cpu_up(cpu));
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        zs_cpu_down(cpu);
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block zs_cpu_nb = {.notifier_call = zs_cpu_notifier, .next = nullptr, .priority = 0};

} // namespace

extern "C" {

struct zs_pool *zs_create_pool(gfp_t flags)
{
    struct zs_pool *pool = (struct zs_pool *)kzalloc(sizeof(*pool), GFP_KERNEL_CTX);
    if (!pool)
        return nullptr;
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
        struct size_class *cls = &pool->size_class[i];
        cls->size = zs_class_size(i);
        cls->index = (unsigned int)i;
        spin_lock_init(&cls->lock);
        cls->pages_per_zspage = zs_pages_per_zspage(cls->size);
    }
    pool->flags = flags;
    return pool;
}
EXPORT_SYMBOL(zs_create_pool);

void zs_destroy_pool(struct zs_pool *pool)
{
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
        struct size_class *cls = &pool->size_class[i];
        for (int fg = 0; fg < _ZS_NR_FULLNESS_GROUPS; fg++)
            if (cls->fullness_list[fg])
                pr_info("Freeing non-empty class with size %db, fullness group %d\n", cls->size, fg);
    }
    kfree(pool);
}
EXPORT_SYMBOL(zs_destroy_pool);

unsigned long zs_malloc(struct zs_pool *pool, size_t size)
{
    if (unlikely(!size || size > (size_t)ZS_MAX_ALLOC_SIZE))
        return 0;
    struct size_class *cls = &pool->size_class[zs_size_class_index((int)size)];
    spin_lock(&cls->lock);
    struct page *first = find_get_zspage(cls);
    if (!first) {
        // Pages are allocated outside the lock: the pool's flags may sleep.
        spin_unlock(&cls->lock);
        first = alloc_zspage(cls, pool->flags);
        if (unlikely(!first))
            return 0;
        set_zspage_mapping(first, cls->index, ZS_EMPTY);
        spin_lock(&cls->lock);
        cls->pages_allocated += (u64)cls->pages_per_zspage;
    }
    unsigned long handle = (unsigned long)first->freelist;
    struct page *m_page;
    unsigned long m_objidx;
    obj_handle_to_location(handle, &m_page, &m_objidx);
    unsigned long m_offset = obj_idx_to_offset(m_page, m_objidx, cls->size);
    char *vaddr = (char *)kmap_atomic(m_page);
    struct link_free *link = (struct link_free *)(vaddr + m_offset);
    first->freelist = (void *)link->next;
    // The first word, the free link, never straddles: objects are at
    // least 64 bytes and start on a 16-byte boundary.
    memset(link, ZS_ALLOC_FILL, 4);
    kunmap_atomic(vaddr);
    first->inuse++;
    fix_fullness_group(cls, first);
    spin_unlock(&cls->lock);
    return handle;
}
EXPORT_SYMBOL(zs_malloc);

void zs_free(struct zs_pool *pool, unsigned long obj)
{
    if (unlikely(!obj))
        return;
    struct page *f_page;
    struct size_class *cls;
    unsigned long f_offset = locate(pool, obj, &f_page, &cls);
    struct page *first = get_first_page(f_page);

    spin_lock(&cls->lock);
    char *vaddr = (char *)kmap_atomic(f_page);
    struct link_free *link = (struct link_free *)(vaddr + f_offset);
    link->next = (unsigned long)first->freelist;
    kunmap_atomic(vaddr);
    first->freelist = (void *)obj;
    first->inuse--;
    fullness_group fg = fix_fullness_group(cls, first);
    if (fg == ZS_EMPTY)
        cls->pages_allocated -= (u64)cls->pages_per_zspage;
    spin_unlock(&cls->lock);
    if (fg == ZS_EMPTY)
        free_zspage(first);
}
EXPORT_SYMBOL(zs_free);

void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm)
{
    BUG_ON(!handle);
    // The mapping area is per processor and a straddling copy cannot
    // be made from interrupt context under a mapping in progress.
    BUG_ON(in_interrupt());
    struct page *page;
    struct size_class *cls;
    unsigned long off = locate(pool, handle, &page, &cls);

    preempt_disable();
    struct mapping_area *area = this_cpu_ptr(&zs_map_area);
    area->vm_mm = mm;
    if (off + (unsigned long)cls->size <= PAGE_SIZE) {
        area->vm_addr = (char *)kmap_atomic(page);
        return area->vm_addr + off;
    }
    // Straddling: both halves through the copy buffer.
    pagefault_disable();
    if (mm != ZS_MM_WO)
        copy_straddling(page, off, cls->size, area->vm_buf, true);
    return area->vm_buf;
}
EXPORT_SYMBOL(zs_map_object);

void zs_unmap_object(struct zs_pool *pool, unsigned long handle)
{
    BUG_ON(!handle);
    struct page *page;
    struct size_class *cls;
    unsigned long off = locate(pool, handle, &page, &cls);

    struct mapping_area *area = this_cpu_ptr(&zs_map_area);
    if (off + (unsigned long)cls->size <= PAGE_SIZE) {
        kunmap_atomic(area->vm_addr);
    } else {
        if (area->vm_mm != ZS_MM_RO)
            copy_straddling(page, off, cls->size, area->vm_buf, false);
        pagefault_enable();
    }
    preempt_enable();
}
EXPORT_SYMBOL(zs_unmap_object);

u64 zs_get_total_size_bytes(struct zs_pool *pool)
{
    u64 npages = 0;
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
        struct size_class *cls = &pool->size_class[i];
        spin_lock(&cls->lock);
        npages += cls->pages_allocated;
        spin_unlock(&cls->lock);
    }
    return npages << PAGE_SHIFT;
}
EXPORT_SYMBOL(zs_get_total_size_bytes);

int __init zs_init(void)
{
    cpu_maps_update_begin();
    __register_cpu_notifier(&zs_cpu_nb);
    int ret = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        ret = zs_cpu_up(cpu);
        if (ret)
            break;
    }
    if (ret) {
        for_each_online_cpu(cpu) zs_cpu_down(cpu);
        __unregister_cpu_notifier(&zs_cpu_nb);
    }
    cpu_maps_update_done();
    return ret;
}
device_initcall(zs_init);

} // extern "C"
