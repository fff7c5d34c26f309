// The loader's "-p" half: the ELF core header a capture kernel finds at
// "elfcorehdr=", describing the dead kernel's notes and memory, and the
// command-line words that send the capture kernel there.  Portable (the
// host tests run it through the capture kernel's own header parser).
#pragma once

#include <cstddef>
#include <cstdint>

// A physical range, end inclusive.
struct crash_mem_range {
    uint64_t start, end;
};

constexpr unsigned CRASH_MAX_RANGES = 64;
constexpr unsigned CRASH_MAX_CPUS = 32;

struct crash_hdr_input {
    // Each CPU's register-note buffer (sysfs crash_notes) and its size.
    const uint64_t *cpu_note_addr;
    unsigned nr_cpu_notes;
    uint32_t cpu_note_size;
    // The VMCOREINFO note (sysfs vmcoreinfo: address and size).
    uint64_t vmcoreinfo_addr;
    uint32_t vmcoreinfo_size;
    // The machine's RAM and the crash region (left out of the dump: it
    // holds the capture kernel, not the dead one).
    const crash_mem_range *ram;
    unsigned nr_ram;
    crash_mem_range region;
};

// RAM minus the region: the ranges into `out` (at most `max`), their count.
unsigned crash_exclude_region(const crash_mem_range *ram, unsigned nr_ram, crash_mem_range region,
                              crash_mem_range *out, unsigned max);

// Writes the header (ELF64, EM_386, ET_CORE): one note segment per CPU,
// one for VMCOREINFO, one load segment per RAM range outside the region.
// Its size, or 0 when `size` is too small or a count is out of range.
size_t crash_build_elfcorehdr(const crash_hdr_input *in, void *buf, size_t size);

// Appends to the NUL-ended command line `cmdline` (of `size` bytes):
// " elfcorehdr=0x<hdr> memmap=exactmap memmap=640K@0 memmap=<n>K@<base>K"
// with `usable` the part of the region the capture kernel may use.
// 0, or -1 when it does not fit (the line is then unchanged).
int crash_cmdline_append(char *cmdline, size_t size, uint64_t hdr_addr, crash_mem_range usable);
