// The parts of the EFI glue that only talk to the firmware through the
// efi record's slots: the variable-store check, the EFI clock and the
// memory-map lookups.  They run the same over the real wrappers and over
// a test's fake firmware.
#include <tovix/efi.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/rtc_calc.h>
#include <tovix/slab.h>
#include <tovix/time.h>

bool efi_no_storage_paranoia;

// Writing this variable a little larger than the free space makes
// firmware that only reclaims on demand collect its garbage.
static efi_char16_t efi_dummy_name[6] = {'D', 'U', 'M', 'M', 'Y', 0};
#define EFI_DUMMY_GUID EFI_GUID(0x4424ac57, 0xbe4b, 0x47dd, 0x9e, 0x97, 0xed, 0x50, 0xf0, 0x9f, 0x92, 0xa9)

// Whether a write of `size` bytes leaves at least the reserve free.  The
// sum, not the difference: "remaining - size" wraps when the write is
// larger than the free space and would let it through.
static bool leaves_reserve(u64 remaining, unsigned long size)
{
    return (u64)size + EFI_MIN_RESERVE <= remaining;
}

efi_status_t efi_query_variable_store(u32 attributes, unsigned long size)
{
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE))
        return EFI_SUCCESS;
    if (!efi.query_variable_info)
        return EFI_UNSUPPORTED;

    u64 storage_size, remaining_size, max_size;
    efi_status_t status = efi.query_variable_info(attributes, &storage_size, &remaining_size, &max_size);
    if (status != EFI_SUCCESS)
        return status;
    if (leaves_reserve(remaining_size, size) || efi_no_storage_paranoia)
        return EFI_SUCCESS;

    // Too little would remain: ask the firmware to collect garbage by
    // writing (and at once deleting) a variable larger than the free
    // space, then look again.
    unsigned long dummy_size = (unsigned long)remaining_size + 1024;
    void *dummy = kzalloc(dummy_size, GFP_ATOMIC_CTX);
    if (!dummy)
        return EFI_OUT_OF_RESOURCES;
    efi_guid_t guid = EFI_DUMMY_GUID;
    const u32 dummy_attr = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                           EFI_VARIABLE_RUNTIME_ACCESS;
    status = efi.set_variable(efi_dummy_name, &guid, dummy_attr, dummy_size, dummy);
    if (status == EFI_SUCCESS)
        efi.set_variable(efi_dummy_name, &guid, dummy_attr, 0, dummy);
    kfree(dummy);

    status = efi.query_variable_info(attributes, &storage_size, &remaining_size, &max_size);
    if (status != EFI_SUCCESS)
        return status;
    if (!leaves_reserve(remaining_size, size))
        return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
}
EXPORT_SYMBOL(efi_query_variable_store);

int efi_set_rtc_mmss(const struct timespec *now)
{
    efi_time_t eft;
    efi_time_cap_t cap;
    if (efi.get_time(&eft, &cap) != EFI_SUCCESS) {
        pr_err("efi: Oops: efitime: can't read time!\n");
        return -1;
    }

    struct rtc_time tm;
    rtc_time_to_tm((unsigned long)now->tv_sec, &tm);
    if (rtc_valid_tm(&tm)) {
        pr_err("efi: %s: Invalid EFI RTC value: write of %lx to EFI RTC failed\n", __func__,
               (unsigned long)now->tv_sec);
        return -1;
    }
    // The hour stays as the firmware had it: the firmware clock may keep
    // local time, and only minutes and seconds are the caller's to set.
    eft.year = (u16)(tm.tm_year + 1900);
    eft.month = (u8)(tm.tm_mon + 1);
    eft.day = (u8)tm.tm_mday;
    eft.minute = (u8)tm.tm_min;
    eft.second = (u8)tm.tm_sec;
    eft.nanosecond = 0;

    if (efi.set_time(&eft) != EFI_SUCCESS) {
        pr_err("efi: Oops: efitime: can't write time!\n");
        return -1;
    }
    return 0;
}

void efi_get_time(struct timespec *now)
{
    efi_time_t eft = {};
    efi_time_cap_t cap;
    if (efi.get_time(&eft, &cap) != EFI_SUCCESS) {
        pr_err("efi: Oops: efitime: can't read time!\n");
        // Nothing was read: the epoch rather than a date of garbage.
        eft = efi_time_t{};
        eft.year = 1970;
        eft.month = 1;
        eft.day = 1;
    }
    now->tv_sec = mktime(eft.year, eft.month, eft.day, eft.hour, eft.minute, eft.second);
    now->tv_nsec = 0;
}

static const efi_memory_desc_t *efi_find_desc(unsigned long phys_addr)
{
    struct efi_memory_map *m = efi.memmap;
    if (!m || !m->map)
        return nullptr;
    for_each_efi_memory_desc(m, md) {
        u64 end = md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
        if (md->phys_addr <= phys_addr && phys_addr < end)
            return md;
    }
    return nullptr;
}

u32 efi_mem_type(unsigned long phys_addr)
{
    if (!efi_enabled(EFI_MEMMAP))
        return 0;
    const efi_memory_desc_t *md = efi_find_desc(phys_addr);
    return md ? md->type : 0;
}

u64 efi_mem_attributes(unsigned long phys_addr)
{
    const efi_memory_desc_t *md = efi_find_desc(phys_addr);
    return md ? md->attribute : 0;
}
