// The arithmetic of the event ring and its records, free of kernel state:
// the shape a mapping must have, what it charges against the per-user
// allowance and the locked-memory limit, free space and wakeup points in
// the data area, and the sizes of record parts that vary per sample.  The
// ring, the output path and the host tests run these same functions.
#pragma once

#include <tovix/types.h>

namespace ring_calc {

// A record's 16-bit `size` field bounds every record.
constexpr u32 MAX_RECORD_SIZE = 65535;
constexpr u32 PAGE_BYTES = 4096;

constexpr u64 align8(u64 n)
{
    return (n + 7) & ~(u64)7;
}

// Data pages of a mapping of `len` bytes at page offset `pgoff`, or -1
// when it has the wrong shape: the control page plus 0 or a power-of-two
// number of data pages, from offset 0.
constexpr long mmap_data_pages(unsigned long len, unsigned long pgoff)
{
    if (pgoff != 0 || len < PAGE_BYTES || len % PAGE_BYTES)
        return -1;
    unsigned long n = len / PAGE_BYTES - 1;
    if (n & (n - 1))
        return -1;
    return (long)n;
}

// What a new mapping of `extra` pages costs: `pinned` is the part of the
// user's locked pages past the allowance, charged to the process.  The
// allowance is mlock_kb worth of pages on each online CPU.
struct mmap_charge {
    unsigned long user_limit;
    unsigned long pinned;
};

constexpr mmap_charge mmap_charge_for(unsigned long user_locked, unsigned long extra, int mlock_kb,
                                      unsigned int online_cpus)
{
    unsigned long limit = (unsigned long)(mlock_kb > 0 ? mlock_kb : 0) / (PAGE_BYTES / 1024) * online_cpus;
    unsigned long total = user_locked + extra;
    return {limit, total > limit ? total - limit : 0};
}

// Whether the process may pin `pinned` more pages on top of `pinned_vm`
// with a locked-memory limit of `rlimit_bytes`.
constexpr bool mmap_charge_allowed(unsigned long pinned_vm, unsigned long pinned, u64 rlimit_bytes,
                                   int paranoid, bool cap_ipc_lock)
{
    u64 limit_pages = rlimit_bytes / PAGE_BYTES;
    if ((u64)pinned_vm + pinned <= limit_pages)
        return true;
    return paranoid < 0 || cap_ipc_lock;
}

// Free bytes between the writer at `head` and the reader at `tail` in a
// data area of `size` bytes (a power of two): one byte always stays free,
// so head == tail means empty.
constexpr u64 ring_free_space(u64 tail, u64 head, u64 size)
{
    return (tail - (head + 1)) & (size - 1);
}

// Whether `want` bytes fit; a read-only mapping overwrites and always fits.
constexpr bool ring_fits(u64 tail, u64 head, u64 size, u64 want, bool overwrite)
{
    return overwrite || ring_free_space(tail, head, size) >= want;
}

// The same on the 32-bit positions the writer keeps (the data area is
// at most 2^31 bytes, so the low words decide alone).
constexpr bool ring_fits32(u32 tail, u32 head, u32 size, u32 want, bool overwrite)
{
    return overwrite || ((tail - (head + 1)) & (size - 1)) >= want;
}

// The wakeup point after the writer moved to `head`: it steps one
// watermark at a time, so that each watermark's worth of data wakes the
// reader once.
template <typename T> constexpr T ring_wakeup_after(T head, T wakeup, T watermark)
{
    if (watermark && head - wakeup > watermark)
        wakeup += watermark;
    return wakeup;
}

// The byte-based wakeup distance of a new buffer of `data_size` bytes.
constexpr u64 ring_watermark(u64 data_size, u64 asked)
{
    if (asked)
        return asked < data_size ? asked : data_size;
    return data_size / 2;
}

// The user stack bytes a sample copies.  `header_size` is the record's size
// with every other part counted; the stack part adds its size word, the
// dump and the copied-count word.  A dump that would push the record past
// its 16-bit size is cut to what fits, rounded down to whole words, so the
// record's size field always holds the bytes the writer reserves.  The
// dump is whole words too where the stack pointer is not, so the record
// stays a multiple of 8.
constexpr u32 stack_user_dump_size(u32 sample_stack_user, unsigned long sp, unsigned long task_size,
                                   u32 header_size, bool have_regs)
{
    if (!have_regs || sp == 0 || sp >= task_size)
        return 0;
    u64 dump = sample_stack_user;
    if (dump > MAX_RECORD_SIZE)
        dump = MAX_RECORD_SIZE;
    if (dump > task_size - sp)
        dump = task_size - sp;
    dump &= ~(u64)7;
    if (header_size + 16 + dump > MAX_RECORD_SIZE) {
        if (header_size + 16 > MAX_RECORD_SIZE)
            return 0;
        dump = (MAX_RECORD_SIZE - header_size - 16) & ~(u32)7;
    }
    return (u32)dump;
}

// The bytes the stack part adds to a sample: the size word, and with a
// dump the dump and the copied-count word.
constexpr u32 stack_user_part_size(u32 dump)
{
    return dump ? 8 + dump + 8 : 8;
}

// The bytes a name occupies in a record: NUL-terminated, zero-padded to
// whole words.
constexpr u32 record_name_size(u32 len)
{
    return (u32)align8((u64)len + 1);
}

} // namespace ring_calc
