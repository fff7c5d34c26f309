// The architecture's share of start-up (setup_arch): the boot loader's
// record turned into the kernel's view of the machine.  Its memory steps
// are here: the BIOS memory map and what the options make of it, the
// boot memory map and its reservations, the direct mapping's limits, the
// initial RAM disk, the resource tree; the ACPI and MP tables are read
// through their own code.  The APIC steps report themselves until they
// are built.
//
// Runs once on the boot CPU with the root stage stalled; other CPUs do
// not exist yet.
#include <tovix/sfi.h>
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/crash_core.h>
#include <tovix/dmi.h>
#include <tovix/efi.h>
#include <tovix/init.h>
#include <tovix/initrd.h>
#include <tovix/ioport.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/not_built.h>
#include <tovix/x86/hypervisor.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/panic.h>
#include <tovix/pfn.h>
#include <tovix/printk.h>
#include <tovix/x86/mce.h>
#include <tovix/string.h>
#include <tovix/acpi.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/realmode.h>
#include <tovix/x86/setup.h>
#include <tovix/x86/timer.h>
#include <tovix/x86/traps.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/x86_init.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/mtrr.h>
#include <tovix/clocksource.h>
#include <tovix/consw.h>
#include <tovix/vgacon.h>

extern "C" {

// The image's bounds, from the linker script.
extern char _text[], _etext[], _edata[], __bss_start[], __bss_stop[], __brk_base[], __brk_limit[], _end[];

u32 ROOT_DEV;
struct screen_info screen_info;
struct edid_info edid_info;
struct apm_info apm_info;
struct ist_info ist_info;
u16 machine_id;
u8 machine_submodel_id;
u8 BIOS_revision;
u16 saved_video_mode;
int bootloader_type, bootloader_version;
struct edd edd;

struct resource code_resource = {.start = 0, .end = 0, .name = "Kernel code",
                                 .flags = IORESOURCE_BUSY | IORESOURCE_MEM, .parent = nullptr,
                                 .sibling = nullptr, .child = nullptr};
struct resource data_resource = {.start = 0, .end = 0, .name = "Kernel data",
                                 .flags = IORESOURCE_BUSY | IORESOURCE_MEM, .parent = nullptr,
                                 .sibling = nullptr, .child = nullptr};
struct resource bss_resource = {.start = 0, .end = 0, .name = "Kernel bss",
                                .flags = IORESOURCE_BUSY | IORESOURCE_MEM, .parent = nullptr,
                                .sibling = nullptr, .child = nullptr};

// The unused part of the brk area starts at _brk_end (set by startup_32
// after its page tables); 0 once setup_arch has closed the area.
unsigned long _brk_start = (unsigned long)__brk_base;

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;

unsigned long reserve_low = 64 * 1024;

} // extern "C"

namespace {

char command_line[COMMAND_LINE_SIZE];

// The first 1 MiB: what the boot memory map may use before the direct
// mapping is built.
constexpr phys_addr_t ISA_END_ADDRESS = 0x100000;
// The early mappings hand out windows of this size.
constexpr unsigned long MAX_MAP_CHUNK = NR_FIX_BTMAPS << PAGE_SHIFT;

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }
constexpr u64 page_align(u64 x) { return (x + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1); }

struct resource video_ram_resource = {.start = 0xa0000, .end = 0xbffff, .name = "Video RAM area",
                                      .flags = IORESOURCE_BUSY | IORESOURCE_MEM, .parent = nullptr,
                                      .sibling = nullptr, .child = nullptr};

constexpr struct resource legacy_io(const char *name, resource_size_t start, resource_size_t end)
{
    return resource{start, end, name, IORESOURCE_BUSY | IORESOURCE_IO, nullptr, nullptr, nullptr};
}

struct resource standard_io_resources[] = {
    legacy_io("dma1", 0x00, 0x1f),        legacy_io("pic1", 0x20, 0x21),     legacy_io("timer0", 0x40, 0x43),
    legacy_io("timer1", 0x50, 0x53),      legacy_io("keyboard", 0x60, 0x60), legacy_io("keyboard", 0x64, 0x64),
    legacy_io("dma page reg", 0x80, 0x8f), legacy_io("pic2", 0xa0, 0xa1),    legacy_io("dma2", 0xc0, 0xdf),
    legacy_io("fpu", 0xf0, 0xff),
};

u64 ramdisk_image(void)
{
    return boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
}

