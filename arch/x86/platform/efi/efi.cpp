// The 32-bit x86 side of EFI: taking over what the EFI entry handed us
// (system table, memory map), keeping the boot-services memory until the
// firmware no longer needs it, switching the runtime services to virtual
// addresses, and the wrappers through which every runtime service is
// called afterwards.
#include <tovix/efi.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/memblock.h>
#include <tovix/bootmem.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/segment.h>
#include <tovix/percpu.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/irqflags.h>

// Where the firmware's tables live once the kernel has them: a copy of
// the system table, and of the memory map (the loader's map sits in
// memory we give back; 16 KiB holds far more than the 128 descriptors of
// 48 bytes this firmware hands over).
static efi_system_table_32_t efi_systab_copy;
static u8 efi_memmap_copy[16384] __aligned(8);
static struct efi_memory_map efi_memmap_rec;
// The runtime descriptors as the firmware gave them, before the switch
// to virtual addresses (the runtime map shows these).
static u8 efi_runtime_saved[8192] __aligned(8);
// One bit per descriptor: boot-services memory we reserved and will free.
static bitmap_word efi_bs_reserved[16384 / 40 / 32 + 1];

static const efi_config_table_type_t efi_arch_tables[] = {
    {NULL_GUID, nullptr, nullptr},
};

static struct efi_info *boot_efi_info()
{
    return reinterpret_cast<struct efi_info *>(boot_params.efi_info);
}

static int __init setup_storage_paranoia(char *)
{
    efi_no_storage_paranoia = true;
    return 0;
}
early_param("efi_no_storage_paranoia", setup_storage_paranoia);

void __init efi_memblock_x86_reserve_range(void)
{
    struct efi_info *e = boot_efi_info();
    if (e->efi_memmap_hi)
        return;
    memblock_reserve(e->efi_memmap, e->efi_memmap_size);
}

// A 32-bit kernel has nothing of its own in the EFI set-up data (it
// carries a 64-bit kexec'd kernel's firmware addresses).
void __init parse_efi_setup(u64, u32) {}

// Copy `len` bytes of physical memory through the early mappings.
static bool __init early_copy(void *dst, u32 phys, u32 len)
{
    void *p = early_memremap(phys, len);
    if (!p)
        return false;
    memcpy(dst, p, len);
    early_iounmap(p, len);
    return true;
}

static void __init efi_memmap_init(void)
{
    struct efi_info *e = boot_efi_info();
    if (e->efi_memmap_hi || e->efi_memdesc_size < sizeof(efi_memory_desc_t) ||
        e->efi_memmap_size > sizeof(efi_memmap_copy) || !e->efi_memmap_size) {
        pr_err("efi: Could not map the memory map!\n");
        return;
    }
    if (!early_copy(efi_memmap_copy, e->efi_memmap, e->efi_memmap_size)) {
        pr_err("efi: Could not map the memory map!\n");
        return;
    }
    efi_memmap_rec.phys_map = reinterpret_cast<void *>((unsigned long)e->efi_memmap);
    efi_memmap_rec.map = efi_memmap_copy;
    efi_memmap_rec.nr_map = (int)(e->efi_memmap_size / e->efi_memdesc_size);
    efi_memmap_rec.map_end = efi_memmap_copy + efi_memmap_rec.nr_map * e->efi_memdesc_size;
    efi_memmap_rec.desc_version = e->efi_memdesc_version;
    efi_memmap_rec.desc_size = e->efi_memdesc_size;
    efi.memmap = &efi_memmap_rec;
    efi_set_flag(EFI_MEMMAP);

    // Save the runtime descriptors before they are given virtual
    // addresses.
    int n = 0;
    for_each_efi_memory_desc(&efi_memmap_rec, md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        if ((n + 1) * e->efi_memdesc_size > sizeof(efi_runtime_saved))
            break;
        memcpy(efi_runtime_saved + n * e->efi_memdesc_size, md, e->efi_memdesc_size);
        n++;
    }
    efi_runtime_map_setup(efi_runtime_saved, n, e->efi_memdesc_size);
}

