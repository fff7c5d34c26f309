// The kexec loader's segment building, shared by its normal load and its
// crash load ("-p", in a file of its own): an ELF kernel, an archive and a
// command line become kexec segments, with a multiboot information page
// for the kernel's hand-off shim and an entry stub, since the relocation
// stub enters the image with every register zero.
#pragma once

#include <uapi/tovix/kexec.h>

#include "runtime/ulib.h"

namespace kx {

constexpr u32 PAGE = 4096;
constexpr u32 MULTIBOOT_BOOTLOADER_MAGIC = 0x2BADB002;

// One range of /sys/firmware/memmap (end exclusive), with its multiboot
// type (1 RAM, 2 reserved, 3 ACPI tables, 4 ACPI NVS, 5 unusable).
struct mem_range {
    u64 start, end;
    u32 type;
};
constexpr int MAX_RANGES = 64;

struct plan {
    kexec_segment segs[KEXEC_SEGMENT_MAX];
    int nr = 0;
    unsigned long entry = 0;
    // The kernel's physical extent, page-rounded, and its ELF entry.
    u32 kernel_lo = 0, kernel_hi = 0, kernel_entry = 0;
    mem_range ranges[MAX_RANGES];
    int nr_ranges = 0;
};

// Anonymous memory, zeroed: null on failure.
void *alloc(size_t size);
// A whole file into fresh memory: 0 or a negative error.
long read_whole_file(const char *path, unsigned char **data, size_t *size);
// /sys/firmware/memmap into p.ranges, sorted by start: count or a negative
// error.
int read_memmap(plan &p);
// One segment: -E2BIG when the plan is full.
int add_segment(plan &p, const void *buf, size_t bufsz, u32 mem, size_t memsz);
// The ELF file's load segments at their physical addresses (merged where
// their pages meet): 0, -ENOEXEC for a file that is not a 32-bit x86
// executable, -ENOMEM.
int add_elf(plan &p, const unsigned char *data, size_t size);
// Highest page-aligned address in RAM below `limit` where `size` bytes fit
// clear of the kernel: 0 when nothing fits.
u32 place_high(const plan &p, size_t size, u64 limit);
// The information page at `at`: the command line (after an image name the
// shim drops), the archive at `initrd` (size 0: none) as the one module,
// the memory map, and the stub that enters the kernel with EAX = the
// multiboot magic and EBX = the page; the plan's entry becomes the stub.
int add_multiboot(plan &p, u32 at, const char *cmdline, u32 initrd, size_t initrd_size);
// kexec_load with the plan: 0 or a negative error.
long load(const plan &p, unsigned long flags);

} // namespace kx

// The crash load, "-p" (its own file): argc/argv after "-p".
extern "C" int kexec_crash_main(int argc, char **argv) __attribute__((weak));
