// Which pages of a range are resident.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>

extern "C" long sys_mincore(unsigned long, size_t, unsigned char *)
{
    NOT_BUILT("page residency reports (mincore)");
    return -ENOSYS;
}
