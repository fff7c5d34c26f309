// The EFI glue in a running kernel.
//
// xk_efi runs in the EFI boot (the test firmware, "-rtc base=2030-01-01"):
// /sys/firmware/efi against the efi record and the loader's own memory
// map, the boot-services memory back in the page allocator, the runtime
// services called in virtual mode, the variable-store check's fault case,
// and the tables the ACPI and DMI code found through the configuration
// table.  efi_bios runs in every other boot: none of it is there.
#include <tovix/acpi.h>
#include <tovix/acpi/acpi_tables.h>
#include <tovix/dmi.h>
#include <tovix/efi.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/printk.h>
#include <tovix/reboot.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/irqflags.h>

#include "../fs/sysfs_mount.h"

extern char _text[], _end[];

namespace {

constexpr u32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                         EFI_VARIABLE_RUNTIME_ACCESS;

bool require_efi(ktest *t)
{
    KT_EXPECT(t, efi_enabled(EFI_BOOT));
    KT_EXPECT(t, efi_enabled(EFI_RUNTIME_SERVICES));
    return efi_enabled(EFI_BOOT) && efi_enabled(EFI_RUNTIME_SERVICES);
}

// ---------------------------------------------------------------- sysfs
void efi_sysfs_files(ktest *t)
{
    if (!require_efi(t))
        return;
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    char buf[512], want[512];
    umode_t mode = 0;

    // This firmware has ACPI 2.0, ACPI 1.0 and SMBIOS tables: their lines
    // in that order, nothing else.
    KT_EXPECT(t, efi.acpi20 != EFI_INVALID_TABLE_ADDR && efi.acpi != EFI_INVALID_TABLE_ADDR &&
                     efi.smbios != EFI_INVALID_TABLE_ADDR);
    snprintf(want, sizeof(want), "ACPI20=0x%lx\nACPI=0x%lx\nSMBIOS=0x%lx\n", efi.acpi20, efi.acpi,
             efi.smbios);
    KT_EXPECT(t, sys.read("firmware/efi/systab", buf, sizeof(buf), &mode) > 0);
    KT_EXPECT_STREQ(t, buf, want);
    KT_EXPECT_EQ(t, (int)mode, 0400);

    const struct {
        const char *file;
        unsigned long value;
    } addrs[] = {
        {"firmware/efi/fw_vendor", efi.fw_vendor},
        {"firmware/efi/runtime", efi.runtime},
        {"firmware/efi/config_table", efi.config_table},
    };
    for (const auto &a : addrs) {
        snprintf(want, sizeof(want), "0x%lx\n", a.value);
        KT_EXPECT(t, a.value != EFI_INVALID_TABLE_ADDR && a.value != 0);
        KT_EXPECT(t, sys.read(a.file, buf, sizeof(buf), &mode) > 0);
        KT_EXPECT_STREQ(t, buf, want);
        KT_EXPECT_EQ(t, (int)mode, 0444);
    }
    KT_EXPECT(t, sys.exists("firmware/efi/efivars"));
}

// The runtime map shows the loader's runtime descriptors one by one, as
// the firmware gave them (the loader's map stays reserved).
void efi_runtime_map_matches_firmware(ktest *t)
{
    if (!require_efi(t))
        return;
    sysfs_mount sys;
    if (!sys.mnt)
        return;
    const struct efi_info *ei = reinterpret_cast<const struct efi_info *>(boot_params.efi_info);
    const u8 *map = static_cast<const u8 *>(__va(ei->efi_memmap));
    const u32 n = ei->efi_memmap_size / ei->efi_memdesc_size;
    int idx = 0;
    char path[96], buf[64], want[64];
    for (u32 i = 0; i < n; i++) {
        efi_memory_desc_t md;
        memcpy(&md, map + i * ei->efi_memdesc_size, sizeof(md));
        if (!(md.attribute & EFI_MEMORY_RUNTIME))
            continue;
        const struct {
            const char *file;
            unsigned long long value;
        } fields[] = {
            {"phys_addr", md.phys_addr},
            {"virt_addr", md.virt_addr},
            {"num_pages", md.num_pages},
            {"attribute", md.attribute},
        };
        snprintf(path, sizeof(path), "firmware/efi/runtime-map/%d/type", idx);
        snprintf(want, sizeof(want), "0x%x\n", md.type);
        KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, want);
        for (const auto &f : fields) {
            snprintf(path, sizeof(path), "firmware/efi/runtime-map/%d/%s", idx, f.file);
            snprintf(want, sizeof(want), "0x%llx\n", f.value);
            KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
            KT_EXPECT_STREQ(t, buf, want);
        }
        idx++;
    }
    KT_EXPECT(t, idx > 0);
    snprintf(path, sizeof(path), "firmware/efi/runtime-map/%d", idx);
    KT_EXPECT(t, !sys.exists(path));
}

