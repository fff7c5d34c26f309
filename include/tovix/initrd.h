// The initial RAM disk the boot loader placed in memory: its kernel
// addresses once start-up has made it reachable (moved below the end of
// the direct mapping if needed); both 0 when there is none.
#pragma once

extern "C" {
extern unsigned long initrd_start, initrd_end;
// The RAM disk may lie below the first frame the allocator manages.
extern int initrd_below_start_ok;
}