u64 ramdisk_size(void) { return boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32); }

bool have_ramdisk(void) { return boot_params.hdr.type_of_loader && ramdisk_image() && ramdisk_size(); }

int parse_reservelow(char *p)
{
    if (!p)
        return -1;
    unsigned long long size = memparse(p, &p);
    // The first page always; never past the conventional memory.
    size = max_of(size, 4096ull);
    size = min_of(size, 640ull * 1024);
    reserve_low = (unsigned long)size;
    return 0;
}

// ---------------------------------------------------------------- the set-up data chain

// Maps a node's header: at least the header, else up to the page end.
struct setup_data *map_setup_data(u64 pa_data, unsigned long *map_len)
{
    *map_len = max_of((unsigned long)(PAGE_SIZE - (pa_data & (PAGE_SIZE - 1))), (unsigned long)sizeof(struct setup_data));
    return static_cast<struct setup_data *>(early_memremap(pa_data, *map_len));
}

void parse_setup_data(void)
{
    u64 pa_data = boot_params.hdr.setup_data;
    while (pa_data) {
        unsigned long map_len;
        struct setup_data *data = map_setup_data(pa_data, &map_len);
        if (!data)
            return;
        const u32 data_len = data->len + sizeof(struct setup_data);
        const u32 type = data->type;
        const u64 next = data->next;
        early_iounmap(data, map_len);
        if (type == SETUP_E820_EXT)
            parse_e820_ext(pa_data, data_len);
        else if (type == SETUP_EFI)
            parse_efi_setup(pa_data, data_len);
        pa_data = next;
    }
}

// Walks the chain calling fn(address, header plus payload length).
template <typename Fn> void for_each_setup_data(Fn fn)
{
    u64 pa_data = boot_params.hdr.setup_data;
    while (pa_data) {
        struct setup_data *data = static_cast<struct setup_data *>(early_memremap(pa_data, sizeof(*data)));
        if (!data)
            return;
        const u64 len = sizeof(*data) + data->len;
        const u64 next = data->next;
        early_iounmap(data, sizeof(*data));
        fn(pa_data, len);
        pa_data = next;
    }
}

void memblock_x86_reserve_range_setup_data(void)
{
    for_each_setup_data([](u64 pa, u64 len) { memblock_reserve(pa, len); });
}

void e820_reserve_setup_data(void)
{
    if (!boot_params.hdr.setup_data)
        return;
    for_each_setup_data([](u64 pa, u64 len) { e820_update_range(pa, len, E820_RAM, E820_RESERVED_KERN); });
    e820_sanitize(&e820);
    memcpy(&e820_saved, &e820, sizeof(struct e820map));
    printk(KERN_INFO "extended physical RAM map:\n");
    e820_print_map("reserve setup_data");
}

// ---------------------------------------------------------------- the memory map

// The boot protocol's root device (major in the high byte, minor in the
// low one) in the kernel's encoding.
constexpr u32 root_dev_of(u16 root_dev) { return ((u32)(root_dev >> 8) << 20) | (root_dev & 0xff); }
static_assert(root_dev_of(0x0801) == ((8u << 20) | 1));

// Loader type 0xE means "extended": the real type is in ext_loader_type.
constexpr int loader_type_of(u8 type_of_loader, u8 ext_loader_type)
{
    return (type_of_loader >> 4) == 0xe ? (type_of_loader & 0xf) | ((ext_loader_type + 0x10) << 4) : type_of_loader;
}
static_assert(loader_type_of(0xe2, 3) == 0x132);
static_assert(loader_type_of(0xff, 3) == 0xff);

void copy_boot_records(void)
{
    ROOT_DEV = root_dev_of(boot_params.hdr.root_dev);
    screen_info = boot_params.screen_info;
    memcpy(&edid_info, boot_params.edid_info, sizeof(edid_info));
    memcpy(apm_info.bios, boot_params.apm_bios_info, sizeof(apm_info.bios));
    memcpy(ist_info.data, boot_params.ist_info, sizeof(ist_info.data));
    const u8 *sys_desc = boot_params.sys_desc_table;
    if (sys_desc[0] | sys_desc[1]) {
        machine_id = sys_desc[2];
        machine_submodel_id = sys_desc[3];
        BIOS_revision = sys_desc[4];
    }
    saved_video_mode = boot_params.hdr.vid_mode;
    bootloader_type = loader_type_of(boot_params.hdr.type_of_loader, boot_params.hdr.ext_loader_type);
    bootloader_version = (boot_params.hdr.type_of_loader & 0xf) | (boot_params.hdr.ext_loader_ver << 4);
}

