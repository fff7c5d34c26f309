// The physical memory map as the firmware handed it over, before the
// kernel trims or merges it: recorded at start-up, shown read-only in
// /sys/firmware/memmap/N/{start,end,type} from the late initcalls on.
#pragma once

#include <tovix/types.h>

extern "C" {
// One range [start, end) of the given type name, which must live for the
// whole run.  0, or -ENOMEM.
int firmware_map_add_early(u64 start, u64 end, const char *type);
}
