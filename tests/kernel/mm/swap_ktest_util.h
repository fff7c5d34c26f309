// Shared by the swap suites: a swap-cache page written to its slot as
// reclaim writes it, waited for.
#pragma once

#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/swap.h>
#include <tovix/writeback.h>

// The page is locked, in the swap cache and clean of other writers; the
// result is swap_writepage's.
static inline int swap_write_and_wait(struct page *page)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.for_reclaim = 1;
    ClearPageDirty(page);
    int ret = swap_writepage(page, &wbc);
    wait_on_page_writeback(page);
    return ret;
}
