// The boot-protocol page built from a multiboot hand-off, and the graphics
// mode the command line may ask for, set through the video BIOS.
//
// Runs with paging off at physical addresses, compiled position independent
// and without the stack protector; it calls nothing outside the hand-off
// (the kernel's own routines live at virtual addresses that are not mapped
// yet): the one outside call, int 0x10, goes through the real-mode stub of
// vbe_stub.S, copied below 1 MiB.
#include <tovix/x86/bootparam.h>
#include "vbe.h"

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

// ---- The graphics mode asked for with handoff.video=WIDTHxHEIGHTxDEPTH,
// set through the video BIOS from real mode.  Anything that does not look
// right (no video BIOS, the stub's memory in use, no such mode, a failed
// call) leaves the text-mode record exactly as fill_screen_info made it.

// Hidden, so that they are reached relative to this code at their physical
// addresses rather than through the GOT's link-time ones.
#pragma GCC visibility push(hidden)
extern "C" {
extern const u8 vbe_stub_start[], vbe_stub_end[];
}
#pragma GCC visibility pop

namespace {

struct video_request {
    u32 width;
    u32 height;
    u32 depth;
};

// VBE function results: AL 0x4F (supported), AH 0 (successful).
constexpr u32 kVbeOk = 0x004f;

// Mode attributes: supported by the hardware, graphics, linear frame buffer.
constexpr u16 kModeSupported = 1u << 0;
constexpr u16 kModeGraphics = 1u << 4;
constexpr u16 kModeLinear = 1u << 7;
// Memory models of packed-pixel (palette) and direct-colour modes.
constexpr u8 kModelPacked = 4;
constexpr u8 kModelDirect = 6;
// 0x4F02: use the linear frame buffer.
constexpr u16 kSetModeLinear = 1u << 14;

constexpr u32 kMaxModes = 256;
constexpr u32 kMaxDimension = 8192;

constexpr u32 kInt10Vector = 0x10 * 4;
constexpr u16 kVideoBiosSegment = 0xc000;
constexpr u32 kBdaEbdaSegment = 0x40e;

} // namespace

// Memory at a fixed physical address.  The compiler sees a constant
// address as an object of size 0; passing it through an empty asm hides it.
static volatile u8 *phys(u32 addr)
{
    __asm__("" : "+r"(addr));
    return reinterpret_cast<volatile u8 *>(addr);
}

static u16 rd16(const volatile u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
static u32 rd32(const volatile u8 *p) { return rd16(p) | static_cast<u32>(rd16(p + 2)) << 16; }

// The value of the first "name=" word on the command line, or null.
static const char *cmdline_value(u32 cmdline, const char *name)
{
    const char *s = reinterpret_cast<const char *>(cmdline);
    for (u32 i = 0; s[i] && i < kCmdlineMax; i++) {
        if (i && !is_space(s[i - 1]))
            continue;
        u32 j = 0;
        while (name[j] && s[i + j] == name[j])
            j++;
        if (!name[j])
            return s + i + j;
    }
    return nullptr;
}

// A decimal number of at most five digits, stopping at `end`; 0 when
// there is none, it is longer, or something else follows.
static u32 parse_dimension(const char *&p, char end)
{
    u32 v = 0;
    u32 digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 5)
            return 0;
        v = v * 10 + static_cast<u32>(*p++ - '0');
    }
    if (!digits)
        return 0;
    if (end ? *p != end : (*p && !is_space(*p)))
        return 0;
    if (end)
        p++;
    return v;
}

static bool parse_video_option(u32 cmdline, video_request *req)
{
    const char *p = cmdline_value(cmdline, "handoff.video=");
    if (!p)
        return false;
    req->width = parse_dimension(p, 'x');
    if (!req->width)
        return false;
    req->height = parse_dimension(p, 'x');
    if (!req->height)
        return false;
    req->depth = parse_dimension(p, 0);
    if (req->width > kMaxDimension || req->height > kMaxDimension)
        return false;
    switch (req->depth) {
    case 8: case 15: case 16: case 24: case 32:
        return true;
    default:
        return false;
    }
}

static bool overlaps_stub(u32 start, u32 len)
{
    if (!len)
        return false;
    return start < VBE_STUB_END && start + len > VBE_STUB_BASE;
}

static u32 string_size(u32 addr)
{
    const char *s = reinterpret_cast<const char *>(addr);
    u32 n = 0;
    while (s[n] && n < kCmdlineMax)
        n++;
    return n + 1;
}

struct descriptor_table {
    u16 limit;
    u32 base;
} __packed;

