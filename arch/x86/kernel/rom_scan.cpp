// The legacy option ROM scan over the BIOS area below 1 MiB. Every read
// goes through the caller's reader, which may refuse (an unmapped page in
// the kernel, a hole in a test's image): a refused read is no ROM there.
#include <tovix/x86/probe_roms.h>

namespace {

constexpr u32 kStep = 2048;      // ROMs start on 2 KiB boundaries
constexpr u32 kLengthUnit = 512; // the length byte counts 512-byte blocks
constexpr u16 kSignature = 0xaa55;

bool read_u8(const rom_reader *r, u32 phys, u8 *v) { return r->read(r->ctx, phys, v, 1); }

bool read_u16(const rom_reader *r, u32 phys, u16 *v)
{
    u8 b[2];
    if (!r->read(r->ctx, phys, b, 2))
        return false;
    *v = u16(b[0] | (b[1] << 8));
    return true;
}

bool has_signature(const rom_reader *r, u32 phys)
{
    u16 sig;
    return read_u16(r, phys, &sig) && sig == kSignature;
}

// The ROM's length from its length byte; false when it cannot be read.
bool rom_length(const rom_reader *r, u32 phys, u32 *len)
{
    u8 units;
    if (!read_u8(r, phys + 2, &units))
        return false;
    *len = u32(units) * kLengthUnit;
    return true;
}

u32 round_up_step(u32 x) { return (x + kStep - 1) & ~(kStep - 1); }

} // namespace

bool rom_checksum_ok(const rom_reader *r, u32 phys, u32 len)
{
    u8 buf[256];
    u8 sum = 0;
    while (len) {
        u32 n = len < sizeof(buf) ? len : u32(sizeof(buf));
        if (!r->read(r->ctx, phys, buf, n))
            return false;
        for (u32 i = 0; i < n; i++)
            sum = u8(sum + buf[i]);
        phys += n;
        len -= n;
    }
    return sum == 0;
}

void rom_scan(const rom_reader *r, rom_scan_result *out)
{
    *out = {};
    out->video = {ROM_VIDEO_START, ROM_ADAPTER_START - 1};

    // The video ROM: the first signature claims it, with its own length
    // only when that length checks; otherwise the default end stands.
    for (u32 start = ROM_VIDEO_START; start < ROM_ADAPTER_START; start += kStep) {
        if (!has_signature(r, start))
            continue;
        out->video.start = start;
        u32 len;
        if (!rom_length(r, start, &len))
            continue;
        if (len && rom_checksum_ok(r, start, len))
            out->video.end = start + len - 1;
        out->video_found = true;
        break;
    }

    u32 start = round_up_step(out->video.end + 1);
    if (start < ROM_ADAPTER_START)
        start = ROM_ADAPTER_START;

    // The extension ROM's length byte means nothing: its whole 64 KiB must
    // check, and adapter ROMs must then end below it.
    u32 upper = ROM_SYSTEM_START;
    if (has_signature(r, ROM_EXTENSION_START) && rom_checksum_ok(r, ROM_EXTENSION_START, ROM_EXTENSION_SIZE)) {
        out->extension = true;
        upper = ROM_EXTENSION_START;
    }

    for (; start < upper && out->nr_adapters < ROM_ADAPTER_SLOTS; start += kStep) {
        if (!has_signature(r, start))
            continue;
        u32 len;
        if (!rom_length(r, start, &len) || !len || len > upper - start)
            continue;
        if (!rom_checksum_ok(r, start, len))
            continue;
        rom_range &slot = out->adapter[out->nr_adapters++];
        slot = {start, start + len - 1};
        // The next ROM may start in the 2 KiB block after this one's end.
        start = slot.end & ~(kStep - 1);
    }
}

namespace {

// Whether the slot's PCI data structure names a device match accepts. The
// device list is read only inside the ROM.
bool oprom_names(const rom_reader *r, const rom_range &slot, oprom_match_fn match, const void *dev)
{
    u16 off, vendor, device, list;
    u8 rev;
    if (!read_u16(r, slot.start + 0x18, &off))
        return false;
    u32 pds = slot.start + off;
    if (!read_u16(r, pds + 4, &vendor) || !read_u16(r, pds + 6, &device) || !read_u16(r, pds + 8, &list) ||
        !read_u8(r, pds + 0xc, &rev))
        return false;
    if (match(dev, vendor, device))
        return true;
    if (rev < 3 || !list)
        return false;
    for (u32 at = pds + list; at + 1 <= slot.end; at += 2) {
        u16 id;
        if (!read_u16(r, at, &id) || !id)
            return false;
        if (match(dev, vendor, id))
            return true;
    }
    return false;
}

} // namespace

int rom_find_oprom(const rom_reader *r, const rom_scan_result *scan, oprom_match_fn match, const void *dev)
{
    for (int i = 0; i < scan->nr_adapters; i++)
        if (oprom_names(r, scan->adapter[i], match, dev))
            return i;
    return -1;
}
