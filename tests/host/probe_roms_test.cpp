// The option ROM scan over an image of the BIOS area 0xc0000-0xfffff:
// signatures, lengths, checksums, the slots' limits and unreadable bytes,
// and the lookup of a PCI device's ROM by its PCI data.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <tovix/x86/probe_roms.h>

namespace {

constexpr u32 kBase = ROM_VIDEO_START;

// The BIOS area as bytes, with ranges whose reads fault.
struct bios_image {
    std::vector<u8> mem = std::vector<u8>(ROM_AREA_END - kBase, 0);
    std::vector<std::pair<u32, u32>> holes; // [start, end)

    static bool read(void *ctx, u32 phys, void *dst, u32 len)
    {
        auto *img = static_cast<bios_image *>(ctx);
        if (phys < kBase || phys + len > ROM_AREA_END)
            return false;
        for (auto [s, e] : img->holes)
            if (phys < e && phys + len > s)
                return false;
        std::copy_n(&img->mem[phys - kBase], len, static_cast<u8 *>(dst));
        return true;
    }
    rom_reader reader() { return {read, this}; }

    u8 &at(u32 phys) { return mem.at(phys - kBase); }
    void put16(u32 phys, u16 v)
    {
        at(phys) = u8(v);
        at(phys + 1) = u8(v >> 8);
    }
    // Makes the len bytes at phys sum to 0 (or to 1 when bad) through
    // the byte at fix (by default the last one).
    void seal(u32 phys, u32 len, bool good = true, u32 fix = 0)
    {
        if (!fix)
            fix = phys + len - 1;
        at(fix) = 0;
        u8 sum = 0;
        for (u32 i = 0; i < len; i++)
            sum = u8(sum + at(phys + i));
        at(fix) = u8(-sum + (good ? 0 : 1));
    }
    // A ROM of `blocks` 512-byte units with patterned contents.
    void rom(u32 phys, u8 blocks, bool good = true)
    {
        put16(phys, 0xaa55);
        at(phys + 2) = blocks;
        u32 len = blocks ? blocks * 512u : 512u;
        for (u32 i = 3; i < len; i++)
            at(phys + i) = u8(i * 7 + phys / 2048);
        seal(phys, len, good);
    }
    // The extension ROM: its whole 64 KiB checks, whatever its length byte.
    void extension(bool good = true)
    {
        put16(ROM_EXTENSION_START, 0xaa55);
        at(ROM_EXTENSION_START + 2) = 1;
        for (u32 i = 3; i < ROM_EXTENSION_SIZE; i++)
            at(ROM_EXTENSION_START + i) = u8(i * 13);
        seal(ROM_EXTENSION_START, ROM_EXTENSION_SIZE, good);
    }
};

std::string describe(const rom_scan_result &r)
{
    std::ostringstream s;
    s << std::hex << "video " << (r.video_found ? "yes " : "no ") << r.video.start << '-' << r.video.end;
    s << (r.extension ? " ext" : "");
    for (int i = 0; i < r.nr_adapters; i++)
        s << " adapter " << r.adapter[i].start << '-' << r.adapter[i].end;
    return s.str();
}

struct scan_case {
    const char *name;
    void (*build)(bios_image &);
    const char *expect;
};

const scan_case kScanCases[] = {
    {"empty area", [](bios_image &) {}, "video no c0000-c7fff"},
    {"video ROM with its length", [](bios_image &m) { m.rom(0xc0000, 0x48); }, "video yes c0000-c8fff"},
    {"video ROM with a bad checksum keeps the default end", [](bios_image &m) { m.rom(0xc0000, 0x48, false); },
     "video yes c0000-c7fff"},
    {"video ROM of length 0 keeps the default end", [](bios_image &m) { m.rom(0xc0000, 0); },
     "video yes c0000-c7fff"},
    {"video ROM found at a later 2 KiB step", [](bios_image &m) { m.rom(0xc1800, 0x10); },
     "video yes c1800-c37ff"},
    {"a signature off the 2 KiB grid is no ROM", [](bios_image &m) { m.rom(0xc0400, 0x10); },
     "video no c0000-c7fff"},
    {"an unreadable signature is no ROM",
     [](bios_image &m) {
         m.rom(0xc0000, 0x10);
         m.holes.push_back({0xc0000, 0xc0001});
     },
     "video no c0000-c7fff"},
    {"an unreadable length byte moves the start but goes on scanning",
     [](bios_image &m) {
         m.rom(0xc0000, 0x10);
         m.holes.push_back({0xc0002, 0xc0003});
         m.rom(0xc2000, 0x10);
     },
     "video yes c2000-c3fff"},
    {"an unreadable length byte and nothing after it claims no video ROM",
     [](bios_image &m) {
         m.rom(0xc1000, 0x10);
         m.holes.push_back({0xc1002, 0xc1003});
     },
     "video no c1000-c7fff"},
    {"a ROM past the video slot's end is an adapter ROM",
     [](bios_image &m) {
         m.rom(0xc0000, 0x40);
         m.rom(0xc8000, 0x10);
     },
     "video yes c0000-c7fff adapter c8000-c9fff"},
    {"adapters start after a long video ROM, rounded up to 2 KiB",
     [](bios_image &m) {
         m.rom(0xc0000, 0x45); // ends 0xc89ff
         m.rom(0xc9000, 0x04);
     },
     "video yes c0000-c89ff adapter c9000-c97ff"},
    {"the next adapter may start in the 2 KiB block after an end",
     [](bios_image &m) {
         m.rom(0xc8000, 0x03); // ends 0xc85ff
         m.rom(0xc8800, 0x04);
         m.rom(0xc9000, 0x01);
     },
     "video no c0000-c7fff adapter c8000-c85ff adapter c8800-c8fff adapter c9000-c91ff"},
    {"an adapter that overlaps the previous one is not scanned",
     [](bios_image &m) {
         m.rom(0xca000, 0x01);
         m.rom(0xc8000, 0x05); // ends 0xc89ff, over the block at 0xc8800
         m.put16(0xc8800, 0xaa55);
         m.at(0xc8802) = 0x01;
         m.seal(0xc8000, 0xa00);
     },
     "video no c0000-c7fff adapter c8000-c89ff adapter ca000-ca1ff"},
    {"adapters with a bad checksum, no length or an unreadable byte are skipped",
     [](bios_image &m) {
         m.rom(0xc8000, 0x04, false);
         m.rom(0xc8800, 0);
         m.rom(0xc9000, 0x04);
         m.holes.push_back({0xc9400, 0xc9401});
         m.rom(0xd0000, 0x04);
     },
     "video no c0000-c7fff adapter d0000-d07ff"},
    {"at most six adapters",
     [](bios_image &m) {
         for (u32 a = 0xc8000; a < 0xcc000; a += 0x800)
             m.rom(a, 0x04);
     },
     "video no c0000-c7fff adapter c8000-c87ff adapter c8800-c8fff adapter c9000-c97ff adapter c9800-c9fff "
     "adapter ca000-ca7ff adapter ca800-cafff"},
    {"extension ROM: the whole 64 KiB checks, the length byte is ignored", [](bios_image &m) { m.extension(); },
     "video no c0000-c7fff ext"},
    {"extension ROM with a bad 64 KiB checksum", [](bios_image &m) { m.extension(false); },
     "video no c0000-c7fff"},
    {"an adapter that would pass the extension ROM is refused",
     [](bios_image &m) {
         m.rom(0xc8000, 0xff); // ends 0xe7dff
         m.extension();
         m.seal(0xc8000, 0xff * 512, true, 0xc8010); // both check
     },
     "video no c0000-c7fff ext"},
    {"without an extension ROM the same adapter fits below the system ROM",
     [](bios_image &m) { m.rom(0xc8000, 0xff); }, "video no c0000-c7fff adapter c8000-e7dff"},
    {"an adapter may end exactly at the system ROM", [](bios_image &m) { m.rom(0xef000, 0x08); },
     "video no c0000-c7fff adapter ef000-effff"},
    {"an adapter one block past the system ROM is refused", [](bios_image &m) { m.rom(0xef000, 0x09); },
     "video no c0000-c7fff"},
    {"an adapter ending exactly at the extension ROM",
     [](bios_image &m) {
         m.extension();
         m.rom(0xdf000, 0x08);
     },
     "video no c0000-c7fff ext adapter df000-dffff"},
};

TEST(RomScan, Cases)
{
    for (const scan_case &c : kScanCases) {
        bios_image img;
        c.build(img);
        rom_reader r = img.reader();
        rom_scan_result res;
        std::fill_n(reinterpret_cast<u8 *>(&res), sizeof(res), 0x5a); // the scan sets every field
        rom_scan(&r, &res);
        EXPECT_EQ(describe(res), c.expect) << c.name;
    }
}

TEST(RomScan, ChecksumOverUnreadableBytesFails)
{
    bios_image img;
    img.rom(0xc8000, 0x04);
    rom_reader r = img.reader();
    EXPECT_TRUE(rom_checksum_ok(&r, 0xc8000, 0x800));
    img.holes.push_back({0xc87ff, 0xc8800});
    EXPECT_FALSE(rom_checksum_ok(&r, 0xc8000, 0x800));
}

// ---- find_oprom

struct pci_ids {
    std::vector<std::pair<u16, u16>> ids; // the device's own pair, then its driver's
};

bool match_ids(const void *dev, u16 vendor, u16 device)
{
    for (auto [v, d] : static_cast<const pci_ids *>(dev)->ids)
        if (v == vendor && d == device)
            return true;
    return false;
}

// An adapter ROM at phys whose PCI data (at +0x40) names vendor:device,
// with an optional device list (at +0x60) and the data's revision.
void pci_rom(bios_image &m, u32 phys, u16 vendor, u16 device, u8 rev, std::vector<u16> list)
{
    m.rom(phys, 0x04);
    m.put16(phys + 0x18, 0x40);
    u32 pds = phys + 0x40;
    std::copy_n("PCIR", 4, &m.at(pds));
    m.put16(pds + 4, vendor);
    m.put16(pds + 6, device);
    m.put16(pds + 8, list.empty() ? 0 : 0x20);
    m.at(pds + 0xc) = rev;
    for (size_t i = 0; i < list.size(); i++)
        m.put16(pds + 0x20 + 2 * u32(i), list[i]);
    if (!list.empty())
        m.put16(pds + 0x20 + 2 * u32(list.size()), 0);
    m.seal(phys, 0x800);
}

struct oprom_case {
    const char *name;
    void (*build)(bios_image &);
    pci_ids dev;
    int expect;
};

const oprom_case kOpromCases[] = {
    {"own IDs", [](bios_image &m) { pci_rom(m, 0xc8000, 0x1234, 0x1111, 0, {}); }, {{{0x1234, 0x1111}}}, 0},
    {"no ROM names the device", [](bios_image &m) { pci_rom(m, 0xc8000, 0x1234, 0x1111, 0, {}); },
     {{{0x1234, 0x2222}}}, -1},
    {"a driver's table entry", [](bios_image &m) { pci_rom(m, 0xc8000, 0x1234, 0x1111, 0, {}); },
     {{{0x1234, 0x2222}, {0x1234, 0x1111}}}, 0},
    {"the second adapter",
     [](bios_image &m) {
         pci_rom(m, 0xc8000, 0x1234, 0x1111, 0, {});
         pci_rom(m, 0xc8800, 0x8086, 0x100e, 0, {});
     },
     {{{0x8086, 0x100e}}}, 1},
    {"revision 3 device list", [](bios_image &m) { pci_rom(m, 0xc8000, 0x1234, 0x1111, 3, {0x2222, 0x3333}); },
     {{{0x1234, 0x3333}}}, 0},
    {"a device list with another vendor does not match",
     [](bios_image &m) { pci_rom(m, 0xc8000, 0x1234, 0x1111, 3, {0x2222, 0x3333}); }, {{{0x4321, 0x3333}}}, -1},
    {"revision 2 ignores the device list",
     [](bios_image &m) { pci_rom(m, 0xc8000, 0x1234, 0x1111, 2, {0x2222, 0x3333}); }, {{{0x1234, 0x3333}}}, -1},
    {"the list ends at its zero",
     [](bios_image &m) {
         pci_rom(m, 0xc8000, 0x1234, 0x1111, 3, {0x2222});
         m.put16(0xc8000 + 0x40 + 0x24, 0x3333); // after the terminator
         m.seal(0xc8000, 0x800);
     },
     {{{0x1234, 0x3333}}}, -1},
    {"an unreadable PCI data structure skips the slot",
     [](bios_image &m) {
         pci_rom(m, 0xc8000, 0x1234, 0x1111, 0, {});
         pci_rom(m, 0xc8800, 0x1234, 0x1111, 0, {});
         m.put16(0xc8018, 0x7000); // the first ROM's data lies in a hole
         m.seal(0xc8000, 0x800);
         m.holes.push_back({0xcf000, 0xcf010});
     },
     {{{0x1234, 0x1111}}}, 1},
};

TEST(RomScan, FindOprom)
{
    for (const oprom_case &c : kOpromCases) {
        bios_image img;
        c.build(img);
        rom_reader r = img.reader();
        rom_scan_result res;
        rom_scan(&r, &res);
        ASSERT_GT(res.nr_adapters, 0) << c.name;
        EXPECT_EQ(rom_find_oprom(&r, &res, match_ids, &c.dev), c.expect) << c.name;
    }
}

} // namespace
