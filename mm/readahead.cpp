// Readahead: each open file's window state, and the triggers the read
// and fault paths pull.
//
// Only the window's start state is built: reading ahead itself waits for
// the block layer's request plugging and a device that reads, so the
// triggers return at once and every page is read when it is asked for.
#include <tovix/backing-dev.h>
#include <tovix/fs.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>

namespace {

// No window is ever larger (2 MiB).
constexpr unsigned long MAX_SANE_READAHEAD_PAGES = 512;

} // namespace

extern "C" {

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
    ra->ra_pages = (unsigned int)mapping->backing_dev_info->ra_pages;
    ra->prev_pos = -1;
}

unsigned long max_sane_readahead(unsigned long nr)
{
    return nr < MAX_SANE_READAHEAD_PAGES ? nr : MAX_SANE_READAHEAD_PAGES;
}

void page_cache_sync_readahead(struct address_space *, struct file_ra_state *ra, struct file *, pgoff_t,
                               unsigned long)
{
    if (!ra->ra_pages)
        return; // readahead is off for this file: nothing was asked
    NOT_BUILT("page_cache_sync_readahead (readahead)");
}

void page_cache_async_readahead(struct address_space *, struct file_ra_state *ra, struct file *,
                                struct page *, pgoff_t, unsigned long)
{
    if (!ra->ra_pages)
        return;
    NOT_BUILT("page_cache_async_readahead (readahead)");
}

unsigned long ra_submit(struct file_ra_state *, struct address_space *, struct file *)
{
    NOT_BUILT("ra_submit (readahead)");
    return 0;
}

} // extern "C"
