// The EFI entry of vmtovix.efi.  The firmware starts us as an application;
// we gather what the kernel's boot-protocol page needs while the firmware's
// services are there (command line, initial archive, frame buffer), put the
// kernel's segments at their physical addresses, leave boot services and
// enter startup_32 the way any boot loader does: paging off, ESI at the
// page.
//
// Runs at the address the firmware loaded us at (relocated by it when that
// is not our link address); calls nothing outside this file but the
// firmware and the e820 conversion.
#include <tovix/x86/bootparam.h>
#include "efi_stub.h"
#include "efi_e820.h"

using namespace efistub;

extern "C" {
// The compiler may call these for structure copies.
void *memcpy(void *d, const void *s, unsigned long n)
{
    u8 *dp = static_cast<u8 *>(d);
    const u8 *sp = static_cast<const u8 *>(s);
    while (n--)
        *dp++ = *sp++;
    return d;
}
void *memset(void *d, int c, unsigned long n)
{
    u8 *dp = static_cast<u8 *>(d);
    while (n--)
        *dp++ = static_cast<u8>(c);
    return d;
}
}

namespace {

// What tools/mkefi puts at _payload: the kernel's loadable segments and
// its 32-bit entry, all physical.
constexpr u32 kPayloadMagic = 0x4b585654; // "TVXK"
struct payload_segment {
    u32 paddr;
    u32 offset; // from the payload's start
    u32 filesz;
    u32 memsz;
};
struct payload_header {
    u32 magic;
    u32 entry;
    u32 nr_segments;
    u32 size; // of the whole payload
    payload_segment seg[];
};

struct setup_node {
    u64 next;
    u32 type;
    u32 len;
    e820entry entries[];
};

// The archive and the boot records stay below the kernel's direct mapping,
// so that its start-up reads them in place.
constexpr u64 kLowLimit = 0x37ffffff;
constexpr u32 kLoaderType = 0xff;
// Descriptors the map may gain between our sizing call and the final one
// (our own allocations split free ranges).
constexpr u32 kMapSlack = 16;

efi_system_table *st;
efi_boot_services *bs;

void say(const char *msg)
{
    char16 buf[128];
    u32 i = 0;
    for (; msg[i] && i < 125; i++)
        buf[i] = static_cast<u8>(msg[i]);
    buf[i++] = '\r';
    buf[i++] = '\n';
    buf[i] = 0;
    if (st->con_out)
        st->con_out->output_string(st->con_out, buf);
}

efi_status fail(const char *msg, efi_status s)
{
    say(msg);
    return s;
}

// A message with a descriptor's type and range, for the one refusal whose
// cause is the firmware's layout.
void say_range(const char *msg, u32 type, u64 start, u64 pages)
{
    char buf[100];
    u32 n = 0;
    while (*msg && n < 60)
        buf[n++] = *msg++;
    auto hex = [&](u32 v) {
        buf[n++] = ' ';
        for (int sh = 28; sh >= 0; sh -= 4)
            buf[n++] = "0123456789abcdef"[(v >> sh) & 15];
    };
    hex(type);
    hex(static_cast<u32>(start));
    hex(static_cast<u32>(pages));
    buf[n] = 0;
    say(buf);
}

constexpr u32 pages_of(u64 bytes) { return static_cast<u32>((bytes + 4095) >> 12); }

// Zeroed pages below the direct-mapping limit, or null.
void *alloc_low(u64 bytes)
{
    u64 addr = kLowLimit;
    if (bs->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_of(bytes), &addr) != EFI_SUCCESS)
        return nullptr;
    void *p = reinterpret_cast<void *>(static_cast<u32>(addr));
    memset(p, 0, pages_of(bytes) * 4096u);
    return p;
}

// LoadOptions are UCS-2; the kernel's line is bytes.  Characters past
// ASCII become '?', and the line is cut to fit with its NUL.
void take_command_line(const efi_loaded_image *li, char *line)
{
    const char16 *opt = static_cast<const char16 *>(li->load_options);
    u32 n = opt ? li->load_options_size / 2 : 0;
    u32 o = 0;
    for (u32 i = 0; i < n && opt[i] && o < COMMAND_LINE_SIZE - 1; i++)
        line[o++] = opt[i] < 0x80 ? static_cast<char>(opt[i]) : '?';
    line[o] = 0;
}

bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// The file named by the line's "initrd=" (the loader's own notation for
// the archive it serves from our device), in UCS-2; false when none.
bool archive_name(const char *line, char16 *name, u32 max)
{
    for (const char *p = line; *p; p++) {
        if ((p == line || p[-1] == ' ') && starts_with(p, "initrd=")) {
            p += 7;
            u32 i = 0;
            for (; p[i] && p[i] != ' ' && i < max - 1; i++)
                name[i] = p[i] == '/' ? '\\' : static_cast<u8>(p[i]);
            name[i] = 0;
            return i != 0;
        }
    }
    return false;
}

