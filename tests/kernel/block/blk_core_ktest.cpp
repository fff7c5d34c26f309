#include <tovix/blkdev.h>
#include <tovix/ktest.h>
