// What the EFI entry of vmtovix.efi handed over, seen from the kernel it
// started (xk_efiboot, the EFI boot only): the loader's EFI record, the
// command line from the load options, the archive read from the boot
// device, and an e820 table that holds the firmware's map converted, with
// the kernel's own range never left as boot-services memory.
#include <tovix/efi.h>
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/page.h>

#include "../../../arch/x86/boot/efi_e820.h"

extern char _text[], _end[];

namespace {

const efi_info *loader_record() { return reinterpret_cast<const efi_info *>(boot_params.efi_info); }

void loader_record_names_the_firmware(ktest *t)
{
    const efi_info *ei = loader_record();
    KT_EXPECT(t, !memcmp(&ei->efi_loader_signature, "EL32", 4));
    KT_EXPECT(t, efi_enabled(EFI_BOOT));
    KT_EXPECT(t, !efi_enabled(EFI_64BIT));
    KT_EXPECT_EQ(t, ei->efi_systab_hi, 0);
    KT_EXPECT_EQ(t, ei->efi_memmap_hi, 0);
    // The firmware's stride and version, not the record's own size.
    KT_EXPECT_EQ(t, ei->efi_memdesc_size, 48);
    KT_EXPECT_EQ(t, ei->efi_memdesc_version, 1);
    KT_EXPECT(t, ei->efi_memmap && ei->efi_memmap_size && ei->efi_memmap_size % ei->efi_memdesc_size == 0);
    // The system table the record names is the firmware's ("IBI SYST").
    KT_EXPECT(t, ei->efi_systab != 0);
    if (!ei->efi_systab)
        return;
    void __iomem *st = ioremap_cache(ei->efi_systab, 8);
    KT_EXPECT(t, st != nullptr);
    if (st) {
        u64 sig;
        memcpy(&sig, (const void *)st, 8);
        KT_EXPECT_EQ(t, sig, 0x5453595320494249ull);
        iounmap(st);
    }
    KT_EXPECT_EQ(t, boot_params.hdr.type_of_loader, 0xff);
}

void command_line_is_the_load_options(ktest *t)
{
    // The firmware's loader passes "<append> initrd=initrd"; the entry
    // converts it from UCS-2 whole, so the marker of our append and the
    // loader's own word both arrive, in that order.
    const char *marker = strstr(boot_command_line, "efiboot.marker=Tovix-7");
    const char *initrd = strstr(boot_command_line, " initrd=initrd");
    KT_EXPECT(t, marker != nullptr);
    KT_EXPECT(t, initrd != nullptr);
    KT_EXPECT(t, marker && initrd && marker < initrd);
    KT_EXPECT(t, initrd && !strcmp(initrd, " initrd=initrd"));
}

void archive_came_from_the_boot_device(ktest *t)
{
    // Read whole into pages of its own below the direct-mapping limit.
    KT_EXPECT(t, boot_params.hdr.ramdisk_size > 0);
    KT_EXPECT(t, boot_params.hdr.ramdisk_image != 0);
    KT_EXPECT_EQ(t, boot_params.hdr.ramdisk_image & (PAGE_SIZE - 1), 0);
    KT_EXPECT(t, boot_params.hdr.ramdisk_image + boot_params.hdr.ramdisk_size <= 0x38000000u);
    KT_EXPECT_EQ(t, boot_params.ext_ramdisk_image, 0);
}

// The descriptor at index i of the loader's map.
struct fw_desc {
    u32 type;
    u64 start, end;
};
fw_desc descriptor(const u8 *map, u32 stride, u32 i)
{
    fw_desc d;
    u64 pages;
    memcpy(&d.type, map + i * stride, 4);
    memcpy(&d.start, map + i * stride + 8, 8);
    memcpy(&pages, map + i * stride + 24, 8);
    d.end = d.start + (pages << 12);
    return d;
}

void e820_is_the_firmware_map(ktest *t)
{
    const efi_info *ei = loader_record();
    const u32 stride = ei->efi_memdesc_size, n = ei->efi_memmap_size / stride;
    // Loader data below the direct-mapping limit, kept by the start-up.
    const u8 *map = static_cast<const u8 *>(__va(ei->efi_memmap));
    const e820entry *e = boot_params.e820_map;
    const u32 ne = boot_params.e820_entries;
    // This firmware's map fits the page: no extension node is made.
    KT_EXPECT(t, ne > 0 && ne <= E820MAX);
    KT_EXPECT_EQ(t, boot_params.hdr.setup_data, 0);
    // Sorted, disjoint and merged: no entry continues the one before it
    // with the same type.
    for (u32 i = 1; i < ne; i++) {
        KT_EXPECT(t, e[i - 1].addr + e[i - 1].size <= e[i].addr);
        KT_EXPECT(t, !(e[i - 1].addr + e[i - 1].size == e[i].addr && e[i - 1].type == e[i].type));
    }
    // Every descriptor lies wholly in one entry of its table type.
    for (u32 i = 0; i < n; i++) {
        const fw_desc d = descriptor(map, stride, i);
        if (d.start == d.end)
            continue;
        bool inside = false;
        for (u32 k = 0; k < ne && !inside; k++)
            inside = e[k].addr <= d.start && d.end <= e[k].addr + e[k].size &&
                     e[k].type == efistub::efi_e820_type(d.type);
        if (!inside) {
            ktest_fail(t, __FILE__, __LINE__, "descriptor %u (type %u, %#llx-%#llx) is in no entry of type %u", i,
                       d.type, d.start, d.end - 1, efistub::efi_e820_type(d.type));
            break;
        }
    }
    // The kernel's pages were the firmware's boot-services memory or free
    // memory before; none may still be boot services in the map handed
    // over (the kernel frees those after start-up).
    const u64 lo = __pa(_text), hi = __pa(_end);
    for (u32 i = 0; i < n; i++) {
        const fw_desc d = descriptor(map, stride, i);
        if (d.start < hi && lo < d.end)
            KT_EXPECT(t, d.type == 1 || d.type == 2 || d.type == 7);
    }
}

} // namespace

KTEST_SUITE(xk_efiboot, KTEST_CASE(loader_record_names_the_firmware), KTEST_CASE(command_line_is_the_load_options),
            KTEST_CASE(archive_came_from_the_boot_device), KTEST_CASE(e820_is_the_firmware_map));