void __init efi_init(void)
{
    struct efi_info *e = boot_efi_info();
    if (efi_enabled(EFI_64BIT)) {
        // This kernel cannot call 64-bit firmware: no runtime services,
        // and the tables are not ours to parse.
        return;
    }
    if (e->efi_systab_hi) {
        pr_err("efi: Table located above 4GB, disabling EFI.\n");
        return;
    }
    if (!early_copy(&efi_systab_copy, e->efi_systab, sizeof(efi_systab_copy))) {
        pr_err("efi: Could not map the system table!\n");
        return;
    }
    if (efi_systab_copy.hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE) {
        pr_err("efi: System table signature incorrect!\n");
        return;
    }
    efi.systab = &efi_systab_copy;
    efi.fw_vendor = efi_systab_copy.fw_vendor;
    efi.runtime = efi_systab_copy.runtime;
    efi.config_table = efi_systab_copy.tables;
    efi.runtime_version = efi_systab_copy.hdr.revision;
    efi_set_flag(EFI_SYSTEM_TABLES);

    if (efi_config_init(efi_arch_tables))
        return;
    efi_memmap_init();
    if (efi.runtime && efi_enabled(EFI_MEMMAP))
        efi_set_flag(EFI_RUNTIME_SERVICES);
}

static bool is_boot_services(const efi_memory_desc_t *md)
{
    return md->type == EFI_BOOT_SERVICES_CODE || md->type == EFI_BOOT_SERVICES_DATA;
}

void __init efi_reserve_boot_services(void)
{
    if (!efi_enabled(EFI_MEMMAP))
        return;
    int i = 0;
    for_each_efi_memory_desc(efi.memmap, md) {
        int idx = i++;
        if (!is_boot_services(md))
            continue;
        u64 start = md->phys_addr, size = md->num_pages << EFI_PAGE_SHIFT;
        // Memory the kernel already holds (its image, the loader's
        // archive) or cannot reach stays as it is and is never freed here.
        if (start + size > (1ull << 32) || memblock_is_region_reserved(start, size))
            continue;
        memblock_reserve(start, size);
        if (idx < (int)(sizeof(efi_bs_reserved) * 8))
            efi_bs_reserved[idx / 32] |= 1u << (idx % 32);
    }
}

void __init efi_free_boot_services(void)
{
    if (!efi_enabled(EFI_MEMMAP))
        return;
    int i = 0;
    for_each_efi_memory_desc(efi.memmap, md) {
        int idx = i++;
        if (idx >= (int)(sizeof(efi_bs_reserved) * 8) ||
            !(efi_bs_reserved[idx / 32] & (1u << (idx % 32))))
            continue;
        efi_bs_reserved[idx / 32] &= ~(1u << (idx % 32));
        u64 start = md->phys_addr, size = md->num_pages << EFI_PAGE_SHIFT;
        // Only what the page allocator manages can go to it; the first
        // megabyte is the kernel's own (BIOS data, the real-mode area,
        // the low reserve), set aside after these regions were.
        if (start < 0x100000 || start + size > ((u64)max_low_pfn << PAGE_SHIFT))
            continue;
        free_bootmem_late((unsigned long)start, (unsigned long)size);
    }
}

void __init efi_apply_memmap_quirks(void) {}

int efi_setup_page_tables(void) { return 0; }
void efi_sync_low_kernel_mappings(void) {}
void efi_cleanup_page_tables(void) {}

void efi_memory_uc(u64 addr, unsigned long size)
{
    unsigned long npages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = (unsigned long)addr & PAGE_MASK;
    unsigned long end = (unsigned long)addr + (npages << PAGE_SHIFT);
    end = (end + PAGE_SIZE - 1) & PAGE_MASK;
    set_memory_uc(start, (int)((end - start) >> PAGE_SHIFT));
}

// ---------------------------------------------------------------- physical-mode call
static void load_gdt(const struct desc_ptr *dtr) { __asm__ __volatile__("lgdt %0" ::"m"(*dtr)); }

static unsigned long efi_rt_eflags;
static unsigned long efi_rt_hard_flags;

void __init efi_call_phys_prelog(void)
{
    local_irq_save(efi_rt_eflags);
    // Paging is off during the call: no interrupt may be taken.
    efi_rt_hard_flags = hard_local_irq_save();
    write_cr3(__pa(initial_page_table));
    __flush_tlb_all();
    struct desc_ptr gdt;
    gdt.address = __pa(this_cpu_ptr(&gdt_page)->gdt);
    gdt.size = 0xff;
    load_gdt(&gdt);
}

void __init efi_call_phys_epilog(void)
{
    struct desc_ptr gdt;
    gdt.address = (unsigned long)this_cpu_ptr(&gdt_page)->gdt;
    gdt.size = GDT_SIZE - 1;
    load_gdt(&gdt);
    write_cr3(__pa(swapper_pg_dir));
    __flush_tlb_all();
    hard_local_irq_restore(efi_rt_hard_flags);
    local_irq_restore(efi_rt_eflags);
}

// ---------------------------------------------------------------- runtime wrappers
static efi_runtime_services_32_t *efi_rt;

