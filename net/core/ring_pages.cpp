// The memory of the rings sockets share with their processes (see
// tovix/ring_pages.h).  Blocks come first from the page allocator without
// retrying, each high-order block split so that mapping its pages one by
// one counts each; then from virtual memory; then from the page allocator
// retrying hard.
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/pagewalk.h>
#include <tovix/ring_pages.h>
#include <tovix/slab.h>
#include <tovix/vmalloc.h>

namespace {

char *alloc_one_pg_vec_page(unsigned int order)
{
    unsigned long addr = __get_free_pages(GFP_KERNEL_CTX | GFP_ZEROED | GFP_QUIET | GFP_FAIL_FAST, order);
    if (!addr) {
        void *v = vzalloc(PAGE_SIZE << order);
        if (v)
            return static_cast<char *>(v);
        addr = __get_free_pages(GFP_KERNEL_CTX | GFP_ZEROED | GFP_RETRY_HARD, order);
        if (!addr)
            return nullptr;
    }
    if (order)
        split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
    return reinterpret_cast<char *>(addr);
}

} // namespace

struct page *pgv_to_page(void *addr)
{
    if (is_vmalloc_addr(addr))
        return vmalloc_to_page(addr);
    return virt_to_page(addr);
}

void free_pg_vec(struct pgv *pg_vec, unsigned int order, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++) {
        char *buf = pg_vec[i].buffer;
        if (!buf)
            continue;
        if (is_vmalloc_addr(buf))
            vfree(buf);
        else
            for (unsigned int p = 0; p < (1u << order); p++)
                free_page(reinterpret_cast<unsigned long>(buf) + p * PAGE_SIZE);
    }
    if (is_vmalloc_addr(pg_vec))
        vfree(pg_vec);
    else
        kfree(pg_vec);
}

struct pgv *alloc_pg_vec(unsigned int block_nr, unsigned int order)
{
    // The caller bounded block_nr: the product fits.
    size_t bytes = (size_t)block_nr * sizeof(struct pgv);
    auto *pg_vec = static_cast<struct pgv *>(bytes <= PAGE_SIZE ? kzalloc(bytes, GFP_KERNEL_CTX) : vzalloc(bytes));
    if (!pg_vec)
        return nullptr;
    for (unsigned int i = 0; i < block_nr; i++) {
        pg_vec[i].buffer = alloc_one_pg_vec_page(order);
        if (!pg_vec[i].buffer) {
            free_pg_vec(pg_vec, order, block_nr);
            return nullptr;
        }
    }
    return pg_vec;
}

int pg_vec_insert(struct vm_area_struct *vma, unsigned long *start, const struct pgv *pg_vec, unsigned int len,
                  unsigned int pages)
{
    for (unsigned int i = 0; i < len; i++) {
        char *kaddr = pg_vec[i].buffer;
        for (unsigned int pg = 0; pg < pages; pg++) {
            int err = vm_insert_page(vma, *start, pgv_to_page(kaddr));
            if (err)
                return err;
            *start += PAGE_SIZE;
            kaddr += PAGE_SIZE;
        }
    }
    return 0;
}

unsigned int pg_vec_order(unsigned int size)
{
    unsigned int order = 0;
    while ((u64)PAGE_SIZE << order < size)
        order++;
    return order;
}
