// The operating-system layer the ACPI table manager (and later the
// interpreter) is written against: mappings of firmware memory, port and
// memory register access, console output, where the root pointer is,
// table overrides from the initial RAM disk, and the claim of the fixed
// register blocks in the resource trees.
//
// Mappings are temporary boot-time windows until acpi_early_init turns
// permanent mappings on; from then on each mapping is reference-counted
// in acpi_ioremaps so that the same firmware range is mapped once however
// many callers hold it.  Writers of the list serialise on a mutex; the
// register accessors look mappings up under RCU only, because they may
// run where sleeping is not allowed.
#include "internal.h"

#include <tovix/acpi.h>
#include <tovix/efi.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/io.h>
#include <tovix/x86/pgtable.h>

extern "C" {
u8 acpi_gbl_permanent_mmap;
}

namespace {

// ---- mappings ------------------------------------------------------------

struct acpi_ioremap {
    list_head list;
    void *virt;
    acpi_physical_address phys; // page aligned
    u32 size;                   // whole pages
    unsigned long refcount;
};

LIST_HEAD(acpi_ioremaps);
DEFINE_MUTEX(acpi_ioremap_lock);

u32 page_offset_of(acpi_physical_address phys) { return phys & ~PAGE_MASK; }

// Whole pages around [phys, phys + size), or 0 when that wraps.
u32 pages_span(acpi_physical_address phys, u32 size)
{
    u64 end = (u64)phys + size;
    u64 first = phys & PAGE_MASK;
    u64 last = (end + PAGE_SIZE - 1) & PAGE_MASK;
    if (!size || last > 0x100000000ull)
        return 0;
    return (u32)(last - first);
}

void *early_map(acpi_physical_address phys, u32 size)
{
    u32 span = pages_span(phys, size);
    // A firmware length larger than a boot window is refused here rather
    // than left to the window code's warning.
    if (!span || span > NR_FIX_BTMAPS * PAGE_SIZE)
        return nullptr;
    return early_memremap(phys, size);
}

// Callers hold acpi_ioremap_lock or the RCU read lock.
acpi_ioremap *lookup_phys(acpi_physical_address phys, u32 size)
{
    acpi_ioremap *map;
    list_for_each_entry_rcu(map, &acpi_ioremaps, list)
    {
        if (map->phys <= phys && (u64)phys + size <= (u64)map->phys + map->size)
            return map;
    }
    return nullptr;
}

acpi_ioremap *lookup_virt(const void *virt, u32 size)
{
    auto v = (unsigned long)virt;
    acpi_ioremap *map;
    list_for_each_entry_rcu(map, &acpi_ioremaps, list)
    {
        auto start = (unsigned long)map->virt;
        if (start <= v && (u64)v + size <= (u64)start + map->size)
            return map;
    }
    return nullptr;
}

// RAM is reached through its kernel mapping, a page at a time; anything
// else (the firmware's reserved ranges) through a cacheable device mapping.
void *map_pages(acpi_physical_address pg, u32 span)
{
    unsigned long pfn = pg >> PAGE_SHIFT;
    if (page_is_ram(pfn)) {
        if (span > PAGE_SIZE)
            return nullptr;
        return kmap(pfn_to_page(pfn));
    }
    return (void *)ioremap_cache(pg, span);
}

void unmap_pages(acpi_ioremap *map)
{
    unsigned long pfn = map->phys >> PAGE_SHIFT;
    if (page_is_ram(pfn))
        kunmap(pfn_to_page(pfn));
    else
        iounmap(map->virt);
}

// Drops one reference; the caller holds the mutex.  The entry to free
// after a grace period, or null.
acpi_ioremap *put_locked(acpi_ioremap *map)
{
    if (--map->refcount)
        return nullptr;
    list_del_rcu(&map->list);
    return map;
}

void release(acpi_ioremap *map)
{
    if (!map)
        return;
    synchronize_rcu();
    unmap_pages(map);
    kfree(map);
}

void unmap_permanent(void *virt, u32 size, const char *who)
{
    mutex_lock(&acpi_ioremap_lock);
    acpi_ioremap *map = lookup_virt(virt, size);
    if (!map) {
        mutex_unlock(&acpi_ioremap_lock);
        pr_warn("ACPI: %s: bad address %p\n", who, virt);
        return;
    }
    map = put_locked(map);
    mutex_unlock(&acpi_ioremap_lock);
    release(map);
}

// ---- the table manager's memory -------------------------------------------

void *table_map(acpi_physical_address phys, u32 size) { return acpi_os_map_memory(phys, size); }
void table_unmap(void *virt, u32 size) { acpi_os_unmap_memory(virt, size); }

acpi_physical_address acpi_rsdp;

// The table manager scans by itself when this gives 0.
// The boot value, or under EFI the firmware's table; otherwise the kit
// scans the BIOS area itself.
acpi_physical_address table_root_pointer()
{
    if (!acpi_rsdp && efi_enabled(EFI_CONFIG_TABLES))
        return acpi_os_get_root_pointer();
    return acpi_rsdp;
}

u16 port_inw(u16 port)
{
    u16 v;
    __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

u32 port_inl(u16 port)
{
    u32 v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// ---- console ---------------------------------------------------------------

DEFINE_SPINLOCK(printf_lock);
char printf_buffer[512];

// ---- table overrides ---------------------------------------------------------

constexpr int ACPI_OVERRIDE_TABLES = 64;
constexpr const char cpio_path[] = "kernel/firmware/acpi/";

struct override_file {
    const u8 *data;
    u32 size;
};
override_file override_files[ACPI_OVERRIDE_TABLES] __initdata;

acpi_physical_address acpi_tables_addr;
u32 all_tables_size;

const char override_signatures[][ACPI_NAME_SIZE + 1] __initconst = {
    "BERT", "CPEP", "ECDT", "EINJ", "ERST", "HEST", "APIC", "MSCT", "SBST", "SLIT", "SRAT",
    "ASF!", "BOOT", "DBGP", "DMAR", "HPET", "IBFT", "IVRS", "MCFG", "MCHI", "SLIC", "SPCR",
    "SPMI", "TCPA", "UEFI", "WAET", "WDAT", "WDDT", "WDRT", "DSDT", "FACP", "PSDT", "RSDT",
    "XSDT", "SSDT",
};

bool __init known_signature(const char *sig)
{
    for (const auto &s : override_signatures)
        if (!memcmp(s, sig, ACPI_NAME_SIZE))
            return true;
    return false;
}

} // namespace

extern "C" {

const acpi_table_mem_ops acpi_os_table_ops = {table_map, table_unmap, table_root_pointer};

// ---- mappings ------------------------------------------------------------

void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size)
{
    if (size > 0xFFFFFFFFul)
        return nullptr;
    if (!READ_ONCE(acpi_gbl_permanent_mmap))
        return early_map(phys, (u32)size);

    u32 span = pages_span(phys, (u32)size);
    if (!span)
        return nullptr;
    mutex_lock(&acpi_ioremap_lock);
    acpi_ioremap *map = lookup_phys(phys, (u32)size);
    if (map) {
        map->refcount++;
        mutex_unlock(&acpi_ioremap_lock);
        return (u8 *)map->virt + (phys - map->phys);
    }
    map = static_cast<acpi_ioremap *>(kzalloc(sizeof(*map), GFP_KERNEL_CTX));
    if (!map) {
        mutex_unlock(&acpi_ioremap_lock);
        return nullptr;
    }
    acpi_physical_address pg = phys & PAGE_MASK;
    void *virt = map_pages(pg, span);
    if (!virt) {
        mutex_unlock(&acpi_ioremap_lock);
        kfree(map);
        return nullptr;
    }
    INIT_LIST_HEAD(&map->list);
    map->virt = virt;
    map->phys = pg;
    map->size = span;
    map->refcount = 1;
    list_add_tail_rcu(&map->list, &acpi_ioremaps);
    mutex_unlock(&acpi_ioremap_lock);
    return (u8 *)virt + page_offset_of(phys);
}

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size) { return acpi_os_map_iomem(phys, size); }

void acpi_os_unmap_iomem(void *virt, acpi_size size)
{
    if (!virt)
        return;
    // A boot window still open when permanent mappings were turned on
    // lies in the fixmap, never in the list.
    if (!READ_ONCE(acpi_gbl_permanent_mmap) || (unsigned long)virt >= FIXADDR_START) {
        early_iounmap(virt, size);
        return;
    }
    unmap_permanent(virt, (u32)size, __func__);
}

void acpi_os_unmap_memory(void *virt, acpi_size size) { acpi_os_unmap_iomem(virt, size); }

void *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size)
{
    mutex_lock(&acpi_ioremap_lock);
    acpi_ioremap *map = lookup_phys(phys, size);
    void *virt = nullptr;
    if (map) {
        map->refcount++;
        virt = (u8 *)map->virt + (phys - map->phys);
    }
    mutex_unlock(&acpi_ioremap_lock);
    return virt;
}

