// Weak stand-ins for the calls the reverse map, the LRU and the user-page
// access code make into services built alongside them; each answers what
// "nothing there" means and is overridden by the real definition at link
// time.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/sysctl.h>

extern "C" {

__attribute__((weak)) struct address_space *page_mapping(struct page *page)
{
    // No swap cache and no merged pages: a file page's owner, else none.
    unsigned long m = (unsigned long)page->mapping;
    return (m & PAGE_MAPPING_ANON) ? nullptr : (struct address_space *)m;
}

__attribute__((weak)) int proc_doulongvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_doulongvec_minmax (sysctl unsigned-long handler)");
    return -ENOSYS;
}

} // extern "C"
