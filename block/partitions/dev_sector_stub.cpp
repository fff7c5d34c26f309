// Stand-in for the block device files' sector reads, which the scan uses
// and which are not part of the kernel yet.  Delete this file when the
// block device files provide read_dev_sector and put_dev_sector.
#include "check.h"

#include <tovix/not_built.h>

extern "C" unsigned char *read_dev_sector(struct block_device *, sector_t, Sector *p)
{
    NOT_BUILT("block device sector reads");
    p->v = nullptr;
    return nullptr;
}

extern "C" void put_dev_sector(Sector) {}