int acpi_os_map_generic_address(acpi_generic_address *gas)
{
    if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return 0;
    if (!gas->address || !gas->bit_width)
        return -EINVAL;
    if (gas->address > 0xFFFFFFFFull)
        return -EIO;
    return acpi_os_map_iomem((acpi_physical_address)gas->address, gas->bit_width / 8) ? 0 : -EIO;
}

void acpi_os_unmap_generic_address(acpi_generic_address *gas)
{
    if (gas->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY || !gas->address || !gas->bit_width ||
        gas->address > 0xFFFFFFFFull)
        return;
    u32 size = gas->bit_width / 8;
    mutex_lock(&acpi_ioremap_lock);
    acpi_ioremap *map = lookup_phys((acpi_physical_address)gas->address, size);
    if (map)
        map = put_locked(map);
    mutex_unlock(&acpi_ioremap_lock);
    release(map);
}

// ---- register access -------------------------------------------------------

acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
    u32 dummy;
    if (!value)
        value = &dummy;
    *value = 0;
    if (width <= 8)
        *value = inb((u16)port);
    else if (width <= 16)
        *value = port_inw((u16)port);
    else if (width <= 32)
        *value = port_inl((u16)port);
    else
        BUG();
    return AE_OK;
}

acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
    if (width <= 8)
        outb((u8)value, (u16)port);
    else if (width <= 16)
        outw((u16)value, (u16)port);
    else if (width <= 32)
        outl(value, (u16)port);
    else
        BUG();
    return AE_OK;
}

} // extern "C"

namespace {

void check_width(u32 width)
{
    if (width != 8 && width != 16 && width != 32 && width != 64)
        BUG();
}

u64 read_at(const volatile void *p, u32 width)
{
    switch (width) {
    case 8:
        return *(const volatile u8 *)p;
    case 16:
        return *(const volatile u16 *)p;
    case 32:
        return *(const volatile u32 *)p;
    default: {
        // Two 32-bit accesses, low word first.
        u64 lo = *(const volatile u32 *)p;
        u64 hi = *((const volatile u32 *)p + 1);
        return lo | hi << 32;
    }
    }
}

void write_at(volatile void *p, u64 value, u32 width)
{
    switch (width) {
    case 8:
        *(volatile u8 *)p = (u8)value;
        break;
    case 16:
        *(volatile u16 *)p = (u16)value;
        break;
    case 32:
        *(volatile u32 *)p = (u32)value;
        break;
    default:
        *(volatile u32 *)p = (u32)value;
        *((volatile u32 *)p + 1) = (u32)(value >> 32);
        break;
    }
}

// Runs `access` on the kernel address of phys: inside a permanent mapping
// when one covers it, else through a temporary mapping.
template <typename F> acpi_status access_memory(acpi_physical_address phys, u32 width, F access)
{
    check_width(width);
    u32 bytes = width / 8;
    rcu_read_lock();
    acpi_ioremap *map = lookup_phys(phys, bytes);
    if (map) {
        access((u8 *)map->virt + (phys - map->phys));
        rcu_read_unlock();
        return AE_OK;
    }
    rcu_read_unlock();
    void *virt = (void *)ioremap_cache(phys, bytes);
    if (!virt)
        return AE_BAD_ADDRESS;
    access(virt);
    iounmap(virt);
    return AE_OK;
}

} // namespace

extern "C" {

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
    u64 v = 0;
    acpi_status st = access_memory(phys, width, [&](void *p) { v = read_at(p, width); });
    if (value && st == AE_OK)
        *value = v;
    return st;
}

acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
    return access_memory(phys, width, [&](void *p) { write_at(p, value, width); });
}

// ---- console ---------------------------------------------------------------

