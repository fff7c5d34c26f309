// The boot memory map as setup_arch left it: memory as the BIOS map's
// RAM, the image, brk, low memory, the EBDA area and the RAM disk
// reserved, the limit at the end of the direct mapping; allocations from
// it zeroed, reserved and given back; the first page and the wrap case of
// the top-down search on the live map.  Every case leaves the map as it
// found it.
#include <tovix/bootmem.h>
#include <tovix/init.h>
#include <tovix/initrd.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/pfn.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/setup.h>

extern "C" char _text[], __bss_stop[], __brk_base[];

namespace {

// Cases that change the map do it only while its arrays are the static
// ones: arrays taken from boot memory are released when the page
// allocator takes over.
bool map_is_writable()
{
    phys_addr_t addr;
    return !get_allocated_memblock_memory_regions_info(&addr) && !get_allocated_memblock_reserved_regions_info(&addr);
}

bool sorted_and_merged(const memblock_type &type)
{
    for (unsigned long i = 1; i < type.cnt; i++) {
        const memblock_region &p = type.regions[i - 1], &c = type.regions[i];
        if (p.base + p.size > c.base)
            return false;
        if (p.base + p.size == c.base && p.nid == c.nid && p.flags == c.flags)
            return false;
    }
    return true;
}

void memory_is_the_ram_of_the_map(ktest *t)
{
    KT_EXPECT(t, sorted_and_merged(memblock.memory));
    KT_EXPECT(t, sorted_and_merged(memblock.reserved));
    // Every whole page of RAM (and of RAM set-up data sits in) is memory.
    u64 ram = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const e820entry &e = e820.map[i];
        if (e.type != E820_RAM && e.type != E820_RESERVED_KERN)
            continue;
        const u64 start = PFN_PHYS(PFN_UP(e.addr)), end = PFN_PHYS(PFN_DOWN(e.addr + e.size));
        if (start < end) {
            ram += end - start;
            KT_EXPECT(t, memblock_is_region_memory(start, end - start));
        }
    }
    KT_EXPECT_EQ(t, memblock_phys_mem_size(), ram);
    KT_EXPECT_EQ(t, memblock_end_of_DRAM(), PFN_PHYS(max_pfn));
    KT_EXPECT(t, !memblock_is_memory(0));
}

void start_up_reservations(ktest *t)
{
    // The image to the end of BSS, and the part of brk in use.
    KT_EXPECT(t, memblock_is_region_reserved(__pa(_text), 1));
    KT_EXPECT(t, memblock_is_reserved(__pa(__bss_stop) - 1));
    KT_EXPECT(t, memblock_is_reserved(__pa(__brk_base)));
    KT_EXPECT_EQ(t, _brk_start, 0);
    // Low memory ("reservelow=", 64 KiB by default) and the firmware's
    // area below 1 MiB.
    const unsigned long low = PAGE_ALIGN(reserve_low);
    for (unsigned long a = 0; a < low; a += PAGE_SIZE)
        if (!memblock_is_reserved(a))
            ktest_fail(t, __FILE__, __LINE__, "low page %#lx not reserved", a);
    KT_EXPECT(t, memblock_is_reserved(0x9f000) || !memblock_is_memory(0x9f000));
    // The command line copies are boot allocations.
    KT_EXPECT(t, memblock_is_reserved(__pa(saved_command_line)));
    KT_EXPECT_STREQ(t, saved_command_line, boot_command_line);
    // Boot allocations may now reach the end of the direct mapping.
    KT_EXPECT_EQ(t, memblock.current_limit, PFN_PHYS(max_pfn_mapped));
}

// With "ktest.initrd" (and "retain_initrd"): the RAM disk the runner passed
// was reserved where the loader put it (these machines map it directly, so
// it stays there) and still holds what the test wrote into it; rootfs was
// filled from it, so the kernel has let go of it.
void ramdisk(ktest *t)
{
    KT_EXPECT_EQ(t, initrd_start, 0);
    if (!ktest_cmdline_has("ktest.initrd"))
        return;
    const unsigned long image = boot_params.hdr.ramdisk_image, size = boot_params.hdr.ramdisk_size;
    KT_EXPECT(t, image != 0 && size != 0);
    if (!image || !size)
        return;
    KT_EXPECT(t, memblock_is_region_reserved(image, size));
    for (unsigned long a = image; a < image + size; a += PAGE_SIZE)
        if (!memblock_is_reserved(a))
            ktest_fail(t, __FILE__, __LINE__, "RAM-disk page %#lx not reserved", a);
    const char *p = static_cast<const char *>(__va(image));
    KT_EXPECT(t, memcmp(p, "TOVIX-RAMDISK-", 14) == 0);
    KT_EXPECT(t, memcmp(p + size - 14, "-KSIDMAR-XIVOT", 14) == 0);
}

