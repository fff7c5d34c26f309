// The image core: checking the segments, the entry list, and the page
// allocator that keeps every source page either its own destination or
// nobody's, so that the relocation stub's final swap never overwrites data
// it has still to read.
//
// This file owns no global state and touches pages only through the
// image's `kimage_page_ops`: the kernel hands it real pages, the host tests
// a fake pool.  Callers hold `kexec_mutex`.
#include <tovix/kexec.h>
#include <tovix/errno.h>
#include <tovix/mm_types.h>
#include <tovix/string.h>

namespace {

constexpr unsigned long KPAGE_SIZE = 4096;
constexpr unsigned long KPAGE_OFFSET_MASK = KPAGE_SIZE - 1;
constexpr kimage_entry_t KPAGE_MASK = ~static_cast<kimage_entry_t>(KPAGE_OFFSET_MASK);
// Slots of an indirection page; the last one holds the link to the next.
constexpr unsigned long ENTRIES_PER_PAGE = KPAGE_SIZE / sizeof(kimage_entry_t);

inline const kimage_page_ops &ops(kimage *image) { return *image->page_ops; }

inline u64 seg_start(const kexec_segment &s) { return static_cast<u64>(reinterpret_cast<uintptr_t>(s.mem)); }
inline u64 seg_end(const kexec_segment &s) { return seg_start(s) + static_cast<u64>(s.memsz); }

// The mapping of the indirection page an entry names.
kimage_entry_t *entry_page(kimage *image, kimage_entry_t entry)
{
    struct page *p = ops(image).phys_to_page(static_cast<phys_addr_t>(entry & KPAGE_MASK));
    return static_cast<kimage_entry_t *>(ops(image).page_address(p));
}

void free_entry_page(kimage *image, kimage_entry_t entry)
{
    ops(image).free_pages(ops(image).phys_to_page(static_cast<phys_addr_t>(entry & KPAGE_MASK)), 0);
}

void free_page_list(kimage *image, list_head *list)
{
    while (!list_empty(list)) {
        struct page *p = list_first_entry(list, struct page, lru);
        list_del(&p->lru);
        ops(image).free_pages(p, static_cast<unsigned int>(p->private_));
    }
}

// A loop over the entry list: `ptr` points at each entry in turn, an
// indirection entry's page is entered after the entry itself was seen.
template <typename Fn> void for_each_entry(kimage *image, Fn &&fn)
{
    kimage_entry_t *ptr = &image->head;
    for (;;) {
        kimage_entry_t entry = *ptr;
        if (!entry || (entry & IND_DONE))
            return;
        fn(ptr);
        if (entry & IND_INDIRECTION)
            ptr = entry_page(image, entry);
        else
            ptr++;
    }
}

} // namespace

