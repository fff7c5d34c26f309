// The extended error log's directory lookup and block copy.  Firmware
// fills both areas; none of their fields is trusted to stay inside them.
#include "acpi_extlog.h"

#include <tovix/string.h>

volatile acpi_generic_status *extlog_find_block(const extlog_area *a, u32 apicid, u32 bank, u32 *len)
{
    if (!a->l1_entry_base || a->l1_size < EXTLOG_L1_HEAD_SIZE)
        return nullptr;
    const u64 nr_entries = (a->l1_size - EXTLOG_L1_HEAD_SIZE) / sizeof(u64);
    // 64-bit: a large APIC ID times a large per-CPU count must not wrap
    // back into the table.
    const u64 idx = (u64)apicid * a->l1_percpu_entry + bank;
    if (idx >= nr_entries)
        return nullptr;
    const u64 entry = a->l1_entry_base[idx];
    if (!(entry & EXTLOG_ENTRY_VALID))
        return nullptr;
    const u64 addr = entry & ~EXTLOG_ENTRY_VALID;
    if (addr < a->elog_base)
        return nullptr;
    const u64 off = addr - a->elog_base;
    if (off >= a->elog_size || a->elog_size - off < sizeof(acpi_generic_status))
        return nullptr;
    auto *blk = reinterpret_cast<volatile acpi_generic_status *>(a->elog_addr + off);
    if (!blk->block_status)
        return nullptr;
    const u64 room = a->elog_size - off;
    *len = room < EXTLOG_BUF_SIZE ? (u32)room : EXTLOG_BUF_SIZE;
    return blk;
}

void extlog_take_block(volatile acpi_generic_status *blk, u32 len, u8 *buf)
{
    const volatile u8 *src = reinterpret_cast<const volatile u8 *>(blk);
    for (u32 i = 0; i < len; i++)
        buf[i] = src[i];
    if (len < EXTLOG_BUF_SIZE)
        memset(buf + len, 0, EXTLOG_BUF_SIZE - len);
    blk->block_status = 0;
    auto *copy = reinterpret_cast<acpi_generic_status *>(buf);
    const u32 room = len - (u32)sizeof(acpi_generic_status);
    if (copy->data_length > room)
        copy->data_length = room;
}