void acpi_os_vprintf(const char *fmt, va_list args)
{
    unsigned long flags;
    spin_lock_irqsave(&printf_lock, flags);
    // Longer output is cut at the buffer's end.
    vscnprintf(printf_buffer, sizeof(printf_buffer), fmt, args);
    printk("%s", printf_buffer);
    spin_unlock_irqrestore(&printf_lock, flags);
}

void acpi_os_printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    acpi_os_vprintf(fmt, args);
    va_end(args);
}

// ---- root pointer ------------------------------------------------------------

acpi_physical_address acpi_os_get_root_pointer(void)
{
    if (acpi_rsdp)
        return acpi_rsdp;
    // Under EFI the firmware names the table; the BIOS area holds none.
    if (efi_enabled(EFI_CONFIG_TABLES)) {
        if (efi.acpi20 != EFI_INVALID_TABLE_ADDR)
            return efi.acpi20;
        if (efi.acpi != EFI_INVALID_TABLE_ADDR)
            return efi.acpi;
        pr_err("ACPI: System description tables not found\n");
        return 0;
    }
    acpi_physical_address pa = 0;
    if (ACPI_FAILURE(acpi_find_root_pointer(&pa)))
        return 0;
    return pa;
}

} // extern "C"

namespace {

int __init setup_acpi_rsdp(char *arg)
{
    unsigned long v;
    if (!arg || kstrtoul(arg, 16, &v))
        return -EINVAL;
    acpi_rsdp = (acpi_physical_address)v;
    return 0;
}
early_param("acpi_rsdp", setup_acpi_rsdp);

// ---- table overrides ---------------------------------------------------------

// newc ("070701") and newc with checksums ("070702"): a 110-byte header
// of the magic and thirteen 8-digit hexadecimal fields; the name follows,
// then the data, each padded to 4 bytes from the archive's start.
constexpr u32 CPIO_HEADER = 110;
enum { C_INO, C_MODE, C_UID, C_GID, C_NLINK, C_MTIME, C_FILESIZE, C_MAJ, C_MIN, C_RMAJ, C_RMIN,
       C_NAMESIZE, C_CHKSUM, C_NFIELDS };

bool __init cpio_fields(const u8 *h, u32 *f)
{
    if (memcmp(h, "07070", 5) || (h[5] != '1' && h[5] != '2'))
        return false;
    for (int i = 0; i < C_NFIELDS; i++) {
        u32 v = 0;
        for (int j = 0; j < 8; j++) {
            u8 c = h[6 + i * 8 + j];
            u32 d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v << 4 | d;
        }
        f[i] = v;
    }
    return true;
}

u32 align4(u32 v) { return (v + 3) & ~3u; }

// Calls found(name-after-the-prefix, data, size) for every regular file
// under `prefix` in the uncompressed cpio archives at the start of
// [data, data + size).  Stops at the first thing that is not a cpio
// header: the compressed archives that may follow are the unpacker's.
template <typename F> void __init cpio_walk(const u8 *data, u32 size, const char *prefix, F found)
{
    u32 prefix_len = (u32)strlen(prefix);
    u32 off = 0;
    while (off + CPIO_HEADER <= size) {
        // Archives are concatenated with zero padding between them.
        if (!data[off]) {
            off += 4;
            continue;
        }
        u32 f[C_NFIELDS];
        if (!cpio_fields(data + off, f))
            return;
        u32 name_at = off + CPIO_HEADER;
        if (f[C_NAMESIZE] == 0 || f[C_NAMESIZE] > size - name_at)
            return;
        const char *name = (const char *)data + name_at;
        if (name[f[C_NAMESIZE] - 1] != '\0')
            return;
        u32 data_at = align4(name_at + f[C_NAMESIZE]);
        if (data_at > size || f[C_FILESIZE] > size - data_at)
            return;
        if (!strcmp(name, "TRAILER!!!")) {
            off = align4(data_at);
            continue;
        }
        bool regular = (f[C_MODE] & 0170000) == 0100000;
        if (regular && f[C_NAMESIZE] - 1 > prefix_len && !memcmp(name, prefix, prefix_len))
            if (!found(name + prefix_len, data + data_at, f[C_FILESIZE]))
                return;
        off = align4(data_at + f[C_FILESIZE]);
    }
}

} // namespace