// ---------------------------------------------------------------- memory
// Boot-services memory above the first megabyte and outside the kernel's
// own image went back to the page allocator once start-up was over.
void efi_boot_services_freed(ktest *t)
{
    if (!require_efi(t))
        return;
    const unsigned long kstart = __pa(_text), kend = __pa(_end);
    unsigned long regions = 0;
    for_each_efi_memory_desc(efi.memmap, md) {
        if (md->type != EFI_BOOT_SERVICES_CODE && md->type != EFI_BOOT_SERVICES_DATA)
            continue;
        const u64 start = md->phys_addr, end = start + (md->num_pages << EFI_PAGE_SHIFT);
        // The first megabyte stays the kernel's.
        if (start < 0x100000 || end > ((u64)max_low_pfn << PAGE_SHIFT) || (start < kend && kstart < end))
            continue;
        regions++;
        for (u64 pa = start; pa < end; pa += PAGE_SIZE) {
            if (PageReserved(pfn_to_page((unsigned long)(pa >> PAGE_SHIFT)))) {
                ktest_fail(t, __FILE__, __LINE__, "page 0x%llx of boot-services memory still reserved", pa);
                break;
            }
        }
    }
    KT_EXPECT(t, regions > 0);
}

void efi_memory_lookups(ktest *t)
{
    if (!require_efi(t))
        return;
    // The runtime-services table lives in the firmware's runtime data.
    KT_EXPECT_EQ(t, efi_mem_type(efi.runtime), EFI_RUNTIME_SERVICES_DATA);
    KT_EXPECT(t, efi_mem_attributes(efi.runtime) & EFI_MEMORY_RUNTIME);
}

// ---------------------------------------------------------------- services
void efi_get_time_reads_2030(ktest *t)
{
    if (!require_efi(t))
        return;
    efi_time_t tm = {};
    efi_time_cap_t cap = {};
    KT_EXPECT_EQ(t, efi.get_time(&tm, &cap), EFI_SUCCESS);
    KT_EXPECT_EQ(t, (int)tm.year, 2030);
    struct timespec now = {};
    efi_get_time(&now);
    KT_EXPECT(t, now.tv_sec >= (time_t)mktime(2030, 1, 1, 0, 0, 0));
    KT_EXPECT(t, now.tv_sec < (time_t)mktime(2031, 1, 1, 0, 0, 0));
    KT_EXPECT_EQ(t, now.tv_nsec, 0l);
}

void efi_set_rtc_mmss_keeps_hour(ktest *t)
{
    if (!require_efi(t))
        return;
    efi_time_t before = {};
    efi_time_cap_t cap = {};
    KT_EXPECT_EQ(t, efi.get_time(&before, &cap), EFI_SUCCESS);
    // Another hour and another minute on the same day, at second 0.
    const unsigned hour = (before.hour + 5) % 24, minute = (before.minute + 30) % 60;
    struct timespec ts = {(time_t)mktime(before.year, before.month, before.day, hour, minute, 0), 0};
    KT_EXPECT_EQ(t, efi_set_rtc_mmss(&ts), 0);
    efi_time_t after = {};
    KT_EXPECT_EQ(t, efi.get_time(&after, &cap), EFI_SUCCESS);
    KT_EXPECT_EQ(t, (int)after.hour, (int)before.hour);
    KT_EXPECT_EQ(t, (int)after.minute, (int)minute);
    KT_EXPECT_EQ(t, (int)after.day, (int)before.day);
    KT_EXPECT_EQ(t, (int)after.year, (int)before.year);
    // Put the clock back for what follows.
    KT_EXPECT_EQ(t, efi.set_time(&before), EFI_SUCCESS);
}

void efi_query_variable_info_store(ktest *t)
{
    if (!require_efi(t))
        return;
    u64 storage = 0, remaining = 0, max = 0;
    KT_EXPECT_EQ(t, efi.query_variable_info(NV_BS_RT, &storage, &remaining, &max), EFI_SUCCESS);
    // This firmware's store; what remains depends on what the firmware
    // itself wrote on the way (its boot entries on a fresh store).
    KT_EXPECT_EQ(t, storage, 0x3ff9cull);
    KT_EXPECT(t, remaining > 5120 && remaining < storage);
    KT_EXPECT(t, max > 0 && max <= storage);
    u32 count = 0;
    KT_EXPECT_EQ(t, efi.get_next_high_mono_count(&count), EFI_SUCCESS);
}

