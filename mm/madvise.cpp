// Advice about the use of memory ranges.  Nothing takes advice yet, so
// no area is ever marked mergeable or given an access-pattern hint.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>

extern "C" long sys_madvise(unsigned long, size_t, int)
{
    NOT_BUILT("advice about memory ranges (madvise)");
    return -ENOSYS;
}