// Reads the archive from the file system we were loaded from into low
// pages; leaves the RAM-disk fields zero when there is none.
efi_status load_archive(const efi_loaded_image *li, const char *line, struct boot_params *bp)
{
    char16 name[256];
    if (!archive_name(line, name, 256))
        return EFI_SUCCESS;
    efi_simple_file_system *fs = nullptr;
    if (bs->handle_protocol(li->device, &SIMPLE_FS_GUID, reinterpret_cast<void **>(&fs)) != EFI_SUCCESS || !fs)
        return fail("efi: the boot device has no file system for the archive", EFI_LOAD_ERROR);
    efi_file *root = nullptr, *f = nullptr;
    if (fs->open_volume(fs, &root) != EFI_SUCCESS)
        return fail("efi: cannot open the boot volume", EFI_LOAD_ERROR);
    efi_status s = root->open(root, &f, name, EFI_FILE_MODE_READ, 0);
    if (s != EFI_SUCCESS) {
        root->close(root);
        return fail("efi: cannot open the archive", s);
    }
    u64 size = 0;
    // Seeking to all ones puts the position at the end of the file.
    if (f->set_position(f, ~0ull) != EFI_SUCCESS || f->get_position(f, &size) != EFI_SUCCESS ||
        f->set_position(f, 0) != EFI_SUCCESS || size >= 0x40000000ull) {
        f->close(f);
        root->close(root);
        return fail("efi: cannot size the archive", EFI_LOAD_ERROR);
    }
    if (size) {
        u8 *buf = static_cast<u8 *>(alloc_low(size));
        if (!buf) {
            f->close(f);
            root->close(root);
            return fail("efi: no memory for the archive", EFI_OUT_OF_RESOURCES);
        }
        u32 done = 0;
        while (done < size) {
            u32 chunk = static_cast<u32>(size) - done;
            s = f->read(f, &chunk, buf + done);
            if (s != EFI_SUCCESS || !chunk)
                break;
            done += chunk;
        }
        if (done != size) {
            f->close(f);
            root->close(root);
            return fail("efi: short read of the archive", EFI_LOAD_ERROR);
        }
        bp->hdr.ramdisk_image = reinterpret_cast<u32>(buf);
        bp->hdr.ramdisk_size = static_cast<u32>(size);
    }
    f->close(f);
    root->close(root);
    return EFI_SUCCESS;
}

// The position and width of a contiguous colour mask.
void mask_field(u32 mask, u8 *size, u8 *pos)
{
    *size = 0;
    *pos = 0;
    if (!mask)
        return;
    *pos = static_cast<u8>(__builtin_ctz(mask));
    u32 m = mask >> *pos;
    while (m & 1) {
        ++*size;
        m >>= 1;
    }
}

// The mode the firmware left the display in, as the EFI frame buffer.
void take_screen(struct boot_params *bp)
{
    efi_gop *gop = nullptr;
    if (bs->locate_protocol(&GOP_GUID, nullptr, reinterpret_cast<void **>(&gop)) != EFI_SUCCESS || !gop ||
        !gop->mode || !gop->mode->info)
        return;
    const efi_gop_mode_info *mi = gop->mode->info;
    if (mi->pixel_format > 2 || gop->mode->frame_buffer_base >> 32)
        return; // no linear frame buffer we can reach
    screen_info *si = &bp->screen_info;
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = static_cast<u16>(mi->width);
    si->lfb_height = static_cast<u16>(mi->height);
    si->lfb_depth = 32;
    si->lfb_base = static_cast<u32>(gop->mode->frame_buffer_base);
    si->lfb_size = gop->mode->frame_buffer_size;
    si->lfb_linelength = static_cast<u16>(mi->pixels_per_scan_line * 4);
    u32 r = 0xff, g = 0xff00, b = 0xff0000, x = 0xff000000;
    if (mi->pixel_format == 1) {
        r = 0xff0000;
        b = 0xff;
    } else if (mi->pixel_format == 2) {
        r = mi->red_mask;
        g = mi->green_mask;
        b = mi->blue_mask;
        x = mi->reserved_mask;
        const u32 all = r | g | b | x;
        si->lfb_depth = static_cast<u16>(32 - __builtin_clz(all ? all : 1));
    }
    mask_field(r, &si->red_size, &si->red_pos);
    mask_field(g, &si->green_size, &si->green_pos);
    mask_field(b, &si->blue_size, &si->blue_pos);
    mask_field(x, &si->rsvd_size, &si->rsvd_pos);
}

