// Stand-ins for what the per-CPU areas call in parts of memory bring-up
// that are not built yet.  Each reports itself and gives the failure
// answer its interface allows (or stops where there is none); each goes
// when the real one arrives.
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>

extern "C" {

// ---- the page allocator
struct page *__alloc_pages_nodemask(gfp_t, unsigned int, struct zonelist *, nodemask_t *)
{
    NOT_BUILT("__alloc_pages_nodemask (waits for the page allocator)");
    return nullptr;
}
void __free_pages(struct page *, unsigned int) { NOT_BUILT_HALT("__free_pages (waits for the page allocator)"); }
void warn_alloc_failed(gfp_t, unsigned int, const char *, ...)
{
    NOT_BUILT("warn_alloc_failed (waits for the page allocator; the failure goes unreported)");
}

} // extern "C"