// Call the firmware function in `slot` of the runtime table with the
// FPU state saved around it (the firmware may use it).
template <typename R, typename... A> static R efi_call_virt(u32 efi_runtime_services_32_t::*slot, A... a)
{
    typedef R __attribute__((cdecl)) fn_t(A...);
    fn_t *fn = reinterpret_cast<fn_t *>((unsigned long)(efi_rt->*slot));
    preempt_disable();
    bool fpu = irq_fpu_usable();
    static bool warned;
    if (!fpu && !warned) {
        warned = true;
        pr_warn("efi: the FPU is not usable for a firmware call here\n");
    }
    if (fpu)
        __kernel_fpu_begin();
    R r = fn(a...);
    if (fpu)
        __kernel_fpu_end();
    preempt_enable();
    return r;
}

static efi_status_t virt_efi_get_time(efi_time_t *tm, efi_time_cap_t *tc)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    efi_status_t st = efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::get_time, tm, tc);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return st;
}

static efi_status_t virt_efi_set_time(efi_time_t *tm)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    efi_status_t st = efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::set_time, tm);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return st;
}

static efi_status_t virt_efi_get_wakeup_time(efi_bool_t *enabled, efi_bool_t *pending, efi_time_t *tm)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    efi_status_t st = efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::get_wakeup_time,
                                                  enabled, pending, tm);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return st;
}

static efi_status_t virt_efi_set_wakeup_time(efi_bool_t enabled, efi_time_t *tm)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    efi_status_t st = efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::set_wakeup_time,
                                                  (u32)enabled, tm);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return st;
}

static efi_status_t virt_efi_get_variable(efi_char16_t *name, efi_guid_t *vendor, u32 *attr,
                                          unsigned long *data_size, void *data)
{
    return efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::get_variable, name, vendor, attr,
                                       data_size, data);
}

static efi_status_t virt_efi_get_next_variable(unsigned long *name_size, efi_char16_t *name,
                                               efi_guid_t *vendor)
{
    return efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::get_next_variable, name_size,
                                       name, vendor);
}

static efi_status_t virt_efi_set_variable(efi_char16_t *name, efi_guid_t *vendor, u32 attr,
                                          unsigned long data_size, void *data)
{
    return efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::set_variable, name, vendor, attr,
                                       data_size, data);
}

static efi_status_t virt_efi_get_next_high_mono_count(u32 *count)
{
    return efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::get_next_high_mono_count, count);
}

static void virt_efi_reset_system(int reset_type, efi_status_t status, unsigned long data_size,
                                  efi_char16_t *data)
{
    efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::reset_system, reset_type, status,
                                data_size, data);
}

// Capsules and the store query came with revision 2.0 of the services.
static bool efi_services_2_0() { return efi.runtime_version >= 0x20000; }

static efi_status_t virt_efi_update_capsule(efi_capsule_header_t **capsules, unsigned long count,
                                            unsigned long sg_list)
{
    if (!efi_services_2_0())
        return EFI_UNSUPPORTED;
    return efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::update_capsule, capsules, count,
                                       sg_list);
}

static efi_status_t virt_efi_query_capsule_caps(efi_capsule_header_t **capsules, unsigned long count,
                                                u64 *max_size, int *reset_type)
{
    if (!efi_services_2_0())
        return EFI_UNSUPPORTED;
    return efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::query_capsule_caps, capsules,
                                       count, max_size, reset_type);
}

static efi_status_t virt_efi_query_variable_info(u32 attr, u64 *storage_space, u64 *remaining_space,
                                                 u64 *max_variable_size)
{
    if (!efi_services_2_0())
        return EFI_UNSUPPORTED;
    return efi_call_virt<efi_status_t>(&efi_runtime_services_32_t::query_variable_info, attr,
                                       storage_space, remaining_space, max_variable_size);
}

void efi_native_runtime_setup(efi_runtime_services_32_t *rt)
{
    efi_rt = rt;
    efi.get_time = virt_efi_get_time;
    efi.set_time = virt_efi_set_time;
    efi.get_wakeup_time = virt_efi_get_wakeup_time;
    efi.set_wakeup_time = virt_efi_set_wakeup_time;
    efi.get_variable = virt_efi_get_variable;
    efi.get_next_variable = virt_efi_get_next_variable;
    efi.set_variable = virt_efi_set_variable;
    efi.get_next_high_mono_count = virt_efi_get_next_high_mono_count;
    efi.reset_system = virt_efi_reset_system;
    efi.update_capsule = virt_efi_update_capsule;
    efi.query_capsule_caps = virt_efi_query_capsule_caps;
    efi.query_variable_info = virt_efi_query_variable_info;
    efi.set_virtual_address_map = nullptr;
}