extern "C" {

void __init acpi_initrd_override(void *data, size_t size)
{
    if (!data || !size)
        return;
    int count = 0;
    u64 total = 0;
    cpio_walk(static_cast<const u8 *>(data), (u32)size, cpio_path,
              [&](const char *name, const u8 *file, u32 fsize) {
                  if (count >= ACPI_OVERRIDE_TABLES)
                      return false;
                  auto *t = reinterpret_cast<const acpi_table_header *>(file);
                  if (fsize < sizeof(acpi_table_header)) {
                      pr_err("ACPI OVERRIDE: Table smaller than ACPI header [%s%s]\n", cpio_path, name);
                      return true;
                  }
                  if (!known_signature(t->signature)) {
                      pr_err("ACPI OVERRIDE: Unknown signature [%s%s]\n", cpio_path, name);
                      return true;
                  }
                  if (t->length != fsize) {
                      pr_err("ACPI OVERRIDE: File length does not match table length [%s%s]\n",
                             cpio_path, name);
                      return true;
                  }
                  if (acpi_tb_checksum(file, fsize)) {
                      pr_err("ACPI OVERRIDE: Bad table checksum [%s%s]\n", cpio_path, name);
                      return true;
                  }
                  pr_info("%4.4s ACPI table found in initrd [%s%s][0x%x]\n", t->signature, cpio_path,
                          name, fsize);
                  override_files[count].data = file;
                  override_files[count].size = fsize;
                  count++;
                  total += fsize;
                  return true;
              });
    if (!count)
        return;

    // The block must stay reachable through the direct mapping: the table
    // manager maps it like any firmware table.
    phys_addr_t addr = memblock_find_in_range(0, (phys_addr_t)max_low_pfn_mapped << PAGE_SHIFT,
                                              (total + PAGE_SIZE - 1) & PAGE_MASK, PAGE_SIZE);
    if (!addr) {
        WARN_ON(1);
        return;
    }
    // Reserved for the kernel and marked as firmware tables in the memory
    // map, so that nothing hands the block out again.
    memblock_reserve(addr, total);
    e820_add_region(addr, total, E820_ACPI);
    update_e820();

    constexpr u32 PIECE = 256 * 1024;
    u32 at = 0;
    for (int i = 0; i < count; i++) {
        const u8 *src = override_files[i].data;
        u32 left = override_files[i].size;
        while (left) {
            u32 n = left < PIECE ? left : PIECE;
            // A window spans whole pages: keep a piece from crossing more
            // of them than a window has.
            u32 room = PIECE - ((u32)(addr + at) & ~PAGE_MASK);
            if (n > room)
                n = room;
            void *dst = early_memremap(addr + at, n);
            if (!dst) {
                pr_err("ACPI OVERRIDE: cannot map the table block\n");
                return;
            }
            memcpy(dst, src, n);
            early_iounmap(dst, n);
            src += n;
            left -= n;
            at += n;
        }
    }
    acpi_tables_addr = (acpi_physical_address)addr;
    all_tables_size = (u32)total;
}

acpi_status acpi_os_physical_table_override(acpi_table_header *existing, acpi_physical_address *address,
                                            u32 *length)
{
    if (!existing || !address || !length)
        return AE_BAD_PARAMETER;
    *address = 0;
    *length = 0;
    if (!acpi_tables_addr)
        return AE_OK;
    u32 off = 0;
    while (off + sizeof(acpi_table_header) <= all_tables_size) {
        auto *h = static_cast<acpi_table_header *>(
            acpi_os_map_memory(acpi_tables_addr + off, sizeof(acpi_table_header)));
        if (!h)
            break;
        u32 len = h->length;
        bool match = len <= all_tables_size - off &&
                     !memcmp(h->signature, existing->signature, ACPI_NAME_SIZE) &&
                     !memcmp(h->oem_table_id, existing->oem_table_id, ACPI_OEM_TABLE_ID_SIZE);
        acpi_os_unmap_memory(h, sizeof(acpi_table_header));
        if (len < sizeof(acpi_table_header) || len > all_tables_size - off) {
            pr_warn("ACPI: table override block corrupt at offset 0x%x\n", off);
            break;
        }
        if (match) {
            *address = acpi_tables_addr + off;
            *length = len;
            pr_warn("ACPI: Override [%4.4s-%8.8s], this is unsafe: tainting kernel\n",
                    existing->signature, existing->oem_table_id);
            add_taint(TAINT_OVERRIDDEN_ACPI_TABLE, LOCKDEP_NOW_UNRELIABLE);
            break;
        }
        off += len;
    }
    return AE_OK;
}

} // extern "C"

// ---- fixed register blocks -------------------------------------------------------

namespace {

void __init acpi_request_region(const acpi_generic_address *gas, unsigned int length, const char *desc)
{
    u64 addr = gas->address;
    if (!addr || !length)
        return;
    // A claim that fails (someone has the range) is left alone.
    if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
        request_region((resource_size_t)addr, length, desc);
    else if (gas->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
        request_mem_region((resource_size_t)addr, length, desc);
}

int __init acpi_reserve_resources(void)
{
    const acpi_table_fadt &f = acpi_gbl_FADT;
    acpi_request_region(&f.xpm1a_event_block, f.pm1_event_length, "ACPI PM1a_EVT_BLK");
    acpi_request_region(&f.xpm1b_event_block, f.pm1_event_length, "ACPI PM1b_EVT_BLK");
    acpi_request_region(&f.xpm1a_control_block, f.pm1_control_length, "ACPI PM1a_CNT_BLK");
    acpi_request_region(&f.xpm1b_control_block, f.pm1_control_length, "ACPI PM1b_CNT_BLK");
    if (f.pm_timer_length == 4)
        acpi_request_region(&f.xpm_timer_block, 4, "ACPI PM_TMR");
    acpi_request_region(&f.xpm2_control_block, f.pm2_control_length, "ACPI PM2_CNT_BLK");
    // Each GPE block holds status and enable halves of equal length.
    if (!(f.gpe0_block_length & 1))
        acpi_request_region(&f.xgpe0_block, f.gpe0_block_length, "ACPI GPE0_BLK");
    if (!(f.gpe1_block_length & 1))
        acpi_request_region(&f.xgpe1_block, f.gpe1_block_length, "ACPI GPE1_BLK");
    return 0;
}
device_initcall(acpi_reserve_resources);

} // namespace

// ---- the rest of the kit's services -------------------------------------------
//
// Allocation, locks and semaphores, deferred work, time, PCI
// configuration space, the SCI, the _OSI answers and their boot options,
// the prepare-sleep hooks and the kit's start-up and shutdown steps.

#include <tovix/delay.h>
#include <tovix/dmi.h>
#include <tovix/interrupt.h>
#include <tovix/nmi.h>
#include <tovix/not_built.h>
#include <tovix/pci.h>
#include <tovix/sched.h>
#include <tovix/semaphore.h>
#include <tovix/jiffies.h>
#include <tovix/timekeeping.h>
#include <tovix/workqueue.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/ctype.h>
#include <tovix/math64.h>

struct acpi_device;

extern "C" {
// The scan's hot-plug entry (its own file); reached only once the scan
// is linked in.
// Ordered: hot-plug events are handled one at a time, in order.
struct workqueue_struct *kacpi_hotplug_wq;
}

namespace {

// Bytes of a configuration access of `width` bits; 0 for a width the
// configuration space has no access of.
int pci_access_size(u32 width)
{
    switch (width) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 32:
        return 4;
    default:
        return 0;
    }
}

unsigned int pci_devfn_of(const acpi_pci_id *id) { return (u8)((id->device << 3) | (id->function & 7)); }

gfp_t alloc_flags() { return (irqs_disabled() || in_interrupt()) ? GFP_ATOMIC_CTX : GFP_KERNEL_CTX; }

// ---- deferred work ---------------------------------------------------------

workqueue_struct *kacpid_wq;
workqueue_struct *kacpi_notify_wq;

struct acpi_os_dpc {
    acpi_osd_exec_callback function;
    void *context;
    work_struct work;
};

void acpi_os_execute_deferred(work_struct *work)
{
    acpi_os_dpc *dpc = container_of(work, acpi_os_dpc, work);
    dpc->function(dpc->context);
    kfree(dpc);
}

struct acpi_hp_work {
    work_struct work;
    struct acpi_device *adev;
    u32 src;
};

void acpi_hotplug_work_fn(work_struct *work)
{
    acpi_hp_work *hpw = container_of(work, acpi_hp_work, work);
    acpi_os_wait_events_complete();
    acpi_device_hotplug(hpw->adev, hpw->src);
    kfree(hpw);
}

// ---- the SCI ---------------------------------------------------------------

acpi_osd_handler acpi_irq_handler;
void *acpi_irq_context;
// The IRQ the handler was requested on: removal frees this one, which is
// not the GSI when an override moved it.
unsigned int acpi_sci_irq;
bool acpi_sci_irq_valid;

irqreturn_t acpi_irq(int, void *)
{
    acpi_osd_handler h = READ_ONCE(acpi_irq_handler);
    u32 handled = h ? h(acpi_irq_context) : 0;
    if (handled) {
        __atomic_fetch_add(&acpi_irq_handled, 1u, __ATOMIC_RELAXED);
        return IRQ_HANDLED;
    }
    __atomic_fetch_add(&acpi_irq_not_handled, 1u, __ATOMIC_RELAXED);
    return IRQ_NONE;
}

// ---- _OSI ----------------------------------------------------------------------

constexpr u32 OSI_STRING_LENGTH_MAX = 64;
constexpr int OSI_STRING_ENTRIES_MAX = 16;

struct osi_setup_entry {
    char string[OSI_STRING_LENGTH_MAX];
    bool enable;
};

osi_setup_entry osi_setup_entries[OSI_STRING_ENTRIES_MAX] __initdata = {
    {"Module Device", true},
    {"Processor Device", true},
    {"3.0 _SCP Extensions", true},
    {"Processor Aggregator Device", true},
};

struct {
    unsigned enable : 1;
    unsigned dmi : 1;
    unsigned cmdline : 1;
    unsigned default_disabling : 1;
} osi_tovix;

char acpi_os_name[100];

// ---- sleep hooks ---------------------------------------------------------------

int (*__acpi_os_prepare_sleep)(u8 state, u32 a, u32 b);
int (*__acpi_os_prepare_extended_sleep)(u8 state, u32 a, u32 b);

// ---- resource enforcement -------------------------------------------------------

enum { ENFORCE_RESOURCES_NO, ENFORCE_RESOURCES_LAX, ENFORCE_RESOURCES_STRICT };
int acpi_enforce_resources = ENFORCE_RESOURCES_STRICT;

} // namespace

