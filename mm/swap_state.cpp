// The swap cache's release calls.  No page can be in the swap cache
// without swap areas, so releasing a page is releasing its reference.
#include <tovix/mm.h>
#include <tovix/pagevec.h>
#include <tovix/swap.h>

extern "C" {

void free_page_and_swap_cache(struct page *page) { put_page(page); }

// Unmapping hands over batches of pages: one lru drain, then the release
// in groups of a batch's size so a zone lock is taken once per group.
void free_pages_and_swap_cache(struct page **pages, int nr)
{
    lru_add_drain();
    while (nr) {
        int todo = nr < PAGEVEC_SIZE ? nr : PAGEVEC_SIZE;
        release_pages(pages, todo, false);
        pages += todo;
        nr -= todo;
    }
}

} // extern "C"
