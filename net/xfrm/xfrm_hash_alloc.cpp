// Table memory of the policy and state databases: small tables from the
// general allocator, larger ones as whole page blocks (the hash
// distribution over virtual memory is off in this system).
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/xfrm_policy.h>

namespace {

unsigned int xfrm_hash_order(unsigned int sz)
{
    unsigned int order = 0;
    while (((unsigned int)PAGE_SIZE << order) < sz)
        order++;
    return order;
}

} // namespace

extern "C" {

struct hlist_head *xfrm_hash_alloc(unsigned int sz)
{
    if (sz <= (unsigned int)PAGE_SIZE)
        return static_cast<struct hlist_head *>(kzalloc(sz, GFP_KERNEL_CTX));
    return reinterpret_cast<struct hlist_head *>(
        __get_free_pages(GFP_KERNEL_CTX | GFP_QUIET | GFP_ZEROED, xfrm_hash_order(sz)));
}

void xfrm_hash_free(struct hlist_head *n, unsigned int sz)
{
    if (sz <= (unsigned int)PAGE_SIZE)
        kfree(n);
    else
        free_pages(reinterpret_cast<unsigned long>(n), xfrm_hash_order(sz));
}

} // extern "C"
