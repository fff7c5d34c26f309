// Page-block isolation: a block marked MIGRATE_ISOLATE hands out none of
// its free pages, and pages freed into it stay off the free counts, so a
// range can be emptied (by migrating what is in use) and then taken or
// retired.  Range arguments are page-block aligned.
#pragma once

#include <tovix/mm.h>

extern "C" {

// 0, or -EBUSY when the block holds a page that cannot move.
int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages);
// Back to `migratetype`, free pages included (no-op on a block that is not
// isolated).
void unset_migratetype_isolate(struct page *page, unsigned migratetype);
// Isolates every block of [start_pfn, end_pfn); on a failure the blocks
// already done go back to `migratetype` and the answer is -EBUSY.
int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, unsigned migratetype,
                             bool skip_hwpoisoned_pages);
int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, unsigned migratetype);
// 0 when every page of the range is free and on an isolated block (or,
// with skip_hwpoisoned_pages, poisoned); -EBUSY otherwise.
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages);
// Migration target for a page of an isolated range.
struct page *alloc_migrate_target(struct page *page, unsigned long private_, int **result);

} // extern "C"