// The kernel's physical range [lo, hi), page-rounded.
void kernel_range(const payload_header *ph, u32 *lo, u32 *hi)
{
    *lo = ~0u;
    *hi = 0;
    for (u32 i = 0; i < ph->nr_segments; i++) {
        const payload_segment &sg = ph->seg[i];
        if (sg.paddr < *lo)
            *lo = sg.paddr;
        if (sg.paddr + sg.memsz > *hi)
            *hi = sg.paddr + sg.memsz;
    }
    *lo &= ~4095u;
    *hi = (*hi + 4095) & ~4095u;
}

bool overlaps(u64 a, u64 a_end, u64 b, u64 b_end) { return a < b_end && b < a_end; }

// Keeps the firmware out of the kernel's range until we leave it: every
// free stretch of the range becomes ours, so that none of our own later
// allocations (nor the firmware's) lands there.  The rest of the range
// may only be the firmware's boot-services memory (the firmware keeps the
// file it loaded us from there), dead once boot services end, when the
// segments are copied in.  Anything else there (runtime memory, ACPI
// tables, our own image) stops the boot.
efi_status claim_kernel_range(const payload_header *ph)
{
    u32 lo, hi;
    kernel_range(ph, &lo, &hi);
    if (lo >= hi)
        return fail("efi: the image holds no kernel", EFI_LOAD_ERROR);
    const u32 img = reinterpret_cast<u32>(ph);
    if (overlaps(img, img + ph->size, lo, hi))
        return fail("efi: loaded over the kernel's physical range", EFI_LOAD_ERROR);
    u32 size = 0, key, dsize, dver;
    efi_status s = bs->get_memory_map(&size, nullptr, &key, &dsize, &dver);
    if (s != EFI_BUFFER_TOO_SMALL || dsize < sizeof(efi_memory_desc))
        return fail("efi: cannot size the memory map", EFI_LOAD_ERROR);
    size += kMapSlack * dsize;
    u8 *map = nullptr;
    if (bs->allocate_pool(EFI_LOADER_DATA, size, reinterpret_cast<void **>(&map)) != EFI_SUCCESS)
        return fail("efi: no memory for the memory map", EFI_OUT_OF_RESOURCES);
    s = bs->get_memory_map(&size, map, &key, &dsize, &dver);
    if (s != EFI_SUCCESS) {
        bs->free_pool(map);
        return fail("efi: cannot read the memory map", s);
    }
    bool bad = false;
    for (u32 off = 0; off + dsize <= size; off += dsize) {
        const efi_memory_desc *d = reinterpret_cast<const efi_memory_desc *>(map + off);
        const u64 end = d->phys_addr + (d->num_pages << 12);
        if (!overlaps(d->phys_addr, end, lo, hi))
            continue;
        if (d->type == 3 || d->type == 4)
            continue;
        if (d->type != 7) {
            say_range("efi: type, start and pages of the range in the way:", d->type, d->phys_addr, d->num_pages);
            bad = true;
            continue;
        }
        u64 a = d->phys_addr > lo ? d->phys_addr : lo;
        const u64 b = end < hi ? end : hi;
        if (bs->allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA, pages_of(b - a), &a) != EFI_SUCCESS) {
            bs->free_pool(map);
            return fail("efi: cannot claim the kernel's physical range", EFI_OUT_OF_RESOURCES);
        }
    }
    bs->free_pool(map);
    if (bad)
        return fail("efi: the kernel's physical range holds firmware memory", EFI_OUT_OF_RESOURCES);
    return EFI_SUCCESS;
}

// After the exit: the segments into place, and the boot-services memory
// they now occupy handed over as loader data, so that the kernel never
// frees it with the rest of the firmware's boot-services memory.
void place_kernel(const payload_header *ph, u8 *map, u32 map_size, u32 desc_size)
{
    const u8 *base = reinterpret_cast<const u8 *>(ph);
    for (u32 i = 0; i < ph->nr_segments; i++) {
        const payload_segment &sg = ph->seg[i];
        u8 *dst = reinterpret_cast<u8 *>(sg.paddr);
        memcpy(dst, base + sg.offset, sg.filesz);
        memset(dst + sg.filesz, 0, sg.memsz - sg.filesz);
    }
    u32 lo, hi;
    kernel_range(ph, &lo, &hi);
    for (u32 off = 0; off + desc_size <= map_size; off += desc_size) {
        efi_memory_desc *d = reinterpret_cast<efi_memory_desc *>(map + off);
        if ((d->type == 3 || d->type == 4) && overlaps(d->phys_addr, d->phys_addr + (d->num_pages << 12), lo, hi))
            d->type = EFI_LOADER_DATA;
    }
}