// ---------------------------------------------------------------- virtual mode
// The kernel address at which a runtime region is reached: low memory
// through the direct mapping, everything else through a mapping of its
// own with the caching the firmware asks for.
static void *efi_map_region(efi_memory_desc_t *md)
{
    u64 start = md->phys_addr, size = md->num_pages << EFI_PAGE_SHIFT;
    if (start + size > (1ull << 32))
        return nullptr;
    bool ram = md->type != EFI_MEMORY_MAPPED_IO && md->type != EFI_MEMORY_MAPPED_IO_PORT_SPACE;
    // The direct mapping covers only what the memory map called RAM; the
    // firmware's regions are usually reserved and outside it.
    if (ram && pfn_range_is_mapped((unsigned long)(start >> PAGE_SHIFT),
                                   (unsigned long)((start + size) >> PAGE_SHIFT))) {
        void *va = __va((unsigned long)start);
        if (!(md->attribute & EFI_MEMORY_WB))
            efi_memory_uc((unsigned long)va, (unsigned long)size);
        // The firmware's code must run where the kernel maps it.
        if (md->type == EFI_RUNTIME_SERVICES_CODE)
            set_memory_x((unsigned long)va, (int)md->num_pages);
        return va;
    }
    void *va = (md->attribute & EFI_MEMORY_WB)
                   ? (void *)ioremap_cache((resource_size_t)start, (unsigned long)size)
                   : (void *)ioremap_nocache((resource_size_t)start, (unsigned long)size);
    // Device mappings are not executable; the firmware's code must be.
    if (va && md->type == EFI_RUNTIME_SERVICES_CODE)
        set_memory_x((unsigned long)va, (int)md->num_pages);
    return va;
}

// Translate a physical address inside a runtime region to its new
// virtual address (0 when no runtime region holds it).
static unsigned long efi_runtime_virt(unsigned long phys)
{
    for_each_efi_memory_desc(efi.memmap, md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME) || !md->virt_addr)
            continue;
        u64 end = md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
        if (md->phys_addr <= phys && phys < end)
            return (unsigned long)(md->virt_addr + (phys - md->phys_addr));
    }
    return 0;
}

void __init efi_enter_virtual_mode(void)
{
    if (!efi_enabled(EFI_MEMMAP) || !efi.runtime) {
        efi_clear_flag(EFI_RUNTIME_SERVICES);
        return;
    }
    const unsigned long sz = efi.memmap->desc_size;
    int count = 0;
    for_each_efi_memory_desc(efi.memmap, md) {
        if (md->attribute & EFI_MEMORY_RUNTIME)
            count++;
    }
    u8 *new_map = static_cast<u8 *>(kzalloc(count * sz + 1, GFP_KERNEL_CTX));
    if (!new_map) {
        pr_err("efi: Could not allocate the runtime map!\n");
        efi_clear_flag(EFI_RUNTIME_SERVICES);
        return;
    }
    int n = 0;
    for_each_efi_memory_desc(efi.memmap, md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        void *va = efi_map_region(md);
        if (!va) {
            pr_err("efi: Could not map the runtime region at 0x%llx!\n", md->phys_addr);
            kfree(new_map);
            efi_clear_flag(EFI_RUNTIME_SERVICES);
            return;
        }
        md->virt_addr = (unsigned long)va;
        memcpy(new_map + n * sz, md, sz);
        n++;
    }

    // SetVirtualAddressMap runs at the firmware's physical addresses; its
    // slot is read through the mapping just made of the runtime data.
    unsigned long rt_virt = efi_runtime_virt(efi.runtime);
    if (!rt_virt) {
        pr_err("efi: The runtime services table is outside the runtime regions!\n");
        kfree(new_map);
        efi_clear_flag(EFI_RUNTIME_SERVICES);
        return;
    }
    efi_runtime_services_32_t rt_phys;
    memcpy(&rt_phys, reinterpret_cast<void *>(rt_virt), sizeof(rt_phys));
    efi_call_phys_prelog();
    efi_status_t status = efi_call_phys(reinterpret_cast<void *>((unsigned long)rt_phys.set_virtual_address_map),
                                        (unsigned long)(n * sz), sz, (u32)efi.memmap->desc_version,
                                        (unsigned long)__pa(new_map));
    efi_call_phys_epilog();
    kfree(new_map);
    if (status != EFI_SUCCESS) {
        pr_err("efi: SetVirtualAddressMap failed (0x%lx)!\n", status);
        efi_clear_flag(EFI_RUNTIME_SERVICES);
        return;
    }

    efi_native_runtime_setup(reinterpret_cast<efi_runtime_services_32_t *>(rt_virt));
}

// Nothing of the firmware's is used late in start-up on this machine
// beyond what efisubsys_init takes from the efi record.
void __init efi_late_init(void) {}
