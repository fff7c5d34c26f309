// Buffer heads are not built: no page carries buffers, so the defaults
// that mappings without their own slots fall back on have nothing of
// theirs to handle.
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/writeback.h>

extern "C" {

int __set_page_dirty_buffers(struct page *page)
{
    // Without buffers this is the plain dirtying: the bit, the counts,
    // the tag and the inode.
    if (!PagePrivate(page))
        return __set_page_dirty_nobuffers(page);
    NOT_BUILT("__set_page_dirty_buffers (buffer heads)");
    return 0;
}

void block_invalidatepage(struct page *page, unsigned int, unsigned int)
{
    if (PagePrivate(page))
        NOT_BUILT("block_invalidatepage (buffer heads)");
}

int try_to_free_buffers(struct page *page)
{
    if (PagePrivate(page))
        NOT_BUILT("try_to_free_buffers (buffer heads)");
    return 0;
}

} // extern "C"