[[noreturn]] void enter_kernel(u32 entry, struct boot_params *bp)
{
    // Paging off (the firmware's tables map one to one, so the next
    // instruction is where it was), then startup_32 with ESI at the page.
    asm volatile("cli\n\t"
                 "movl %%cr0, %%eax\n\t"
                 "andl $0x7fffffff, %%eax\n\t"
                 "movl %%eax, %%cr0\n\t"
                 "xorl %%ebp, %%ebp\n\t"
                 "xorl %%edi, %%edi\n\t"
                 "jmp *%%ecx"
                 :
                 : "S"(bp), "c"(entry)
                 : "eax", "memory");
    __builtin_unreachable();
}

} // namespace

extern "C" u8 _payload[];

extern "C" efi_status EFIAPI efi_pe_entry(efi_handle image, efi_system_table *systab)
{
    st = systab;
    bs = systab->boottime;
    const payload_header *ph = reinterpret_cast<const payload_header *>(_payload);
    if (ph->magic != kPayloadMagic)
        return fail("efi: no kernel in this image", EFI_LOAD_ERROR);

    efi_loaded_image *li = nullptr;
    if (bs->handle_protocol(image, &LOADED_IMAGE_GUID, reinterpret_cast<void **>(&li)) != EFI_SUCCESS || !li)
        return fail("efi: no loaded-image record", EFI_LOAD_ERROR);

    struct boot_params *bp = static_cast<struct boot_params *>(alloc_low(sizeof(struct boot_params)));
    char *line = static_cast<char *>(alloc_low(COMMAND_LINE_SIZE));
    if (!bp || !line)
        return fail("efi: no memory for the boot records", EFI_OUT_OF_RESOURCES);
    take_command_line(li, line);
    bp->hdr.cmd_line_ptr = reinterpret_cast<u32>(line);
    bp->hdr.cmdline_size = COMMAND_LINE_SIZE - 1;
    bp->hdr.type_of_loader = kLoaderType;
    bp->hdr.boot_flag = 0xaa55;
    bp->hdr.header = 0x53726448; // "HdrS"

    efi_status s = load_archive(li, line, bp);
    if (s != EFI_SUCCESS)
        return s;
    take_screen(bp);
    s = claim_kernel_range(ph);
    if (s != EFI_SUCCESS)
        return s;

    // The map's buffer, and the node for the e820 entries the page cannot
    // hold, are allocated before the final map is taken: no allocation may
    // come between it and ExitBootServices.
    u32 map_size = 0, key = 0, desc_size = 0, desc_version = 0;
    s = bs->get_memory_map(&map_size, nullptr, &key, &desc_size, &desc_version);
    if (s != EFI_BUFFER_TOO_SMALL || desc_size < sizeof(efi_memory_desc))
        return fail("efi: cannot size the memory map", EFI_LOAD_ERROR);
    const u32 map_cap = map_size + kMapSlack * desc_size;
    void *map = alloc_low(map_cap);
    setup_node *node = static_cast<setup_node *>(alloc_low(sizeof(setup_node) + (map_cap / desc_size) * sizeof(e820entry)));
    if (!map || !node)
        return fail("efi: no memory for the memory map", EFI_OUT_OF_RESOURCES);

    // A key gone stale between the map and the exit (an event of the
    // firmware's changed the map) fails the exit: take the map again.
    for (int tries = 0;; tries++) {
        map_size = map_cap;
        s = bs->get_memory_map(&map_size, map, &key, &desc_size, &desc_version);
        if (s != EFI_SUCCESS)
            return fail("efi: cannot read the memory map", s);
        s = bs->exit_boot_services(image, key);
        if (s == EFI_SUCCESS)
            break;
        if (s != EFI_INVALID_PARAMETER || tries == 8)
            return fail("efi: ExitBootServices failed", s);
    }

    // From here on the firmware's boot services are gone: no calls.
    place_kernel(ph, static_cast<u8 *>(map), map_size, desc_size);
    const e820_conversion c =
        efi_memmap_to_e820(map, map_size, desc_size, bp->e820_map, E820MAX, node->entries, map_cap / desc_size);
    bp->e820_entries = static_cast<u8>(c.nr_table);
    if (c.nr_ext) {
        node->next = 0;
        node->type = 1;
        node->len = c.nr_ext * sizeof(e820entry);
        bp->hdr.setup_data = reinterpret_cast<u32>(node);
    }
    boot_efi_info *ei = reinterpret_cast<boot_efi_info *>(bp->efi_info);
    memcpy(ei->signature, "EL32", 4);
    ei->systab = reinterpret_cast<u32>(systab);
    ei->memdesc_size = desc_size;
    ei->memdesc_version = desc_version;
    ei->memmap = reinterpret_cast<u32>(map);
    ei->memmap_size = map_size;
    ei->systab_hi = 0;
    ei->memmap_hi = 0;
    enter_kernel(ph->entry, bp);
}