extern "C" {

u32 acpi_irq_handled;
u32 acpi_irq_not_handled;

// ---- allocation --------------------------------------------------------------

void *acpi_os_allocate(acpi_size size) { return kmalloc(size, alloc_flags()); }
void *acpi_os_allocate_zeroed(acpi_size size) { return kzalloc(size, alloc_flags()); }
void acpi_os_free(void *p) { kfree(p); }

// ---- PCI configuration space ---------------------------------------------------

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width)
{
    if (!value)
        return AE_BAD_PARAMETER;
    int size = pci_access_size(width);
    if (!size)
        return AE_ERROR;
    u32 v = 0;
    int r = raw_pci_read(pci_id->segment, pci_id->bus, pci_devfn_of(pci_id), (int)reg, size, &v);
    *value = v;
    return r ? AE_ERROR : AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width)
{
    int size = pci_access_size(width);
    if (!size)
        return AE_ERROR;
    int r = raw_pci_write(pci_id->segment, pci_id->bus, pci_devfn_of(pci_id), (int)reg, size, (u32)value);
    return r ? AE_ERROR : AE_OK;
}

// ---- semaphores and locks ---------------------------------------------------------

acpi_status acpi_os_create_semaphore(u32, u32 initial_units, acpi_semaphore *out_handle)
{
    auto *sem = static_cast<semaphore *>(kzalloc(sizeof(semaphore), alloc_flags()));
    if (!sem)
        return AE_NO_MEMORY;
    sema_init(sem, (int)initial_units);
    *out_handle = sem;
    return AE_OK;
}

acpi_status acpi_os_delete_semaphore(acpi_semaphore handle)
{
    auto *sem = static_cast<semaphore *>(handle);
    if (!sem)
        return AE_BAD_PARAMETER;
    BUG_ON(!list_empty(&sem->wait_list));
    kfree(sem);
    return AE_OK;
}

acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout)
{
    auto *sem = static_cast<semaphore *>(handle);
    if (!sem || units < 1)
        return AE_BAD_PARAMETER;
    if (units > 1)
        return AE_SUPPORT;
    if (timeout == ACPI_WAIT_FOREVER) {
        down(sem);
        return AE_OK;
    }
    if (!timeout)
        return down_trylock(sem) ? AE_TIME : AE_OK;
    return down_timeout(sem, (long)msecs_to_jiffies(timeout)) ? AE_TIME : AE_OK;
}

acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units)
{
    auto *sem = static_cast<semaphore *>(handle);
    if (!sem || units < 1)
        return AE_BAD_PARAMETER;
    if (units > 1)
        return AE_SUPPORT;
    up(sem);
    return AE_OK;
}

acpi_status acpi_os_create_lock(acpi_spinlock *out_handle)
{
    auto *lock = static_cast<spinlock_t *>(kmalloc(sizeof(spinlock_t), alloc_flags()));
    if (!lock)
        return AE_NO_MEMORY;
    spin_lock_init(lock);
    *out_handle = lock;
    return AE_OK;
}

void acpi_os_delete_lock(acpi_spinlock handle) { kfree(handle); }

acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock lock)
{
    unsigned long flags;
    spin_lock_irqsave(static_cast<spinlock_t *>(lock), flags);
    return flags;
}

void acpi_os_release_lock(acpi_spinlock lock, acpi_cpu_flags flags)
{
    spin_unlock_irqrestore(static_cast<spinlock_t *>(lock), flags);
}

// ---- deferred work --------------------------------------------------------------

acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
    auto *dpc = static_cast<acpi_os_dpc *>(kzalloc(sizeof(acpi_os_dpc), GFP_ATOMIC_CTX));
    if (!dpc)
        return AE_NO_MEMORY;
    dpc->function = function;
    dpc->context = context;
    INIT_WORK(&dpc->work, acpi_os_execute_deferred);
    workqueue_struct *wq = type == OSL_NOTIFY_HANDLER ? kacpi_notify_wq : kacpid_wq;
    // Work the firmware raises before the queues exist (start-up AML)
    // waits on the system queue rather than being dropped.
    if (!wq)
        wq = system_wq;
    if (!queue_work_on(0, wq, &dpc->work)) {
        pr_err("ACPI: Call to queue_work() failed.\n");
        kfree(dpc);
        return AE_ERROR;
    }
    return AE_OK;
}