// Memory at address 0 is never handed out, even when it is free.  The
// first two pages are made free memory for the search, then put back.
void first_page_never_handed_out(ktest *t)
{
    if (!map_is_writable())
        return;
    bool was_memory[2], was_reserved[2];
    for (int i = 0; i < 2; i++) {
        was_memory[i] = memblock_is_memory(i * PAGE_SIZE);
        was_reserved[i] = memblock_is_reserved(i * PAGE_SIZE);
    }
    memblock_add(0, 2 * PAGE_SIZE);
    memblock_free(0, 2 * PAGE_SIZE);
    KT_EXPECT_EQ(t, memblock_find_in_range(0, PAGE_SIZE, 0x10, 0x10), 0);
    KT_EXPECT_EQ(t, memblock_find_in_range(0, 2 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE), PAGE_SIZE);
    for (int i = 0; i < 2; i++) {
        if (was_reserved[i])
            memblock_reserve(i * PAGE_SIZE, PAGE_SIZE);
        if (!was_memory[i])
            memblock_remove(i * PAGE_SIZE, PAGE_SIZE);
        KT_EXPECT_EQ(t, memblock_is_memory(i * PAGE_SIZE), was_memory[i]);
        KT_EXPECT_EQ(t, memblock_is_reserved(i * PAGE_SIZE), was_reserved[i]);
    }
}

// A window over the first free range of the live map, asked for more than
// it holds: nothing, not an address wrapped below the range.
void request_larger_than_the_window(ktest *t)
{
    u64 i;
    phys_addr_t start = 0, end = 0;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr)
        break;
    KT_EXPECT(t, end > start);
    const phys_addr_t size = end + PAGE_SIZE; // larger than the range, and than its end
    KT_EXPECT_EQ(t, memblock_find_in_range(0, end, size, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, memblock_find_in_range(start, end, end - start + PAGE_SIZE, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, memblock_alloc_range(size, PAGE_SIZE, 0, end), 0);
    // Exactly the range fits, at its start.
    KT_EXPECT_EQ(t, memblock_find_in_range(start, end, ALIGN_DOWN(end, PAGE_SIZE) - PAGE_ALIGN(start), PAGE_SIZE),
                 PAGE_ALIGN(start));
}

void zeroed_allocations(ktest *t)
{
    if (slab_is_available()) {
        // A late caller: served by the slab allocator, zeroed all the same.
        unsigned char *p = static_cast<unsigned char *>(
            memblock_virt_alloc_try_nid_nopanic(300, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
        KT_EXPECT(t, p != nullptr);
        if (p) {
            KT_EXPECT(t, p[0] == 0 && p[299] == 0);
            kfree(p);
        }
        return;
    }
    // Once the page allocator has taken the free memory over, the map may
    // no longer hand it out.
    if (!map_is_writable() || totalram_pages)
        return;
    const phys_addr_t reserved = memblock.reserved.total_size;
    unsigned char *p = static_cast<unsigned char *>(
        memblock_virt_alloc_try_nid_nopanic(3000, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    phys_addr_t pa = __pa(p);
    KT_EXPECT(t, IS_ALIGNED(pa, PAGE_SIZE));
    KT_EXPECT(t, pa + 3000 <= memblock.current_limit);
    KT_EXPECT(t, memblock_is_region_reserved(pa, 3000));
    unsigned nonzero = 0;
    for (int i = 0; i < 3000; i++)
        nonzero += p[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0);
    memset(p, 0x5a, 3000);
    memblock_free(pa, 3000);
    KT_EXPECT_EQ(t, memblock.reserved.total_size, reserved);

    // The boot-allocation layer: a goal above memory is retried from 0.
    char *q = static_cast<char *>(__alloc_bootmem_nopanic(100, 8, 0xf0000000ul));
    KT_EXPECT(t, q != nullptr);
    if (q) {
        KT_EXPECT(t, q[0] == 0 && q[99] == 0);
        free_bootmem(__pa(q), 100);
    }
    KT_EXPECT_EQ(t, memblock.reserved.total_size, reserved);
    // More than there is: null, not a stop.
    KT_EXPECT(t, __alloc_bootmem_nopanic(0x7fffffff, PAGE_SIZE, 0) == nullptr);
}

} // namespace

KTEST_SUITE(memblock, KTEST_CASE(memory_is_the_ram_of_the_map), KTEST_CASE(start_up_reservations),
            KTEST_CASE(ramdisk), KTEST_CASE(first_page_never_handed_out), KTEST_CASE(request_larger_than_the_window),
            KTEST_CASE(zeroed_allocations));
