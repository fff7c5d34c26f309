// The swap cache and the slot calls reclaim makes.  Swap areas are not
// built yet: no slot can be had, so no page ever enters the swap cache and
// the calls that act on a swap-cache page cannot be reached.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/pagevec.h>
#include <tovix/swap.h>

extern "C" {

// No swap area is configured: there is no free slot.
swp_entry_t get_swap_page(void) { return swp_entry_t{0}; }

// Without a slot the page stays where it is.
int add_to_swap(struct page *, struct list_head *) { return get_swap_page().val != 0; }

// Only a swap-cache page has a slot to free.
int try_to_free_swap(struct page *page)
{
    if (!PageSwapCache(page))
        return 0;
    NOT_BUILT("try_to_free_swap (swap areas)");
    return 0;
}

void __delete_from_swap_cache(struct page *) { NOT_BUILT("__delete_from_swap_cache (swap areas)"); }
void delete_from_swap_cache(struct page *) { NOT_BUILT("delete_from_swap_cache (swap areas)"); }
void swapcache_free(swp_entry_t, struct page *) { NOT_BUILT("swapcache_free (swap areas)"); }
int page_swapcount(struct page *) { return 0; }
int swap_duplicate(swp_entry_t)
{
    NOT_BUILT("swap_duplicate (swap areas)");
    return -EINVAL;
}
struct page *lookup_swap_cache(swp_entry_t) { return nullptr; }
int swap_writepage(struct page *, struct writeback_control *)
{
    NOT_BUILT("swap_writepage (swap areas)");
    return 0;
}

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
