// Swap areas as the VM sees them while none can exist: no swap entry is
// ever made, so the free and total counts stay 0 and a page is shared
// only through its mappings.
#include <tovix/mm.h>
#include <tovix/swap.h>

extern "C" {

long nr_swap_pages;
long total_swap_pages;

// A write fault may reuse the page in place when no other mapping sees
// it; with no swap there is no swap-cache reference to weigh in.
int reuse_swap_page(struct page *page)
{
    return page_mapcount(page) <= 1;
}

} // extern "C"