// Whether the stub's memory is free: nothing the loader left there (its
// records, its descriptor tables), and the extended BIOS data area above.
static bool stub_memory_free(const mb_info *mbi)
{
    descriptor_table gdt, idt;
    __asm__ __volatile__("sgdt %0" : "=m"(gdt));
    __asm__ __volatile__("sidt %0" : "=m"(idt));
    if (overlaps_stub(gdt.base, gdt.limit + 1u) || overlaps_stub(idt.base, idt.limit + 1u))
        return false;
    const u32 ebda = static_cast<u32>(rd16(phys(kBdaEbdaSegment))) << 4;
    if (ebda && ebda < VBE_STUB_END)
        return false;
    if (overlaps_stub(reinterpret_cast<u32>(mbi), sizeof(*mbi)))
        return false;
    if ((mbi->flags & MBI_CMDLINE) && overlaps_stub(mbi->cmdline, string_size(mbi->cmdline)))
        return false;
    if ((mbi->flags & MBI_MMAP) && overlaps_stub(mbi->mmap_addr, mbi->mmap_length))
        return false;
    if (mbi->flags & MBI_MODS) {
        if (overlaps_stub(mbi->mods_addr, mbi->mods_count * static_cast<u32>(sizeof(mb_module))))
            return false;
        const mb_module *mod = reinterpret_cast<const mb_module *>(mbi->mods_addr);
        for (u32 i = 0; i < mbi->mods_count; i++) {
            if (overlaps_stub(mod[i].start, mod[i].end - mod[i].start))
                return false;
            if (mod[i].string && overlaps_stub(mod[i].string, string_size(mod[i].string)))
                return false;
        }
    }
    return true;
}

static vbe_regs *stub_regs() { return reinterpret_cast<vbe_regs *>(const_cast<u8 *>(phys(VBE_STUB_BASE + VBE_REGS))); }
static volatile u8 *stub_buf(u32 off) { return phys(VBE_STUB_BASE + off); }

// One int 0x10 with AX = `ax`, BX, CX, DX as given and ES:DI at the stub's
// buffer `buf`; the BIOS's AX comes back (the other registers in stub_regs()).
static u32 int10(u32 ax, u32 bx, u32 cx, u32 dx, u32 buf)
{
    vbe_regs *r = stub_regs();
    zero(r, sizeof(*r));
    r->eax = ax;
    r->ebx = bx;
    r->ecx = cx;
    r->edx = dx;
    r->es = VBE_STUB_SEG;
    r->edi = buf;
    const u32 entry = VBE_STUB_BASE;
    __asm__ __volatile__("call *%0" ::"r"(entry) : "memory", "cc");
    return r->eax & 0xffff;
}

// Mode information block fields (VBE 3.0 layout).
namespace modeinfo {
constexpr u32 attributes = 0x00;
constexpr u32 bytes_per_line = 0x10;
constexpr u32 xres = 0x12;
constexpr u32 yres = 0x14;
constexpr u32 bpp = 0x19;
constexpr u32 memory_model = 0x1b;
constexpr u32 image_pages = 0x1d;
constexpr u32 red_size = 0x1f; // then red position, green, blue, reserved
constexpr u32 phys_base = 0x28;
constexpr u32 lin_bytes_per_line = 0x32;
constexpr u32 lin_image_pages = 0x35;
constexpr u32 lin_red_size = 0x36;
} // namespace modeinfo

// Controller information block fields.
namespace vbeinfo {
constexpr u32 version = 0x04;
constexpr u32 capabilities = 0x0a;
constexpr u32 mode_list = 0x0e;
constexpr u32 total_memory = 0x12; // 64 KiB units
} // namespace vbeinfo

static bool mode_matches(const volatile u8 *mi, const video_request &req)
{
    const u16 attr = rd16(mi + modeinfo::attributes);
    const u16 need = kModeSupported | kModeGraphics | kModeLinear;
    if ((attr & need) != need)
        return false;
    if (rd16(mi + modeinfo::xres) != req.width || rd16(mi + modeinfo::yres) != req.height ||
        mi[modeinfo::bpp] != req.depth)
        return false;
    const u8 model = mi[modeinfo::memory_model];
    if (model != kModelPacked && model != kModelDirect)
        return false;
    return rd32(mi + modeinfo::phys_base) != 0;
}