void acpi_os_wait_events_complete(void)
{
    if (kacpid_wq)
        flush_workqueue(kacpid_wq);
    if (kacpi_notify_wq)
        flush_workqueue(kacpi_notify_wq);
}

acpi_status acpi_hotplug_schedule(struct acpi_device *adev, u32 src)
{
    auto *hpw = static_cast<acpi_hp_work *>(kmalloc(sizeof(acpi_hp_work), GFP_KERNEL_CTX));
    if (!hpw)
        return AE_NO_MEMORY;
    INIT_WORK(&hpw->work, acpi_hotplug_work_fn);
    hpw->adev = adev;
    hpw->src = src;
    if (!kacpi_hotplug_wq || !queue_work(kacpi_hotplug_wq, &hpw->work)) {
        kfree(hpw);
        return AE_ERROR;
    }
    return AE_OK;
}

bool acpi_queue_hotplug_work(struct work_struct *work)
{
    return kacpi_hotplug_wq && queue_work(kacpi_hotplug_wq, work);
}

// ---- time ------------------------------------------------------------------------

void acpi_os_sleep(u64 ms)
{
    while (ms) {
        unsigned int step = ms > 0x10000000u ? 0x10000000u : (unsigned int)ms;
        msleep(step);
        ms -= step;
    }
}

void acpi_os_stall(u32 us)
{
    while (us) {
        u32 step = us > 1000 ? 1000 : us;
        udelay(step);
        touch_nmi_watchdog();
        us -= step;
    }
}

u64 acpi_os_get_timer(void)
{
    // The PCI links' _SRS runs in the system-core resume, before
    // timekeeping is back; the tick count stands in until it is.
    if (unlikely(timekeeping_suspended))
        return get_jiffies_64() * (10000000u / HZ);
    u64 ns = (u64)ktime_get();
    do_div(ns, 100u);
    return ns;
}

acpi_thread_id acpi_os_get_thread_id(void) { return (acpi_thread_id)(uintptr_t)current; }

acpi_status acpi_os_signal(u32 function, void *)
{
    if (function == ACPI_SIGNAL_FATAL)
        pr_err("ACPI: Fatal opcode executed\n");
    return AE_OK;
}

// ---- the SCI ---------------------------------------------------------------------

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler service_routine, void *context)
{
    if (gsi != acpi_gbl_FADT.sci_interrupt)
        return AE_BAD_PARAMETER;
    acpi_irq_stats_init();
    if (acpi_irq_handler)
        return AE_ALREADY_ACQUIRED;
    unsigned int irq;
    if (acpi_gsi_to_irq(gsi, &irq) < 0) {
        pr_err("ACPI: SCI (ACPI GSI %d) not registered\n", gsi);
        return AE_OK;
    }
    acpi_irq_context = context;
    WRITE_ONCE(acpi_irq_handler, service_routine);
    if (request_threaded_irq(irq, acpi_irq, nullptr, IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND, "acpi",
                             (void *)acpi_irq)) {
        pr_err("ACPI: SCI (IRQ%d) allocation failed\n", irq);
        WRITE_ONCE(acpi_irq_handler, nullptr);
        return AE_NOT_ACQUIRED;
    }
    acpi_sci_irq = irq;
    acpi_sci_irq_valid = true;
    return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler)
{
    if (gsi != acpi_gbl_FADT.sci_interrupt)
        return AE_BAD_PARAMETER;
    if (acpi_sci_irq_valid) {
        free_irq(acpi_sci_irq, (void *)acpi_irq);
        acpi_sci_irq_valid = false;
    }
    WRITE_ONCE(acpi_irq_handler, nullptr);
    return AE_OK;
}

// ---- predefined names and sleep hooks -------------------------------------------

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val, const char **new_value)
{
    if (!init_val || !new_value)
        return AE_BAD_PARAMETER;
    *new_value = nullptr;
    if (!memcmp(init_val->name, "_OS_", 4) && acpi_os_name[0]) {
        pr_info("ACPI: Overriding _OS definition to '%s'\n", acpi_os_name);
        *new_value = acpi_os_name;
    }
    return AE_OK;
}

acpi_status acpi_os_table_override(acpi_table_header *existing, acpi_table_header **new_table)
{
    if (!existing || !new_table)
        return AE_BAD_PARAMETER;
    *new_table = nullptr;
    return AE_OK;
}

void acpi_os_set_prepare_sleep(int (*func)(u8, u32, u32)) { __acpi_os_prepare_sleep = func; }
void acpi_os_set_prepare_extended_sleep(int (*func)(u8, u32, u32)) { __acpi_os_prepare_extended_sleep = func; }

static acpi_status prepare_result(int r)
{
    if (r < 0)
        return AE_ERROR;
    return r > 0 ? AE_CTRL_SKIP : AE_OK;
}

acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control)
{
    auto fn = __acpi_os_prepare_sleep;
    return fn ? prepare_result(fn(sleep_state, pm1a_control, pm1b_control)) : AE_OK;
}

acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
    auto fn = __acpi_os_prepare_extended_sleep;
    return fn ? prepare_result(fn(sleep_state, val_a, val_b)) : AE_OK;
}

// ---- resource conflicts --------------------------------------------------------

int acpi_check_resource_conflict(const struct resource *res)
{
    if (acpi_enforce_resources == ENFORCE_RESOURCES_NO)
        return 0;
    bool io = res->flags & IORESOURCE_IO;
    if (!io && !(res->flags & IORESOURCE_MEM))
        return 0;
    u32 clash = acpi_check_address_range(io ? ACPI_ADR_SPACE_SYSTEM_IO : ACPI_ADR_SPACE_SYSTEM_MEMORY,
                                         (acpi_physical_address)res->start,
                                         (acpi_size)(res->end - res->start + 1), 1);
    if (!clash)
        return 0;
    if (acpi_enforce_resources == ENFORCE_RESOURCES_LAX)
        pr_notice("ACPI: This conflict may cause random problems and system instability\n");
    pr_info("ACPI: If an ACPI driver is available for this device, you should use it instead of "
            "the native driver\n");
    return acpi_enforce_resources == ENFORCE_RESOURCES_STRICT ? -EBUSY : 0;
}

