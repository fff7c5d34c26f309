// Writing a mapped file range back to its file: the page cache's
// write-back comes with the file systems.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>

extern "C" long sys_msync(unsigned long, size_t, int)
{
    NOT_BUILT("writing back mapped file ranges (msync)");
    return -ENOSYS;
}
