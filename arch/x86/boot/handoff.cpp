// The boot-protocol page built from a multiboot hand-off.
//
// Runs with paging off at physical addresses, compiled position independent
// and without the stack protector; it calls nothing outside this file (the
// kernel's own routines live at virtual addresses that are not mapped yet).
#include <tovix/x86/bootparam.h>

namespace {

constexpr u32 kMultibootMagic = 0x2BADB002;

// The multiboot information record: only the fields we read.
struct mb_info {
    u32 flags;
    u32 mem_lower;
    u32 mem_upper;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
} __packed;
static_assert(offsetof(mb_info, mmap_addr) == 48);

constexpr u32 MBI_MEM = 1u << 0;
constexpr u32 MBI_CMDLINE = 1u << 2;
constexpr u32 MBI_MODS = 1u << 3;
constexpr u32 MBI_MMAP = 1u << 6;

struct mb_module {
    u32 start;
    u32 end;
    u32 string;
    u32 reserved;
} __packed;

struct mb_mmap_entry {
    u32 size; // of the rest of the entry
    u64 addr;
    u64 len;
    u32 type;
} __packed;

// Our loader identity in type_of_loader: any nonzero value makes the kernel
// honour the RAM disk fields.
constexpr u8 kLoaderType = 0xFF;
constexpr u32 kCmdlineMax = COMMAND_LINE_SIZE;

} // namespace

// The page handed to startup_32.  Deliberately not in BSS: startup_32
// clears BSS before it copies this page.
extern "C" {
__attribute__((section(".shim.params"), aligned(4096), visibility("default"))) struct boot_params shim_boot_params;
}

static void zero(void *p, u32 n)
{
    volatile u8 *b = static_cast<volatile u8 *>(p);
    for (u32 i = 0; i < n; i++)
        b[i] = 0;
}

static bool is_space(char c) { return c == ' ' || c == '\t'; }

// QEMU passes "image-path options..."; a boot-protocol loader passes only the
// options, so the image path is dropped.
static u32 skip_image_name(u32 cmdline)
{
    const char *s = reinterpret_cast<const char *>(cmdline);
    u32 i = 0;
    while (s[i] && !is_space(s[i]) && i < kCmdlineMax)
        i++;
    while (s[i] && is_space(s[i]) && i < kCmdlineMax)
        i++;
    return cmdline + i;
}

static bool cmdline_has_word(u32 cmdline, const char *word)
{
    const char *s = reinterpret_cast<const char *>(cmdline);
    for (u32 i = 0; s[i] && i < kCmdlineMax; i++) {
        if (i && !is_space(s[i - 1]))
            continue;
        u32 j = 0;
        while (word[j] && s[i + j] == word[j])
            j++;
        if (!word[j] && (!s[i + j] || is_space(s[i + j])))
            return true;
    }
    return false;
}

static void fill_e820(struct boot_params *bp, const mb_info *mbi)
{
    u32 n = 0;
    u32 p = mbi->mmap_addr;
    const u32 end = mbi->mmap_addr + mbi->mmap_length;
    while (p < end && n < E820MAX) {
        const mb_mmap_entry *e = reinterpret_cast<const mb_mmap_entry *>(p);
        e820entry *out = &bp->e820_map[n++];
        out->addr = e->addr;
        out->size = e->len;
        // Multiboot types 1-5 are the e820 types; anything else is reserved.
        out->type = (e->type >= 1 && e->type <= 5) ? e->type : E820_RESERVED;
        p += e->size + sizeof(e->size);
    }
    bp->e820_entries = static_cast<u8>(n);
}

// PCI configuration mechanism 1: the dword at `reg` of bus/device/function.
static u32 pci_conf_read(u32 bus, u32 dev, u32 fn, u32 reg)
{
    const u32 addr = 0x80000000u | (bus << 16) | (dev << 11) | (fn << 8) | (reg & 0xfc);
    u32 v;
    __asm__ __volatile__("outl %0, %1" ::"a"(addr), "Nd"(static_cast<u16>(0xcf8)));
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(static_cast<u16>(0xcfc)));
    return v;
}

// Whether any PCI function is a VGA-class display (class 03, subclass 00,
// or the pre-class-code VGA 00/01).  Without one, 0xB8000 may still be
// plain memory and the interrupt 0x10 vector still point into the BIOS,
// so neither tells whether a text screen exists.
static bool have_vga_pci_device()
{
    for (u32 bus = 0; bus < 256; bus++) {
        for (u32 dev = 0; dev < 32; dev++) {
            for (u32 fn = 0; fn < 8; fn++) {
                const u32 id = pci_conf_read(bus, dev, fn, 0x00);
                if ((id & 0xffff) == 0xffff || (id & 0xffff) == 0) {
                    if (fn == 0)
                        break;
                    continue;
                }
                const u32 cls = pci_conf_read(bus, dev, fn, 0x08) >> 16;
                if (cls == 0x0300 || cls == 0x0001)
                    return true;
                if (fn == 0 && !(pci_conf_read(bus, dev, 0, 0x0c) & 0x00800000))
                    break; // not a multi-function device
            }
        }
    }
    return false;
}