void copy_edd(void)
{
    memcpy(edd.mbr_signature, boot_params.edd_mbr_sig_buffer, sizeof(edd.mbr_signature));
    memcpy(edd.edd_info, boot_params.eddbuf, sizeof(edd.edd_info));
    edd.mbr_signature_nr = boot_params.edd_mbr_sig_buf_entries;
    edd.edd_info_nr = boot_params.eddbuf_entries;
}

// The image must be RAM in the map, whatever the firmware said; the first
// page and the legacy video and BIOS area never are.
void trim_bios_range(void)
{
    const u64 start = __pa(_text);
    const u64 size = __pa(_end) - start;
    if (!e820_all_mapped(start, start + size, E820_RAM)) {
        pr_warn(".text .data .bss are not marked as E820_RAM!\n");
        e820_remove_range(start, size, E820_RAM, 0);
        e820_add_region(start, size, E820_RAM);
    }
    e820_update_range(0, PAGE_SIZE, E820_RAM, E820_RESERVED);
    e820_remove_range(0xa0000, 0x100000 - 0xa0000, E820_RAM, 1);
    e820_sanitize(&e820);

    if (ppro_with_ram_bug()) {
        e820_update_range(0x70000000ull, 0x40000ull, E820_RAM, E820_RESERVED);
        e820_sanitize(&e820);
        pr_info("fixed physical RAM map:\n");
        e820_print_map("bad_ppro");
    }
}

void reserve_brk(void)
{
    if (_brk_end > _brk_start)
        memblock_reserve(__pa(_brk_start), _brk_end - _brk_start);
    // Nothing may extend it any more.
    _brk_start = 0;
}

// ---------------------------------------------------------------- the initial RAM disk

void early_reserve_initrd(void)
{
    if (!have_ramdisk())
        return;
    const u64 image = ramdisk_image();
    memblock_reserve(image, page_align(image + ramdisk_size()) - image);
}

// Copies size bytes from physical src to dest through the early
// mappings, one window at a time.
void copy_from_early_mem(char *dest, u64 src, u64 size)
{
    while (size) {
        const unsigned long slop = (unsigned long)(src & (PAGE_SIZE - 1));
        const unsigned long clen = (unsigned long)min_of(size, (u64)(MAX_MAP_CHUNK - slop));
        char *p = static_cast<char *>(early_memremap(src - slop, clen + slop));
        if (!p)
            panic("RAMDISK: cannot map [mem %#010llx-%#010llx] to copy it", (unsigned long long)src,
                  (unsigned long long)(src + clen - 1));
        memcpy(dest, p + slop, clen);
        early_iounmap(p, clen + slop);
        dest += clen;
        src += clen;
        size -= clen;
    }
}

void relocate_initrd(void)
{
    const u64 image = ramdisk_image(), size = ramdisk_size();
    const u64 area_size = page_align(size);
    const phys_addr_t here = memblock_find_in_range(0, PFN_PHYS(max_pfn_mapped), area_size, PAGE_SIZE);
    if (!here)
        panic("Cannot find place for new RAMDISK of size %lld\n", (long long)size);
    memblock_reserve(here, area_size);
    initrd_start = (unsigned long)__va(here);
    initrd_end = initrd_start + (unsigned long)size;
    printk(KERN_INFO "Allocated new RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)here,
           (unsigned long long)(here + size - 1));
    copy_from_early_mem(reinterpret_cast<char *>(initrd_start), image, size);
    printk(KERN_INFO "Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
           (unsigned long long)image, (unsigned long long)(image + size - 1), (unsigned long long)here,
           (unsigned long long)(here + size - 1));
}

void reserve_initrd(void)
{
    if (!have_ramdisk())
        return;
    const u64 image = ramdisk_image(), size = ramdisk_size();
    const u64 end = page_align(image + size);
    initrd_start = 0;

    const u64 mapped_size = memblock_mem_size(max_pfn_mapped);
    if (size >= mapped_size / 2)
        panic("initrd too large to handle, disabling initrd (%lld needed, %lld available)\n", (long long)size,
              (long long)(mapped_size / 2));
    printk(KERN_INFO "RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)image,
           (unsigned long long)(end - 1));

    // The direct mapping is one range from frame 0 to max_pfn_mapped.
    if (PFN_DOWN(end) <= max_pfn_mapped) {
        initrd_start = (unsigned long)__va(image);
        initrd_end = initrd_start + (unsigned long)size;
        return;
    }
    relocate_initrd();
    memblock_free(image, end - image);
}

