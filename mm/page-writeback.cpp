// Dirty pages.  Dirtying a file page and keeping the amount of dirty
// data in bounds come with the file systems and their writeback; until
// then the calls report the hole and change nothing.  (An anonymous
// page's dirty state lives in its page-table entries: the fault paths
// never need these calls for it.)
#include <tovix/mm.h>
#include <tovix/not_built.h>

extern "C" {

int set_page_dirty(struct page *)
{
    NOT_BUILT("set_page_dirty (file-page dirtying)");
    return 0;
}

void balance_dirty_pages_ratelimited(struct address_space *)
{
    NOT_BUILT("balance_dirty_pages_ratelimited (dirty-page throttling)");
}

} // extern "C"
