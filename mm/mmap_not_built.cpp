// The commit charge comes with memory mappings.  Until then nothing may
// be charged: every request is refused.
#include <tovix/errno.h>
#include <tovix/mman.h>
#include <tovix/not_built.h>

extern "C" int __vm_enough_memory(struct mm_struct *, long, int)
{
    NOT_BUILT("__vm_enough_memory (the commit charge)");
    return -ENOMEM;
}