// The VGA text screen as the firmware left it: 80x25 colour, cursor row
// read back from the CRT controller so early output continues below it.
// Without a VGA-class display the record says "no text mode" (mode, lines
// and columns 0) and the console runs without a screen.
static void fill_screen_info(struct boot_params *bp)
{
    if (!have_vga_pci_device())
        return;
    auto out = [](u8 v, u16 port) { __asm__ __volatile__("outb %0, %1" ::"a"(v), "Nd"(port)); };
    auto in = [](u16 port) {
        u8 v;
        __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
        return v;
    };
    out(0x0e, 0x3d4);
    u16 pos = static_cast<u16>(in(0x3d5) << 8);
    out(0x0f, 0x3d4);
    pos |= in(0x3d5);
    struct screen_info *si = &bp->screen_info;
    si->orig_video_mode = 3;
    si->orig_video_cols = 80;
    si->orig_video_lines = 25;
    si->orig_video_isVGA = 1;
    si->orig_video_points = 16;
    si->orig_x = static_cast<u8>(pos % 80);
    si->orig_y = static_cast<u8>(pos / 80 < 25 ? pos / 80 : 24);
}

#ifdef CONFIG_KTEST
// Test hook: a loader owes the kernel no zeroed BSS, but QEMU's zeroes it
// anyway; leave stale bytes in the test image's BSS probes so that a boot
// test sees whether startup_32 cleared them.  Hidden: reached relative to
// this code, at their physical addresses.
#pragma GCC visibility push(hidden)
extern "C" {
extern u8 ktest_bss_probe_head[], ktest_bss_probe_tail[];
extern const u32 ktest_bss_probe_size;
extern u32 ktest_bss_dirtied;
}
#pragma GCC visibility pop

static void dirty_bss_probes()
{
    u8 *const probes[] = {ktest_bss_probe_head, ktest_bss_probe_tail};
    ktest_bss_dirtied = 0;
    for (u8 *p : probes) {
        volatile u8 *b = p;
        for (u32 i = 0; i < ktest_bss_probe_size; i++)
            b[i] = 0xa5;
        ktest_bss_dirtied += ktest_bss_probe_size;
    }
}
#endif

extern "C" u32 shim_handoff(u32 magic, u32 mbi_addr)
{
    struct boot_params *bp = &shim_boot_params;
#ifdef CONFIG_KTEST
    dirty_bss_probes();
#endif
    zero(bp, sizeof(*bp));
    bp->hdr.type_of_loader = kLoaderType;
    // loadflags bit 6 stays clear: startup_32 loads its own segments.
    bp->sentinel = 0;
    bp->hdr.hardware_subarch = 0;
    fill_screen_info(bp);

    if (magic != kMultibootMagic)
        return reinterpret_cast<u32>(bp);
    const mb_info *mbi = reinterpret_cast<const mb_info *>(mbi_addr);

    if (mbi->flags & MBI_MEM) {
        bp->alt_mem_k = mbi->mem_upper;
        bp->screen_info.ext_mem_k = static_cast<u16>(mbi->mem_upper > 0xffff ? 0xffff : mbi->mem_upper);
    }
    if (mbi->flags & MBI_MMAP)
        fill_e820(bp, mbi);
    if (mbi->flags & MBI_CMDLINE) {
        u32 cmdline = skip_image_name(mbi->cmdline);
        bp->hdr.cmd_line_ptr = cmdline;
        bp->hdr.cmdline_size = kCmdlineMax - 1;
#ifdef CONFIG_KTEST
        // Test hook: pretend to be a loader that leaves stale bytes in the
        // fields it does not know, so the kernel's clearing can be checked.
        if (cmdline_has_word(cmdline, "ktest.sentinel")) {
            volatile u8 *raw = reinterpret_cast<volatile u8 *>(bp);
            static const u32 ranges[][2] = {
                {0x0c0, 256}, {0x1eb, 6}, {0x268, 40}, {0xcd0, 48}, {0xeec, 276}};
            for (const auto &r : ranges)
                for (u32 i = 0; i < r[1]; i++)
                    raw[r[0] + i] = 0xa5;
            bp->sentinel = 0xff;
        }
#else
        (void)cmdline_has_word;
#endif
    }
    if ((mbi->flags & MBI_MODS) && mbi->mods_count > 0) {
        const mb_module *mod = reinterpret_cast<const mb_module *>(mbi->mods_addr);
        bp->hdr.ramdisk_image = mod->start;
        bp->hdr.ramdisk_size = mod->end - mod->start;
    }
    return reinterpret_cast<u32>(bp);
}