extern "C" {

int kimage_init(struct kimage *image, unsigned long entry, unsigned long nr_segments,
                const struct kexec_segment *segments, const struct kimage_page_ops *page_ops)
{
    image->head = 0;
    image->entry = &image->head;
    image->last_entry = &image->head;
    image->control_page = ~0ul;
    image->start = entry;
    image->type = KEXEC_TYPE_DEFAULT;
    image->page_ops = page_ops;
    INIT_LIST_HEAD(&image->control_pages);
    INIT_LIST_HEAD(&image->dest_pages);
    INIT_LIST_HEAD(&image->unuseable_pages);

    if (nr_segments > KEXEC_SEGMENT_MAX)
        return -EINVAL;
    image->nr_segments = nr_segments;
    for (unsigned long i = 0; i < nr_segments; i++)
        image->segment[i] = segments[i];

    // The ends are summed in 64 bits: a 32-bit end that wraps past 4 GiB
    // would be aligned, would look like a low address to the overlap test
    // and, for a crash image, like a range inside the region.
    for (unsigned long i = 0; i < nr_segments; i++) {
        const kexec_segment &s = image->segment[i];
        if ((seg_start(s) & KPAGE_OFFSET_MASK) || (seg_end(s) & KPAGE_OFFSET_MASK))
            return -EADDRNOTAVAIL;
        if (seg_end(s) > KEXEC_DESTINATION_MEMORY_LIMIT)
            return -EADDRNOTAVAIL;
    }
    for (unsigned long i = 0; i < nr_segments; i++)
        for (unsigned long j = 0; j < i; j++) {
            const kexec_segment &a = image->segment[i], &b = image->segment[j];
            if (seg_start(a) < seg_end(b) && seg_end(a) > seg_start(b))
                return -EINVAL;
        }
    for (unsigned long i = 0; i < nr_segments; i++)
        if (image->segment[i].bufsz > image->segment[i].memsz)
            return -EINVAL;
    return 0;
}

int kimage_is_destination_range(struct kimage *image, u64 start, u64 end)
{
    for (unsigned long i = 0; i < image->nr_segments; i++)
        if (end > seg_start(image->segment[i]) && start < seg_end(image->segment[i]))
            return 1;
    return 0;
}

struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
    const unsigned long count = 1ul << order;
    LIST_HEAD(extra_pages);
    struct page *pages = nullptr;
    for (;;) {
        pages = ops(image).alloc_pages(GFP_KERNEL_CTX, order);
        if (!pages)
            break;
        pages->private_ = order;
        u64 addr = ops(image).page_to_phys(pages);
        u64 eaddr = addr + static_cast<u64>(count) * KPAGE_SIZE;
        // The stub runs from these pages identity-mapped: below the
        // kernel's own addresses, and never where the image goes.
        if ((eaddr >> 12) >= (KEXEC_CONTROL_MEMORY_LIMIT >> 12) || kimage_is_destination_range(image, addr, eaddr)) {
            list_add(&pages->lru, &extra_pages);
            continue;
        }
        list_add(&pages->lru, &image->control_pages);
        break;
    }
    free_page_list(image, &extra_pages);
    return pages;
}

int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
    if (*image->entry != 0)
        image->entry++;
    if (image->entry == image->last_entry) {
        struct page *p = kimage_alloc_page(image, GFP_KERNEL_CTX, KIMAGE_NO_DEST);
        if (!p)
            return -ENOMEM;
        auto *ind_page = static_cast<kimage_entry_t *>(ops(image).page_address(p));
        *image->entry = static_cast<kimage_entry_t>(ops(image).page_to_phys(p)) | IND_INDIRECTION;
        image->entry = ind_page;
        image->last_entry = ind_page + ENTRIES_PER_PAGE - 1;
    }
    *image->entry = entry;
    image->entry++;
    *image->entry = 0;
    return 0;
}

int kimage_set_destination(struct kimage *image, unsigned long destination)
{
    destination &= KPAGE_MASK;
    int result = kimage_add_entry(image, destination | IND_DESTINATION);
    if (result == 0)
        image->destination = destination;
    return result;
}

int kimage_add_page(struct kimage *image, unsigned long page)
{
    page &= KPAGE_MASK;
    int result = kimage_add_entry(image, page | IND_SOURCE);
    if (result == 0)
        image->destination += KPAGE_SIZE;
    return result;
}

void kimage_terminate(struct kimage *image)
{
    if (*image->entry != 0)
        image->entry++;
    *image->entry = IND_DONE;
}

void kimage_walk_entries(struct kimage *image, void (*fn)(kimage_entry_t *entry, void *arg), void *arg)
{
    for_each_entry(image, [&](kimage_entry_t *ptr) { fn(ptr, arg); });
}

kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long page)
{
    kimage_entry_t *found = nullptr;
    unsigned long destination = 0;
    for_each_entry(image, [&](kimage_entry_t *ptr) {
        kimage_entry_t entry = *ptr;
        if (found)
            return;
        if (entry & IND_DESTINATION) {
            destination = entry & KPAGE_MASK;
        } else if (entry & IND_SOURCE) {
            if (page == destination)
                found = ptr;
            destination += KPAGE_SIZE;
        }
    });
    return found;
}

struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination)
{
    // A page found earlier that is exactly this destination.
    struct page *p;
    list_for_each_entry(p, &image->dest_pages, lru) {
        if (ops(image).page_to_phys(p) == static_cast<phys_addr_t>(destination)) {
            list_del(&p->lru);
            return p;
        }
    }
    for (;;) {
        p = ops(image).alloc_pages(gfp_mask, 0);
        if (!p)
            return nullptr;
        p->private_ = 0;
        phys_addr_t addr = ops(image).page_to_phys(p);
        // The entries hold 32-bit addresses.
        if (addr >= KEXEC_SOURCE_MEMORY_LIMIT) {
            list_add(&p->lru, &image->unuseable_pages);
            continue;
        }
        if (addr == static_cast<phys_addr_t>(destination))
            return p;
        if (!kimage_is_destination_range(image, addr, addr + KPAGE_SIZE))
            return p;

        // Somebody's destination.  If its data already sits in a source
        // page, the data moves here (its final place) and the old source
        // page, nobody's destination, serves this caller.
        kimage_entry_t *old = kimage_dst_used(image, static_cast<unsigned long>(addr));
        if (!old) {
            list_add(&p->lru, &image->dest_pages);
            continue;
        }
        phys_addr_t old_addr = static_cast<phys_addr_t>(*old & KPAGE_MASK);
        struct page *old_page = ops(image).phys_to_page(old_addr);
        void *dst = ops(image).kmap(p);
        void *src = ops(image).kmap(old_page);
        memcpy(dst, src, KPAGE_SIZE);
        ops(image).kunmap(old_page, src);
        ops(image).kunmap(p, dst);
        *old = static_cast<kimage_entry_t>(addr) | (*old & ~KPAGE_MASK);
        if (!(gfp_mask & GFP_ZONE_HIGHMEM) && ops(image).is_highmem(old_page)) {
            ops(image).free_pages(old_page, 0);
            continue;
        }
        old_page->private_ = 0;
        return old_page;
    }
}

int kimage_load_normal_segment(struct kimage *image, unsigned long index)
{
    const kexec_segment &segment = image->segment[index];
    unsigned long maddr = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(segment.mem));
    size_t ubytes = segment.bufsz, mbytes = segment.memsz;
    const unsigned char *buf = static_cast<const unsigned char *>(segment.buf);

    int result = kimage_set_destination(image, maddr);
    if (result < 0)
        return result;
    while (mbytes) {
        struct page *p = kimage_alloc_page(image, GFP_HIGHUSER_CTX, maddr & KPAGE_MASK);
        if (!p)
            return -ENOMEM;
        result = kimage_add_page(image, static_cast<unsigned long>(ops(image).page_to_phys(p)));
        if (result < 0) {
            ops(image).free_pages(p, 0);
            return result;
        }
        auto *ptr = static_cast<unsigned char *>(ops(image).kmap(p));
        memset(ptr, 0, KPAGE_SIZE);
        size_t offset = maddr & KPAGE_OFFSET_MASK;
        size_t mchunk = KPAGE_SIZE - offset < mbytes ? KPAGE_SIZE - offset : mbytes;
        size_t uchunk = ubytes < mchunk ? ubytes : mchunk;
        result = uchunk ? ops(image).copy_in(ptr + offset, buf, uchunk) : 0;
        ops(image).kunmap(p, ptr);
        if (result)
            return -EFAULT;
        ubytes -= uchunk;
        maddr += mchunk;
        buf += mchunk;
        mbytes -= mchunk;
    }
    return 0;
}

void kimage_free_pages(struct kimage *image)
{
    if (!image->page_ops)
        return;
    free_page_list(image, &image->dest_pages);
    free_page_list(image, &image->unuseable_pages);
    // An indirection page is freed only once the walk has left it.
    kimage_entry_t ind = 0;
    for_each_entry(image, [&](kimage_entry_t *ptr) {
        kimage_entry_t entry = *ptr;
        if (entry & IND_INDIRECTION) {
            if (ind & IND_INDIRECTION)
                free_entry_page(image, ind);
            ind = entry;
        } else if (entry & IND_SOURCE) {
            free_entry_page(image, entry);
        }
    });
    if (ind & IND_INDIRECTION)
        free_entry_page(image, ind);
    free_page_list(image, &image->control_pages);
    image->head = 0;
    image->entry = image->last_entry = &image->head;
}

} // extern "C"