// ---------------------------------------------------------------- the DMA zone's reserve

// The pages below 16 MiB that are memory but not free: what the DMA zone
// loses to the image and boot allocations.
void memblock_find_dma_reserve(void)
{
    unsigned long nr_pages = 0, nr_free_pages = 0;
    int i;
    unsigned long start_pfn, end_pfn;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
    {
        start_pfn = min_of(start_pfn, (unsigned long)MAX_DMA_PFN);
        end_pfn = min_of(end_pfn, (unsigned long)MAX_DMA_PFN);
        nr_pages += end_pfn - start_pfn;
    }
    u64 u;
    phys_addr_t start, end;
    for_each_free_mem_range(u, NUMA_NO_NODE, &start, &end, nullptr)
    {
        start_pfn = min_of(PFN_UP(start), (unsigned long)MAX_DMA_PFN);
        end_pfn = min_of(PFN_DOWN(end), (unsigned long)MAX_DMA_PFN);
        if (start_pfn < end_pfn)
            nr_free_pages += end_pfn - start_pfn;
    }
    set_dma_reserve(nr_pages - nr_free_pages);
}

// ---------------------------------------------------------------- page directories

// The kernel's top-level entry, from one page directory to the other.
void copy_kernel_pgd(pgd_t *dst, const pgd_t *src)
{
    for (unsigned i = KERNEL_PGD_BOUNDARY; i < PTRS_PER_PGD; i++)
        dst[i] = src[i];
}

void flush_tlb_with_globals(void)
{
    if (boot_cpu_has(X86_FEATURE_PGE)) {
        unsigned long flags;
        local_irq_save(flags);
        const unsigned long cr4 = read_cr4();
        write_cr4(cr4 & ~(unsigned long)X86_CR4_PGE);
        write_cr4(cr4);
        local_irq_restore(flags);
    } else {
        write_cr3(read_cr3());
    }
}

} // namespace

early_param("reservelow", parse_reservelow);

