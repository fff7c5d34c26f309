// The initial RAM disk the boot loader placed in memory: its kernel
// addresses once start-up has made it reachable (moved below the end of
// the direct mapping if needed); both 0 when there is none, and again once
// rootfs was filled from it.
#pragma once

extern "C" {
extern unsigned long initrd_start, initrd_end;
// The RAM disk may lie below the first frame the allocator manages.
extern int initrd_below_start_ok;
// "noinitrd" clears it; "load_ramdisk=" (0-3) is only recorded.
extern int mount_initrd;
extern int rd_doload;

// Gives the RAM disk's pages [start, end) back to the page allocator.
void free_initrd_mem(unsigned long start, unsigned long end);
// Unpacks len bytes of (possibly compressed, possibly concatenated) cpio
// archives into the current directory's tree: null, or the text of the
// first error (what was made before it stays).  Start-up only.
const char *unpack_to_rootfs(char *buf, unsigned long len);
// The rootfs-level initcall: the built-in archive, then the RAM disk.
int populate_rootfs(void);
// What prepare_namespace asks of the RAM-disk loader: the "/dev/ram" node
// (unless "noinitrd"), no "/initrd.image"; always 0 (the root is never a
// RAM disk).
int initrd_load(void);
}
