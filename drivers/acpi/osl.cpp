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
acpi_physical_address table_root_pointer() { return acpi_rsdp; }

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
