// The extended error log's directory lookup, kept apart from the firmware
// glue so that its bounds are testable on the host.  Everything here runs
// in the machine-check path: no locks, no allocation, no printing.
#pragma once

#include <tovix/acpi/cper.h>
#include <tovix/types.h>

constexpr u32 EXTLOG_L1_HEAD_SIZE = 64;
constexpr u32 EXTLOG_BUF_SIZE = 4096;
constexpr u64 EXTLOG_ENTRY_VALID = 1ull << 63;

struct extlog_l1_head {
    u32 ver;
    u32 hdr_len;
    u64 total_len;
    u64 elog_base;
    u64 elog_len;
    u32 flags;
    u8 rev0[12];
    u32 entries;
    u8 rev1[12];
};
static_assert(sizeof(extlog_l1_head) == 64);
static_assert(__builtin_offsetof(extlog_l1_head, elog_base) == 16 &&
              __builtin_offsetof(extlog_l1_head, flags) == 32 && __builtin_offsetof(extlog_l1_head, entries) == 48);

// What the decoder knows of the firmware's two areas, as mapped.
struct extlog_area {
    const volatile u64 *l1_entry_base; // the directory's mapping + 64
    u32 l1_size;                       // the whole directory, header included
    u32 l1_percpu_entry;
    u64 elog_base; // physical
    u32 elog_size;
    volatile u8 *elog_addr; // mapping of the error-log area
};

// The pending block of (apicid, bank), or null when there is none: an index
// past the directory's table, an entry without its valid bit, a block whose
// header does not lie inside the error-log area, or an empty block.
// *len is how much of the block may be read: 4096 bytes, or less where the
// area ends first.
volatile acpi_generic_status *extlog_find_block(const extlog_area *a, u32 apicid, u32 bank, u32 *len);

// Copies len bytes of the block into buf (EXTLOG_BUF_SIZE bytes) and frees
// the firmware's slot.  The copy's data length is cut to what was copied,
// so the printer never reads past it.
void extlog_take_block(volatile acpi_generic_status *blk, u32 len, u8 *buf);

struct notifier_block;
extern "C" {
// The decoder on the machine-check chain: MCE_NOTIFY_STOP when the record's
// block was found and taken, else 0 (the record goes on to the log).
int extlog_print(struct notifier_block *nb, unsigned long val, void *data);
int extlog_init(void);
void extlog_exit(void);
}