// Firmware older than revision 2.0 has no capsule or store-query
// services: the wrappers answer for it without calling.
void efi_services_before_2_0(ktest *t)
{
    if (!require_efi(t))
        return;
    const unsigned int saved = efi.runtime_version;
    efi.runtime_version = 0x10000;
    u64 a = 1, b = 2, c = 3;
    int reset = 0;
    efi_capsule_header_t *caps[1] = {nullptr};
    KT_EXPECT_EQ(t, efi.query_variable_info(NV_BS_RT, &a, &b, &c), EFI_UNSUPPORTED);
    KT_EXPECT_EQ(t, efi.query_capsule_caps(caps, 0, &a, &reset), EFI_UNSUPPORTED);
    KT_EXPECT_EQ(t, efi.update_capsule(caps, 0, 0), EFI_UNSUPPORTED);
    efi.runtime_version = saved;
    // Nothing was written through the pointers.
    KT_EXPECT(t, a == 1 && b == 2 && c == 3);
}

// A write larger than the free store is refused (the difference would
// wrap and pass it), unless the paranoia is switched off.
void efi_store_check_large_write(ktest *t)
{
    if (!require_efi(t))
        return;
    u64 storage = 0, remaining = 0, max = 0;
    KT_EXPECT_EQ(t, efi.query_variable_info(NV_BS_RT, &storage, &remaining, &max), EFI_SUCCESS);
    const bool saved = efi_no_storage_paranoia;
    KT_EXPECT_EQ(t, efi_no_storage_paranoia, ktest_cmdline_has("efi_no_storage_paranoia"));

    const struct {
        unsigned long size;
        bool paranoia_off;
        efi_status_t expect;
    } rows[] = {
        {64, false, EFI_SUCCESS},
        {(unsigned long)remaining + 1, false, EFI_OUT_OF_RESOURCES},
        {(unsigned long)remaining + 0x100000, false, EFI_OUT_OF_RESOURCES},
        {(unsigned long)remaining + 1, true, EFI_SUCCESS},
    };
    for (const auto &r : rows) {
        efi_no_storage_paranoia = r.paranoia_off;
        efi_status_t st = efi_query_variable_store(NV_BS_RT, r.size);
        if (st != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "size 0x%lx paranoia %s: 0x%lx, want 0x%lx", r.size,
                       r.paranoia_off ? "off" : "on", st, r.expect);
    }
    efi_no_storage_paranoia = saved;
    // The collection attempt left no dummy variable behind.
    static efi_char16_t dummy[] = {'D', 'U', 'M', 'M', 'Y', 0};
    efi_guid_t guid = EFI_GUID(0x4424ac57, 0xbe4b, 0x47dd, 0x9e, 0x97, 0xed, 0x50, 0xf0, 0x9f, 0x92, 0xa9);
    unsigned long size = 0;
    KT_EXPECT_EQ(t, efi.get_variable(dummy, &guid, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

// ---------------------------------------------------------------- tables
void efi_tables_found_by_acpi_and_dmi(ktest *t)
{
    if (!require_efi(t))
        return;
    KT_EXPECT_EQ(t, (unsigned long)acpi_os_get_root_pointer(), efi.acpi20);
    // The table set was read from there: the MADT is found.
    acpi_table_header *madt = nullptr;
    KT_EXPECT(t, ACPI_SUCCESS(acpi_get_table("APIC", 1, &madt)) && madt);
    if (madt)
        acpi_put_table(madt);
    const char *vendor = dmi_get_system_info(DMI_SYS_VENDOR);
    KT_EXPECT(t, vendor != nullptr);
    if (vendor)
        KT_EXPECT_STREQ(t, vendor, "QEMU");
    sysfs_mount sys;
    char buf[64];
    if (sys.mnt) {
        KT_EXPECT(t, sys.read("class/dmi/id/sys_vendor", buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, "QEMU\n");
    }
}

// ---------------------------------------------------------------- without EFI
void efi_absent_under_bios(ktest *t)
{
    const char *sig = reinterpret_cast<const char *>(boot_params.efi_info);
    KT_EXPECT(t, strncmp(sig, "EL32", 4) != 0);
    KT_EXPECT_EQ(t, efi.flags, 0ul);
    KT_EXPECT(t, efi.systab == nullptr && efi.memmap == nullptr && efi.get_time == nullptr);
    KT_EXPECT_EQ(t, efi.acpi20, EFI_INVALID_TABLE_ADDR);
    KT_EXPECT_EQ(t, efi_mem_type(0x100000), 0u);
    // No service to ask: the store check cannot tell.
    KT_EXPECT_EQ(t, efi_query_variable_store(NV_BS_RT, 64), EFI_UNSUPPORTED);
    sysfs_mount sys;
    if (sys.mnt)
        KT_EXPECT(t, !sys.exists("firmware/efi"));
}

// ---------------------------------------------------------------- reset
efi_reset_system_t *real_reset_system;

void reset_system_seen(int reset_type, efi_status_t status, unsigned long data_size, efi_char16_t *data)
{
    printk(KERN_INFO "efi test: ResetSystem type %d\n", reset_type);
    real_reset_system(reset_type, status, data_size, data);
    printk(KERN_INFO "efi test: ResetSystem returned\n");
}

// "reboot=e": the restart goes through the firmware's ResetSystem (the
// boot expects the line above, then the machine's reset; nothing after).
void efi_reboot_through_reset_system(ktest *t)
{
    if (!require_efi(t))
        return;
    KT_EXPECT_EQ(t, (int)reboot_type, (int)BOOT_EFI);
    real_reset_system = efi.reset_system;
    efi.reset_system = reset_system_seen;
    machine_emergency_restart();
    // Not reached when the reset worked.
    efi.reset_system = real_reset_system;
    KT_EXPECT(t, false);
}

// ---------------------------------------------------------------- physical mode
} // namespace

// Stands in for a firmware function: adds its two stack arguments and
// reports whether paging was on (CR0 bit 31) in bit 31 of the sum; it
// touches nothing but its stack, so it runs at its physical address.
extern "C" efi_status_t efi_ktest_phys_add(u32 a, u32 b);
__asm__(".text\n"
        ".globl efi_ktest_phys_add\n"
        "efi_ktest_phys_add:\n"
        "    movl 4(%esp), %eax\n"
        "    addl 8(%esp), %eax\n"
        "    movl %cr0, %edx\n"
        "    andl $0x80000000, %edx\n"
        "    orl %edx, %eax\n"
        "    ret\n");

namespace {

// The physical-mode call: the function runs with paging off at its
// physical address, gets its arguments, and the kernel comes back with
// its own page tables, descriptor table and interrupt state.
void efi_phys_call_round_trip(ktest *t)
{
    const unsigned long cr3_before = read_cr3();
    unsigned long flags_before;
    local_save_flags(flags_before);
    struct desc_ptr gdt_before, gdt_after;
    __asm__ __volatile__("sgdt %0" : "=m"(gdt_before));
    const struct {
        u32 a, b;
    } rows[] = {{1, 2}, {0x12345678, 0x01010101}, {0, 0}};
    for (const auto &r : rows) {
        efi_call_phys_prelog();
        efi_status_t st = efi_call_phys(reinterpret_cast<void *>(__pa(efi_ktest_phys_add)), r.a, r.b);
        efi_call_phys_epilog();
        if (st != (efi_status_t)(r.a + r.b))
            ktest_fail(t, __FILE__, __LINE__, "0x%x + 0x%x gave 0x%lx", r.a, r.b, st);
    }
    __asm__ __volatile__("sgdt %0" : "=m"(gdt_after));
    KT_EXPECT_EQ(t, read_cr3(), cr3_before);
    KT_EXPECT_EQ(t, gdt_after.address, gdt_before.address);
    KT_EXPECT_EQ(t, (int)gdt_after.size, (int)gdt_before.size);
    unsigned long flags_after;
    local_save_flags(flags_after);
    KT_EXPECT_EQ(t, flags_after, flags_before);
}

} // namespace

KTEST_BOOT_SUITE(efi_phys, KTEST_CASE(efi_phys_call_round_trip));

KTEST_SUITE(xk_efi_reset, KTEST_CASE(efi_reboot_through_reset_system));

KTEST_SUITE(xk_efi, KTEST_CASE(efi_sysfs_files), KTEST_CASE(efi_runtime_map_matches_firmware),
            KTEST_CASE(efi_boot_services_freed), KTEST_CASE(efi_memory_lookups),
            KTEST_CASE(efi_get_time_reads_2030), KTEST_CASE(efi_set_rtc_mmss_keeps_hour),
            KTEST_CASE(efi_query_variable_info_store), KTEST_CASE(efi_services_before_2_0),
            KTEST_CASE(efi_store_check_large_write), KTEST_CASE(efi_tables_found_by_acpi_and_dmi));

KTEST_SUITE(efi_bios, KTEST_CASE(efi_absent_under_bios));
