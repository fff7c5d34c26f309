// The BIOS memory map in the running kernel: sanitising on the target
// (a table on a local map), the map setup_arch left behind (sorted, the
// first page and the legacy area out of RAM, the image inside it, the
// options of this boot applied), and what it handed on (the resource
// tree, max_pfn).
#include <tovix/bootmem.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/page.h>
#include <tovix/x86/setup.h>

extern "C" char _text[], _etext[], _end[];

namespace {

struct range {
    u64 start, end;
    u32 type;
};

constexpr u32 RAM = E820_RAM, RES = E820_RESERVED, ACPI = E820_ACPI, NVS = E820_NVS;

bool same(const e820entry *map, u32 n, const range *want, u32 nwant)
{
    if (n != nwant)
        return false;
    for (u32 i = 0; i < n; i++)
        if (map[i].addr != want[i].start || map[i].addr + map[i].size != want[i].end || map[i].type != want[i].type)
            return false;
    return true;
}

void sanitise_table(ktest *t)
{
    struct {
        const char *what;
        range in[4];
        u32 nin;
        range want[5];
        u32 nwant;
    } cases[] = {
        {"overlapping", {{0, 0xa0000, RAM}, {0x9f000, 0x100000, RES}}, 2,
         {{0, 0x9f000, RAM}, {0x9f000, 0x100000, RES}}, 2},
        {"touching", {{0, 0x1000, RAM}, {0x1000, 0x2000, RAM}, {0x2000, 0x3000, RES}}, 3,
         {{0, 0x2000, RAM}, {0x2000, 0x3000, RES}}, 2},
        {"out of order", {{0x100000, 0x8000000, RAM}, {0xf0000, 0x100000, RES}, {0, 0x9fc00, RAM}}, 3,
         {{0, 0x9fc00, RAM}, {0xf0000, 0x100000, RES}, {0x100000, 0x8000000, RAM}}, 3},
        {"nested, highest type wins", {{0, 0x100000, RAM}, {0x10000, 0x80000, NVS}, {0x20000, 0x30000, ACPI}}, 3,
         {{0, 0x10000, RAM}, {0x10000, 0x80000, NVS}, {0x80000, 0x100000, RAM}}, 3},
        {"above 4 GiB", {{0x100000000ull, 0x200000000ull, RAM}, {0x180000000ull, 0x180001000ull, RES}}, 2,
         {{0x100000000ull, 0x180000000ull, RAM}, {0x180000000ull, 0x180001000ull, RES},
          {0x180001000ull, 0x200000000ull, RAM}},
         3},
    };
    for (const auto &c : cases) {
        e820entry map[8];
        for (u32 i = 0; i < c.nin; i++)
            map[i] = e820entry{c.in[i].start, c.in[i].end - c.in[i].start, c.in[i].type};
        u32 n = c.nin;
        if (sanitize_e820_map(map, 8, &n) != 0 || !same(map, n, c.want, c.nwant))
            ktest_fail(t, __FILE__, __LINE__, "%s: sanitised wrongly", c.what);
    }
    // Refused: a single entry, and an end that wraps.
    e820entry one[2] = {{0, 0x1000, RAM}, {0xfffffffffffff000ull, 0x2000, RES}};
    u32 n = 1;
    KT_EXPECT_EQ(t, sanitize_e820_map(one, 2, &n), -1);
    n = 2;
    KT_EXPECT_EQ(t, sanitize_e820_map(one, 2, &n), -1);
    KT_EXPECT_EQ(t, n, 2);
}

// What setup_arch left: sorted and disjoint, the first page reserved, no
// RAM in the legacy area, the image in RAM.
void live_map(ktest *t)
{
    KT_EXPECT(t, e820.nr_map >= 1);
    for (u32 i = 1; i < e820.nr_map; i++) {
        const e820entry &p = e820.map[i - 1], &c = e820.map[i];
        if (p.addr + p.size > c.addr)
            ktest_fail(t, __FILE__, __LINE__, "entries %u and %u overlap or are unsorted", i - 1, i);
        if (p.addr + p.size == c.addr && p.type == c.type)
            ktest_fail(t, __FILE__, __LINE__, "entries %u and %u should have merged", i - 1, i);
    }
    KT_EXPECT(t, !e820_any_mapped(0, 0x1000, E820_RAM));
    KT_EXPECT(t, !e820_any_mapped(0xa0000, 0x100000, E820_RAM));
    KT_EXPECT(t, e820_all_mapped(__pa(_text), __pa(_end), E820_RAM));
    // max_pfn is the end of RAM; the saved copy is the firmware's map.
    unsigned long end = 0;
    for (u32 i = 0; i < e820.nr_map; i++)
        if (e820.map[i].type == E820_RAM && e820.map[i].addr + e820.map[i].size > ((u64)end << PAGE_SHIFT))
            end = (unsigned long)((e820.map[i].addr + e820.map[i].size) >> PAGE_SHIFT);
    KT_EXPECT_EQ(t, max_pfn, end);
    KT_EXPECT(t, e820_saved.nr_map >= 1);
    // The PCI gap lies above RAM.
    KT_EXPECT(t, pci_mem_start >= (max_pfn << PAGE_SHIFT));
}

// Each boot test's options, checked on the map they made.
void options_of_this_boot(ktest *t)
{
    if (ktest_cmdline_has("mem=200M")) {
        KT_EXPECT_EQ(t, userdef, 1);
        KT_EXPECT_EQ(t, max_pfn, 200ul << (20 - PAGE_SHIFT));
        KT_EXPECT(t, !e820_any_mapped(200ull << 20, ~0ull, E820_RAM));
    }
    if (strstr(boot_command_line, "memmap=exactmap")) {
        KT_EXPECT_EQ(t, userdef, 1);
        KT_EXPECT(t, saved_max_pfn > 0);
        // Only the user's RAM: 255 MiB from 1 MiB, and 640 KiB at 0 (less
        // the first page) when asked for.
        KT_EXPECT(t, e820_all_mapped(0x100000, 0x10000000, E820_RAM));
        KT_EXPECT(t, !e820_any_mapped(0x10000000, ~0ull, 0));
        if (strstr(boot_command_line, "640K@0"))
            KT_EXPECT(t, e820_all_mapped(0x1000, 0xa0000, E820_RAM));
        else
            KT_EXPECT(t, !e820_any_mapped(0, 0x100000, 0));
    }
    if (ktest_cmdline_has("memmap=16M$64M")) {
        KT_EXPECT(t, e820_all_mapped(64ull << 20, 80ull << 20, E820_RESERVED));
        KT_EXPECT(t, !e820_any_mapped(64ull << 20, 80ull << 20, E820_RAM));
    }
    if (ktest_cmdline_has("memmap=8M$32M")) {
        // With "memmap=4M#34M" over it: ACPI data wins the overlap.  (Above
        // the test image, whose end the start-up marks as RAM.)
        KT_EXPECT(t, e820_all_mapped(32ull << 20, 34ull << 20, E820_RESERVED));
        KT_EXPECT(t, e820_all_mapped(34ull << 20, 38ull << 20, E820_ACPI));
        KT_EXPECT(t, e820_all_mapped(38ull << 20, 40ull << 20, E820_RESERVED));
    }
    if (ktest_cmdline_has("mem=foo") || ktest_cmdline_has("mem=8G")) {
        // Nothing removed: RAM reaches the firmware's end of RAM.
        KT_EXPECT_EQ(t, userdef, 1);
        KT_EXPECT(t, e820_all_mapped(0x100000, 0x1000000, E820_RAM));
    }
}

// The first resource of that name at any depth under root.
const resource *find_named(const resource *root, const char *name)
{
    for (const resource *r = root->child; r; r = r->sibling) {
        if (r->name && !strcmp(r->name, name))
            return r;
        if (const resource *found = find_named(r, name))
            return found;
    }
    return nullptr;
}

// A fixed claim hangs from the root itself or from a PCI root bus window
// directly under it, never deeper.
bool top_or_root_window(const resource *r, const resource *root)
{
    const resource *p = r->parent;
    if (p == root)
        return true;
    return p && p->parent == root && p->name && !strncmp(p->name, "PCI Bus ", 8);
}

// The map in the resource tree: System RAM enclosing the kernel's code.
void resources(ktest *t)
{
    const resource *ram = nullptr;
    for (const resource *r = iomem_resource.child; r; r = r->sibling)
        if (r->start <= __pa(_text) && __pa(_text) <= r->end)
            ram = r;
    KT_EXPECT(t, ram != nullptr);
    if (!ram)
        return;
    KT_EXPECT_STREQ(t, ram->name, "System RAM");
    KT_EXPECT(t, code_resource.parent == ram);
    KT_EXPECT_EQ(t, code_resource.start, __pa(_text));
    KT_EXPECT_EQ(t, code_resource.end, __pa(_etext) - 1);
    KT_EXPECT(t, data_resource.parent == ram);
    KT_EXPECT(t, bss_resource.parent == ram);
    // The PC's video RAM area and legacy I/O ports: at the top of their
    // tree, or inside the PCI root's window that ACPI found covering them.
    const resource *video = find_named(&iomem_resource, "Video RAM area");
    KT_EXPECT(t, video != nullptr);
    if (video) {
        KT_EXPECT_EQ(t, video->start, 0xa0000u);
        KT_EXPECT_EQ(t, video->end, 0xbffffu);
        KT_EXPECT(t, top_or_root_window(video, &iomem_resource));
    }
    // The firmware's ROMs: the machine's video BIOS at 0xc0000 with the
    // length its header gives, and the system BIOS (which the firmware's
    // reserved range encloses).
    const resource *video_rom = find_named(&iomem_resource, "Video ROM");
    const resource *system_rom = find_named(&iomem_resource, "System ROM");
    KT_EXPECT(t, video_rom != nullptr);
    KT_EXPECT(t, system_rom != nullptr);
    if (video_rom) {
        u8 blocks = *static_cast<const volatile u8 *>(__va(0xc0002));
        KT_EXPECT_EQ(t, video_rom->start, 0xc0000u);
        KT_EXPECT_EQ(t, video_rom->end, 0xc0000u + blocks * 512u - 1);
    }
    if (system_rom) {
        KT_EXPECT_EQ(t, system_rom->start, 0xf0000u);
        KT_EXPECT_EQ(t, system_rom->end, 0xfffffu);
    }
    const resource *pic1 = find_named(&ioport_resource, "pic1");
    KT_EXPECT(t, pic1 != nullptr);
    if (pic1) {
        KT_EXPECT_EQ(t, pic1->start, 0x20u);
        KT_EXPECT_EQ(t, pic1->end, 0x21u);
        KT_EXPECT(t, top_or_root_window(pic1, &ioport_resource));
    }
}

} // namespace

KTEST_SUITE(e820, KTEST_CASE(sanitise_table), KTEST_CASE(live_map), KTEST_CASE(options_of_this_boot),
            KTEST_CASE(resources));
