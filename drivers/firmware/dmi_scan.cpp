// Finding the SMBIOS/DMI table at start-up and walking it again later.
//
// The BIOS leaves an entry point in the F-segment (0xF0000-0xFFFFF) on a
// 16-byte boundary: the SMBIOS anchor "_SM_" with the legacy "_DMI_"
// anchor 16 bytes into it, or "_DMI_" alone on older firmware.  The
// structure table it points at stays in firmware memory; the decoded
// strings and records are copied into the start-up break area, since the
// scan runs before any allocator.
#include <tovix/efi.h>
#include <tovix/x86/pgtable.h>
#include <tovix/dmi.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/bootmem.h>
#include <tovix/pfn.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/string.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/page.h>
#include <tovix/x86/setup.h>

namespace {

// Built at start-up, handed to the stack-dump description, then dropped.
__initdata char dmi_ids_string[128];

u16 get_u16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
u32 get_u32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

bool __init dmi_checksum(const u8 *buf, u8 len)
{
    u8 sum = 0;
    for (int a = 0; a < len; a++)
        sum = (u8)(sum + buf[a]);
    return sum == 0;
}

int __init dmi_walk_early(void (*decode)(const dmi_header *, void *), void *private_data)
{
    auto *buf = static_cast<u8 *>(early_ioremap(dmi_base, dmi_len));
    if (!buf)
        return -1;
    dmi_table_walk(buf, dmi_len, dmi_num, decode, private_data);
    add_device_randomness(buf, dmi_len);
    early_iounmap(buf, dmi_len);
    return 0;
}

// The entry-point check on a 32-byte window.
bool __init dmi_present(const u8 *buf)
{
    u16 smbios_ver = 0;
    if (!memcmp(buf, "_SM_", 4) && buf[5] < 32 && dmi_checksum(buf, buf[5])) {
        smbios_ver = (u16)((buf[6] << 8) + buf[7]);
        // Some firmware writes the version in decimal.
        u16 fixed = smbios_ver;
        if (smbios_ver == 0x021F || smbios_ver == 0x0221)
            fixed = 0x0203;
        else if (smbios_ver == 0x0233)
            fixed = 0x0206;
        if (fixed != smbios_ver) {
            pr_debug("SMBIOS version fixup(2.%d->2.%d)\n", smbios_ver & 0xFF, fixed & 0xFF);
            smbios_ver = fixed;
        }
    }

    const u8 *leg = buf + 16;
    if (memcmp(leg, "_DMI_", 5) || !dmi_checksum(leg, 15))
        return false;
    dmi_num = get_u16(leg + 12);
    dmi_len = get_u16(leg + 6);
    dmi_base = get_u32(leg + 8);
    // The decoder formats the UUID by the version.
    dmi_ver = smbios_ver ? smbios_ver : (u16)(((leg[14] & 0xF0) << 4) | (leg[14] & 0x0F));

    if (dmi_walk_early(dmi_decode, nullptr))
        return false;

    if (smbios_ver)
        pr_info("SMBIOS %d.%d present.\n", dmi_ver >> 8, dmi_ver & 0xFF);
    else
        pr_info("Legacy DMI %d.%d present.\n", dmi_ver >> 8, dmi_ver & 0xFF);
    dmi_format_ids(dmi_ids_string, sizeof(dmi_ids_string));
    printk(KERN_DEBUG "DMI: %s\n", dmi_ids_string);
    return true;
}

} // namespace

extern "C" {

extern char __brk_limit[];

void *dmi_alloc(size_t len)
{
    // The break area is closed once setup_arch reserves it; nothing
    // decodes after that.
    const unsigned long start = (_brk_end + 3) & ~3ul;
    if (!_brk_start || start + len > (unsigned long)__brk_limit)
        return nullptr;
    return extend_brk(len, sizeof(int));
}

void __init dmi_scan_machine(void)
{
    // Booting through EFI gives the entry point's address in the
    // configuration tables (the BIOS area holds none then).
    if (efi_enabled(EFI_CONFIG_TABLES)) {
        if (efi.smbios != EFI_INVALID_TABLE_ADDR) {
            auto *q = static_cast<u8 *>(early_ioremap(efi.smbios, 32));
            if (q) {
                u8 buf[32];
                memcpy(buf, q, 32);
                early_iounmap(q, 32);
                if (dmi_present(buf))
                    dmi_available = 1;
            }
        }
        if (!dmi_available)
            pr_info("DMI not present or invalid.\n");
        dmi_initialized = 1;
        return;
    }
    auto *p = static_cast<u8 *>(early_ioremap(0xF0000, 0x10000));
    if (p) {
        // Each window: the previous paragraph, then this one, so that an
        // "_SM_" anchor's "_DMI_" half is seen in the same window.
        u8 buf[32] = {};
        for (const u8 *q = p; q < p + 0x10000; q += 16) {
            memcpy(buf + 16, q, 16);
            if (dmi_present(buf)) {
                dmi_available = 1;
                break;
            }
            memcpy(buf, buf + 16, 16);
        }
        early_iounmap(p, 0x10000);
    }
    if (!dmi_available)
        pr_info("DMI not present or invalid.\n");
    dmi_initialized = 1;
}

void __init dmi_memdev_walk(void)
{
    if (!dmi_available)
        return;
    int count = 0;
    if (dmi_walk_early(dmi_memdev_count, &count) != 0 || count == 0)
        return;
    dmi_memdev = static_cast<dmi_memdev_info *>(dmi_alloc(sizeof(dmi_memdev_info) * count));
    if (!dmi_memdev)
        return;
    dmi_memdev_nr = count;
    int nr = 0;
    dmi_walk_early(dmi_memdev_save, &nr);
}

void __init dmi_set_dump_stack_arch_desc(void) { dump_stack_set_arch_desc("%s", dmi_ids_string); }

int dmi_walk(void (*decode)(const dmi_header *, void *), void *private_data)
{
    if (!dmi_available)
        return -1;
    // SeaBIOS and its kin keep the table in low memory, which the direct
    // mapping covers; a table elsewhere (EFI firmware keeps it in reserved
    // memory, outside the direct mapping) gets a cached mapping of its own.
    if ((u64)dmi_base + dmi_len <= PFN_PHYS((u64)max_low_pfn) &&
        pfn_range_is_mapped(dmi_base >> PAGE_SHIFT, PFN_UP(dmi_base + dmi_len))) {
        dmi_table_walk(static_cast<const u8 *>(__va(dmi_base)), dmi_len, dmi_num, decode, private_data);
        return 0;
    }
    void *buf = (void *)ioremap_cache(dmi_base, dmi_len);
    if (!buf)
        return -1;
    dmi_table_walk(static_cast<const u8 *>(buf), dmi_len, dmi_num, decode, private_data);
    iounmap(buf);
    return 0;
}

} // extern "C"