int acpi_check_region(resource_size_t start, resource_size_t n, const char *name)
{
    struct resource res = {};
    res.start = start;
    res.end = start + n - 1;
    res.name = name;
    res.flags = IORESOURCE_IO;
    return acpi_check_resource_conflict(&res);
}

bool acpi_resources_are_enforced(void) { return acpi_enforce_resources == ENFORCE_RESOURCES_STRICT; }

// ---- _OSI ------------------------------------------------------------------------

void __init acpi_osi_setup(const char *str)
{
    if (!acpi_gbl_create_osi_method)
        return;
    if (!str || !*str) {
        pr_info("ACPI: _OSI method disabled\n");
        acpi_gbl_create_osi_method = 0;
        return;
    }
    bool enable = true;
    if (*str == '!') {
        str++;
        if (!*str) {
            osi_tovix.default_disabling = 1;
            return;
        }
        if (!strcmp(str, "*")) {
            acpi_update_interfaces(ACPI_DISABLE_ALL_STRINGS);
            for (auto &e : osi_setup_entries)
                e.enable = false;
            return;
        }
        enable = false;
    }
    osi_setup_entry *slot = nullptr;
    for (auto &e : osi_setup_entries) {
        if (!strcmp(e.string, str)) {
            e.enable = enable;
            return;
        }
        if (!slot && !e.string[0])
            slot = &e;
    }
    if (!slot)
        return;
    // The field holds its terminating NUL too: a longer name is cut.
    strlcpy(slot->string, str, sizeof(slot->string));
    slot->enable = enable;
}

} // extern "C"