static void set_video_mode(struct boot_params *bp, const mb_info *mbi, const video_request &req)
{
    const u32 vector = rd32(phys(kInt10Vector));
    if ((vector >> 16) != kVideoBiosSegment)
        return;
    const u32 stub_size = static_cast<u32>(vbe_stub_end - vbe_stub_start);
    if (stub_size > VBE_STUB_MAX || !stub_memory_free(mbi))
        return;
    volatile u8 *dst = stub_buf(0);
    for (u32 i = 0; i < stub_size; i++)
        dst[i] = vbe_stub_start[i];

    volatile u8 *info = stub_buf(VBE_INFO_BUF);
    zero(const_cast<u8 *>(info), 512);
    info[0] = 'V';
    info[1] = 'B';
    info[2] = 'E';
    info[3] = '2';
    if (int10(0x4f00, 0, 0, 0, VBE_INFO_BUF) != kVbeOk)
        return;
    if (info[0] != 'V' || info[1] != 'E' || info[2] != 'S' || info[3] != 'A')
        return;
    const u16 version = rd16(info + vbeinfo::version);
    const u32 caps = rd32(info + vbeinfo::capabilities);
    const u16 total = rd16(info + vbeinfo::total_memory);
    const u32 list_ptr = rd32(info + vbeinfo::mode_list);
    // The list may lie in the information block, which the next calls may
    // reuse: take a copy first.
    u16 modes[kMaxModes];
    u32 nmodes = 0;
    const volatile u8 *list = phys(((list_ptr >> 16) << 4) + (list_ptr & 0xffff));
    while (nmodes < kMaxModes && rd16(list + 2 * nmodes) != 0xffff) {
        modes[nmodes] = rd16(list + 2 * nmodes);
        nmodes++;
    }

    volatile u8 *mi = stub_buf(VBE_MODE_BUF);
    u32 found = nmodes;
    for (u32 i = 0; i < nmodes && found == nmodes; i++) {
        zero(const_cast<u8 *>(mi), 256);
        if (int10(0x4f01, 0, modes[i], 0, VBE_MODE_BUF) == kVbeOk && mode_matches(mi, req))
            found = i;
    }
    if (found == nmodes)
        return;
    if (int10(0x4f02, modes[found] | kSetModeLinear, 0, 0, 0) != kVbeOk)
        return;

    struct screen_info *si = &bp->screen_info;
    const bool vbe3 = version >= 0x300;
    si->orig_video_isVGA = VIDEO_TYPE_VLFB;
    si->lfb_width = rd16(mi + modeinfo::xres);
    si->lfb_height = rd16(mi + modeinfo::yres);
    si->lfb_depth = mi[modeinfo::bpp];
    si->lfb_base = rd32(mi + modeinfo::phys_base);
    si->lfb_size = total;
    const u16 lin_line = rd16(mi + modeinfo::lin_bytes_per_line);
    si->lfb_linelength = vbe3 && lin_line ? lin_line : rd16(mi + modeinfo::bytes_per_line);
    si->pages = static_cast<u16>((vbe3 ? mi[modeinfo::lin_image_pages] : mi[modeinfo::image_pages]) + 1);
    si->vesa_attributes = rd16(mi + modeinfo::attributes);
    si->capabilities = caps;

    if (mi[modeinfo::memory_model] == kModelPacked) {
        // A palette mode: every channel is as wide as the DAC, 6 bits
        // unless the BIOS reports otherwise.
        u8 dac = 6;
        if (int10(0x4f08, 0x0001, 0, 0, 0) == kVbeOk)
            dac = static_cast<u8>(stub_regs()->ebx >> 8);
        si->red_size = si->green_size = si->blue_size = dac;
        si->red_pos = si->green_pos = si->blue_pos = 0;
        si->rsvd_size = si->rsvd_pos = 0;
    } else {
        const u32 ch = vbe3 && mi[modeinfo::lin_red_size] ? modeinfo::lin_red_size : modeinfo::red_size;
        si->red_size = mi[ch + 0];
        si->red_pos = mi[ch + 1];
        si->green_size = mi[ch + 2];
        si->green_pos = mi[ch + 3];
        si->blue_size = mi[ch + 4];
        si->blue_pos = mi[ch + 5];
        si->rsvd_size = mi[ch + 6];
        si->rsvd_pos = mi[ch + 7];
    }

    // The protected-mode interface: its table's real-mode address.
    if (int10(0x4f0a, 0, 0, 0, 0) == kVbeOk) {
        si->vesapm_seg = stub_regs()->es;
        si->vesapm_off = static_cast<u16>(stub_regs()->edi);
    }

    volatile u8 *edid = stub_buf(VBE_EDID_BUF);
    zero(const_cast<u8 *>(edid), 128);
    if (int10(0x4f15, 0x0001, 0, 0, VBE_EDID_BUF) == kVbeOk)
        for (u32 i = 0; i < sizeof(bp->edid_info); i++)
            bp->edid_info[i] = edid[i];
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
        video_request req;
        if (parse_video_option(cmdline, &req))
            set_video_mode(bp, mbi, req);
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
