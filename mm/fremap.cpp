// Nonlinear file mappings.  While this call is absent no area is ever
// nonlinear, which the mapping code relies on.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>

extern "C" long sys_remap_file_pages(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
    NOT_BUILT("rearranging file pages in a mapping (remap_file_pages)");
    return -ENOSYS;
}