extern "C" {

void *extend_brk(size_t size, size_t align)
{
    BUG_ON(_brk_start == 0);
    BUG_ON(align & (align - 1));
    const unsigned long mask = align - 1;
    _brk_end = (_brk_end + mask) & ~mask;
    BUG_ON(_brk_end + size > (unsigned long)__brk_limit);
    void *ret = reinterpret_cast<void *>(_brk_end);
    _brk_end += size;
    memset(ret, 0, size);
    return ret;
}

void reserve_standard_io_resources(void)
{
    for (struct resource &r : standard_io_resources)
        request_resource(&ioport_resource, &r);
}

void i386_reserve_resources(void)
{
    request_resource(&iomem_resource, &video_ram_resource);
    reserve_standard_io_resources();
}

void setup_arch(char **cmdline_p)
{
    // 1. The image up to the end of BSS, and the RAM disk.
    memblock_reserve(__pa(_text), __pa(__bss_stop) - __pa(_text));
    early_reserve_initrd();

    // 2. Our own CPU record and page directory.
    boot_cpu_data = new_cpu_data;
    copy_kernel_pgd(swapper_pg_dir, initial_page_table);
    write_cr3(__pa(swapper_pg_dir));
    flush_tlb_with_globals();

    // 3.
    early_trap_init();
    early_cpu_init();
    early_ioremap_init();

    // 4.
    copy_boot_records();

    // 5.
    const char *sig = reinterpret_cast<const char *>(boot_params.efi_info);
    if (!strncmp(sig, "EL32", 4)) {
        efi_set_flag(EFI_BOOT);
    } else if (!strncmp(sig, "EL64", 4)) {
        efi_set_flag(EFI_BOOT);
        efi_set_flag(EFI_64BIT);
    }
    if (efi_enabled(EFI_BOOT))
        efi_memblock_x86_reserve_range();

    // 6. The physical address space as wide as the processor's.
    x86_init.oem.arch_setup();
    if (boot_cpu_data.x86_phys_bits)
        iomem_resource.end = (1ull << boot_cpu_data.x86_phys_bits) - 1;

    // 7-8.
    setup_memory_map();
    parse_setup_data();

    // 9.
    copy_edd();
    if (!boot_params.hdr.root_flags)
        root_mountflags &= ~1;

    // 10.
    init_mm.start_code = (unsigned long)_text;
    init_mm.end_code = (unsigned long)_etext;
    init_mm.end_data = (unsigned long)_edata;
    init_mm.brk = _brk_end;
    code_resource.start = __pa(_text);
    code_resource.end = __pa(_etext) - 1;
    data_resource.start = __pa(_etext);
    data_resource.end = __pa(_edata) - 1;
    bss_resource.start = __pa(__bss_start);
    bss_resource.end = __pa(__bss_stop) - 1;

    // 11.
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;
    x86_configure_nx();
    parse_early_param();
    x86_report_nx();
    if (pci_early_dump_regs)
        early_dump_pci_devices();

    // 12-14.
    memblock_x86_reserve_range_setup_data();
    if (acpi_mps_check()) {
        disable_apic = 1;
        setup_clear_cpu_cap(X86_FEATURE_APIC);
    }
    e820_reserve_setup_data();

    // 15.
    finish_e820_parsing();
    if (efi_enabled(EFI_BOOT))
        efi_init();
    dmi_scan_machine();
    dmi_memdev_walk();
    dmi_set_dump_stack_arch_desc();
    init_hypervisor_platform();
    x86_init.resources.probe_roms();
    insert_resource(&iomem_resource, &code_resource);
    insert_resource(&iomem_resource, &data_resource);
    insert_resource(&iomem_resource, &bss_resource);

    // 16.
    trim_bios_range();

    // 17.
    max_pfn = e820_end_of_ram_pfn();
    mtrr_bp_init();
    if (mtrr_trim_uncached_memory(max_pfn))
        max_pfn = e820_end_of_ram_pfn();
    find_low_pfn_range();
    x86_init.mpparse.find_smp_config();

    // 18.
    NOT_BUILT("reserve_ibft_region");
    early_alloc_pgt_buf();
    reserve_brk();

    // 19. Boot allocations stay in the first 1 MiB (mapped from the
    // start) until the direct mapping exists.
    memblock_set_current_limit(ISA_END_ADDRESS);
    memblock_x86_fill();
    if (efi_enabled(EFI_MEMMAP))
        efi_reserve_boot_services();
    early_reserve_e820_mpc_new();
    printk(KERN_DEBUG "initial memory mapped: [mem 0x00000000-%#010lx]\n", (max_pfn_mapped << PAGE_SHIFT) - 1);

    // 20-21.
    reserve_real_mode();
    NOT_BUILT("Sandy Bridge graphics quirk");

    // 22.
    memblock_reserve(0, page_align(reserve_low));

    // 23.
    init_mem_mapping();
    early_trap_pf_init();
    setup_real_mode();
    memblock_set_current_limit(PFN_PHYS(max_pfn_mapped));
    setup_log_buf(1);

    // 24.
    reserve_initrd();

    // 25-26.
    acpi_initrd_override(reinterpret_cast<void *>(initrd_start), initrd_end - initrd_start);
    io_delay_init();
    acpi_boot_table_init();
    early_acpi_boot_init();
    initmem_init();
    reserve_crashkernel();

    // 27.
    memblock_find_dma_reserve();
    x86_init.paging.pagetable_init();
    if (boot_cpu_data.cpuid_level >= 0)
        mmu_cr4_features = read_cr4();
    copy_kernel_pgd(initial_page_table, swapper_pg_dir);

    // 28.
    generic_apic_probe();
    early_quirks();
    acpi_boot_init();
    sfi_init();
    if (smp_found_config)
        x86_init.mpparse.get_smp_config(0);
    prefill_possible_map();
    init_apic_mappings();
    x86_io_apic_ops.init();

    // 29.
    e820_reserve_resources();
    e820_mark_nosave_regions(max_low_pfn);
    x86_init.resources.reserve_resources();
    e820_setup_gap();

    // 30-31.
    // Without EFI the firmware left the adapter in a text mode (or none:
    // the VGA console's start-up then hands over to the dummy console).
    if (!efi_enabled(EFI_BOOT))
        conswitchp = &vga_con;
    x86_init.oem.banner();
    x86_init.timers.wallclock_init();
    mcheck_init();
    arch_init_ideal_nops();
    // The tick comes from the PIT, whose input runs at 1,193,182 Hz.
    register_refined_jiffies(1193182);
    if (efi_enabled(EFI_BOOT))
        efi_apply_memmap_quirks();
}

} // extern "C"
