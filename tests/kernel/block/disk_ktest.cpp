// Disks on the test block driver.
#include <tovix/genhd.h>
#include <tovix/ktest.h>

#include "tbd/tbd.h"

namespace {

void disk_registered(ktest *t)
{
    struct tbd_device *dev = tbd_get(0);
    KT_EXPECT(t, dev != nullptr);
}

} // namespace

KTEST_SUITE(disk, KTEST_CASE(disk_registered));