namespace {

u32 acpi_osi_handler(const char *interface, u32 supported)
{
    static bool logged;
    if (!strcmp(interface, "Tovix") && !logged) {
        logged = true;
        pr_notice("[Firmware Bug]: ACPI: BIOS _OSI(Tovix) query %s%s\n",
                  osi_tovix.enable ? "honored" : "ignored",
                  osi_tovix.cmdline ? " via cmdline" : osi_tovix.dmi ? " via DMI" : "");
    }
    return supported;
}

void __init set_osi_tovix(unsigned int enable)
{
    osi_tovix.enable = enable ? 1 : 0;
    acpi_osi_setup(enable ? "Tovix" : "!Tovix");
}

void __init acpi_cmdline_osi_tovix(unsigned int enable)
{
    osi_tovix.cmdline = 1;
    osi_tovix.dmi = 0;
    set_osi_tovix(enable);
}

int __init osi_setup(char *str)
{
    if (str && !strcmp("Tovix", str))
        acpi_cmdline_osi_tovix(1);
    else if (str && !strcmp("!Tovix", str))
        acpi_cmdline_osi_tovix(0);
    else
        acpi_osi_setup(str ? str : "");
    return 1;
}
__setup("acpi_osi=", osi_setup);

void __init acpi_osi_setup_late(void)
{
    if (osi_tovix.default_disabling &&
        acpi_update_interfaces(ACPI_DISABLE_ALL_VENDOR_STRINGS) == AE_OK)
        pr_info("ACPI: Disabled all _OSI OS vendors\n");
    for (auto &e : osi_setup_entries) {
        if (!e.string[0])
            continue;
        if (e.enable) {
            if (acpi_install_interface(e.string) == AE_OK)
                pr_info("ACPI: Added _OSI(%s)\n", e.string);
        } else {
            if (acpi_remove_interface(e.string) == AE_OK)
                pr_info("ACPI: Deleted _OSI(%s)\n", e.string);
        }
    }
}

// ---- DMI quirks of _OSI ------------------------------------------------------------

int __init dmi_disable_osi_vista(const dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    acpi_osi_setup("!Windows 2006");
    acpi_osi_setup("!Windows 2006 SP1");
    acpi_osi_setup("!Windows 2006 SP2");
    return 0;
}

int __init dmi_disable_osi_win7(const dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    acpi_osi_setup("!Windows 2009");
    return 0;
}

int __init dmi_disable_osi_win8(const dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    acpi_osi_setup("!Windows 2012");
    return 0;
}

int __init dmi_enable_osi_tovix(const dmi_system_id *d)
{
    acpi_dmi_osi_tovix(1, d);
    return 0;
}

#define OSI_ROW(fn, id, s1, v1, s2, v2) \
    {fn, id, {DMI_MATCH(s1, v1), DMI_MATCH(s2, v2)}, nullptr}

const dmi_system_id acpi_osi_dmi_table[] __initconst = {
    OSI_ROW(dmi_disable_osi_vista, "Fujitsu Siemens", DMI_SYS_VENDOR, "FUJITSU SIEMENS", DMI_PRODUCT_NAME, "ESPRIMO Mobile V5505"),
    OSI_ROW(dmi_disable_osi_vista, "MSI GX723", DMI_SYS_VENDOR, "Micro-Star International", DMI_PRODUCT_NAME, "GX723"),
    OSI_ROW(dmi_disable_osi_vista, "Sony VGN-NS10J_S", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-NS10J_S"),
    OSI_ROW(dmi_disable_osi_vista, "Sony VGN-SR290J", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-SR290J"),
    OSI_ROW(dmi_disable_osi_vista, "VGN-NS50B_L", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-NS50B_L"),
    OSI_ROW(dmi_disable_osi_vista, "Toshiba Satellite L355", DMI_SYS_VENDOR, "TOSHIBA", DMI_PRODUCT_VERSION, "Satellite L355"),
    OSI_ROW(dmi_disable_osi_win7, "ASUS K50IJ", DMI_SYS_VENDOR, "ASUSTeK Computer Inc.", DMI_PRODUCT_NAME, "K50IJ"),
    OSI_ROW(dmi_disable_osi_vista, "Toshiba P305D", DMI_SYS_VENDOR, "TOSHIBA", DMI_PRODUCT_NAME, "Satellite P305D"),
    OSI_ROW(dmi_disable_osi_vista, "Toshiba NB100", DMI_SYS_VENDOR, "TOSHIBA", DMI_PRODUCT_NAME, "NB100"),
    OSI_ROW(dmi_disable_osi_win8, "ASUS Zenbook Prime UX31A", DMI_SYS_VENDOR, "ASUSTeK COMPUTER INC.", DMI_PRODUCT_NAME, "UX31A"),
    OSI_ROW(dmi_disable_osi_win8, "ThinkPad Edge E530", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "3259A2G"),
    OSI_ROW(dmi_disable_osi_win8, "ThinkPad Edge E530", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "3259CTO"),
    OSI_ROW(dmi_disable_osi_win8, "ThinkPad Edge E530", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "3259HJG"),
    OSI_ROW(dmi_disable_osi_win8, "Acer Aspire V5-573G", DMI_SYS_VENDOR, "Acer Aspire", DMI_PRODUCT_VERSION, "V5-573G/Dazzle_HW"),
    OSI_ROW(dmi_disable_osi_win8, "Acer Aspire V5-572G", DMI_SYS_VENDOR, "Acer Aspire", DMI_PRODUCT_VERSION, "V5-572G/Dazzle_CX"),
    OSI_ROW(dmi_disable_osi_win8, "ThinkPad T431s", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "20AACTO1WW"),
    OSI_ROW(dmi_disable_osi_win8, "ThinkPad T430", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "2349D15"),
    OSI_ROW(dmi_disable_osi_win8, "Dell Inspiron 7737", DMI_SYS_VENDOR, "Dell Inc.", DMI_PRODUCT_NAME, "Inspiron 7737"),
    OSI_ROW(dmi_enable_osi_tovix, "Lenovo ThinkPad R61", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "ThinkPad R61"),
    OSI_ROW(dmi_enable_osi_tovix, "Lenovo ThinkPad T61", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "ThinkPad T61"),
    OSI_ROW(dmi_enable_osi_tovix, "Lenovo ThinkPad X61", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "ThinkPad X61"),
    OSI_ROW(dmi_enable_osi_tovix, "Lenovo ThinkPad T400", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "ThinkPad T400"),
    OSI_ROW(dmi_enable_osi_tovix, "Lenovo ThinkPad T500", DMI_SYS_VENDOR, "LENOVO", DMI_PRODUCT_VERSION, "ThinkPad T500"),
    OSI_ROW(dmi_enable_osi_tovix, "Asus EEE PC 1015PX", DMI_SYS_VENDOR, "ASUSTeK Computer INC.", DMI_PRODUCT_NAME, "1015PX"),
    {},
};

// ---- the other boot options --------------------------------------------------------

int __init acpi_os_name_setup(char *str)
{
    if (!str || !*str)
        return 0;
    char *p = acpi_os_name;
    int count = (int)sizeof(acpi_os_name) - 1;
    for (; count > 0 && *str; str++) {
        if (isalnum((unsigned char)*str) || *str == ' ' || *str == ':') {
            *p++ = *str;
            count--;
        } else if (*str == '\'' || *str == '"') {
            continue;
        } else {
            break;
        }
    }
    *p = 0;
    return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);

int __init acpi_enforce_resources_setup(char *str)
{
    if (!str || !*str)
        return 0;
    if (!strcmp("strict", str))
        acpi_enforce_resources = ENFORCE_RESOURCES_STRICT;
    else if (!strcmp("lax", str))
        acpi_enforce_resources = ENFORCE_RESOURCES_LAX;
    else if (!strcmp("no", str))
        acpi_enforce_resources = ENFORCE_RESOURCES_NO;
    return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

int __init acpi_no_auto_serialize_setup(char *)
{
    acpi_gbl_auto_serialize_methods = 0;
    pr_info("ACPI: auto-serialization disabled\n");
    return 1;
}
__setup("acpi_no_auto_serialize", acpi_no_auto_serialize_setup);

int __init acpi_no_static_ssdt_setup(char *)
{
    acpi_gbl_disable_ssdt_table_install = 1;
    pr_info("ACPI: static SSDT installation disabled\n");
    return 0;
}
early_param("acpi_no_static_ssdt", acpi_no_static_ssdt_setup);

int __init acpi_disable_return_repair(char *)
{
    pr_notice("ACPI: ACPI: Predefined validation mechanism disabled\n");
    acpi_gbl_disable_auto_repair = 1;
    return 1;
}
__setup("acpica_no_return_repair", acpi_disable_return_repair);

} // namespace

extern "C" {

void __init acpi_dmi_osi_tovix(int enable, const struct dmi_system_id *d)
{
    pr_notice("ACPI: DMI detected: %s\n", d->ident);
    if (enable == -1)
        return;
    osi_tovix.dmi = 1;
    set_osi_tovix((unsigned)enable);
}

void __init acpi_osi_dmi_quirks(void) { dmi_check_system(acpi_osi_dmi_table); }

// ---- start-up and shutdown -----------------------------------------------------------

acpi_status __init acpi_os_initialize(void)
{
    acpi_os_map_generic_address(&acpi_gbl_FADT.xpm1a_event_block);
    acpi_os_map_generic_address(&acpi_gbl_FADT.xpm1b_event_block);
    acpi_os_map_generic_address(&acpi_gbl_FADT.xgpe0_block);
    acpi_os_map_generic_address(&acpi_gbl_FADT.xgpe1_block);
    if (acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER) {
        int rv = acpi_os_map_generic_address(&acpi_gbl_FADT.reset_register);
        if (rv)
            pr_debug("ACPI: %s: map reset_reg status %d\n", __func__, rv);
    }
    return AE_OK;
}

void __init acpi_os_initialize1(void)
{
    kacpid_wq = alloc_workqueue("kacpid", 0, 1);
    kacpi_notify_wq = alloc_workqueue("kacpi_notify", 0, 1);
    kacpi_hotplug_wq = alloc_ordered_workqueue("kacpi_hotplug", 0);
    BUG_ON(!kacpid_wq);
    BUG_ON(!kacpi_notify_wq);
    BUG_ON(!kacpi_hotplug_wq);
    acpi_install_interface_handler(acpi_osi_handler);
    acpi_osi_setup_late();
}

acpi_status acpi_os_terminate(void)
{
    if (acpi_irq_handler)
        acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_irq_handler);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xgpe1_block);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xgpe0_block);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xpm1b_event_block);
    acpi_os_unmap_generic_address(&acpi_gbl_FADT.xpm1a_event_block);
    if (acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER)
        acpi_os_unmap_generic_address(&acpi_gbl_FADT.reset_register);
    destroy_workqueue(kacpid_wq);
    destroy_workqueue(kacpi_notify_wq);
    destroy_workqueue(kacpi_hotplug_wq);
    kacpid_wq = kacpi_notify_wq = kacpi_hotplug_wq = nullptr;
    return AE_OK;
}

} // extern "C"
