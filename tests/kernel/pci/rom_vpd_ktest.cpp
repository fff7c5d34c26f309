// Expansion ROM length and VPD searches over buffers that stand for what
// a device holds.  The ROM lies at the very end of a vmalloc area, so a
// walk that reads one byte past the mapping it was given faults at the
// guard page instead of reading something harmless.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

namespace {

constexpr size_t AREA = 3 * 4096;

struct rom_image {
    size_t at;        // offset of the image in the ROM
    u16 blocks;       // declared length in 512-byte units
    bool last;
    u16 pcir;         // data-structure pointer, relative to the image
    bool bad_sig;     // "PCIX" instead of "PCIR"
};

struct rom_case {
    const char *name;
    size_t size; // of the mapping
    rom_image images[3];
    int count;
    size_t want;
};

// The chain as the images declare it, cut where a header cannot be read
// whole inside the mapping.
const rom_case rom_cases[] = {
    // A 128 KiB BAR whose single image declares 64 blocks.
    {"one image of 32 KiB", 0x20000, {{0, 64, true, 0x1c, false}}, 1, 0x8000},
    {"last image stops the chain", 8192, {{0, 1, true, 0x1c, false}, {512, 1, true, 0x1c, false}}, 2, 512},
    {"two images", 8192, {{0, 1, false, 0x1c, false}, {512, 2, true, 0x1c, false}}, 2, 1536},
    {"chain past the mapping is cut", 8192, {{0, 1, false, 0x1c, false}, {512, 200, false, 0x1c, false}}, 2, 8192},
    {"image of no length ends the chain", 8192, {{0, 1, false, 0x1c, false}, {512, 0, false, 0x1c, false}}, 2, 512},
    {"first image of no length", 8192, {{0, 0, false, 0x1c, false}}, 1, 0},
    {"data structure past the end", 8192, {{0, 1, false, 0x1c, false}, {512, 1, false, 0xfff0, false}}, 2, 512},
    {"data structure across the end", 4096, {{0, 7, false, 0x1c, false}, {3584, 1, false, 500, false}}, 2, 3584},
    {"signature at the end, fields past it", 4096, {{0, 7, false, 0x1c, false}, {3584, 1, false, 504, false}}, 2, 3584},
    {"data structure ending at the end", 4096, {{0, 7, false, 0x1c, false}, {3584, 1, true, 488, false}}, 2, 4096},
    {"no PCIR", 8192, {{0, 1, false, 0x1c, false}, {512, 1, false, 0x1c, true}}, 2, 512},
    {"chain ends exactly at the end", 4096, {{0, 8, false, 0x1c, false}}, 1, 4096},
    {"header cut by the end", 4096 + 10, {{0, 8, false, 0x1c, false}, {4096, 1, true, 0x1c, false}}, 2, 4096},
};

void put_image(u8 *rom, size_t size, const rom_image &img)
{
    u8 *p = rom + img.at;
    p[0] = 0x55;
    p[1] = 0xaa;
    // What lies beyond the mapping is not written either.
    if (img.at + 26 > size)
        return;
    p[24] = (u8)img.pcir;
    p[25] = (u8)(img.pcir >> 8);
    // The signature as far as it fits: a reader that trusts it reads the
    // fields behind it, past the mapping.
    u8 *d = p + img.pcir;
    if (img.at + img.pcir + 4 <= size)
        memcpy(d, img.bad_sig ? "PCIX" : "PCIR", 4);
    if (img.at + img.pcir + 24 > size)
        return;
    d[16] = (u8)img.blocks;
    d[17] = (u8)(img.blocks >> 8);
    d[21] = img.last ? 0x80 : 0;
}

void pci_rom_size_walk(ktest *t)
{
    struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    for (const rom_case &c : rom_cases) {
        size_t area = c.size > AREA ? (c.size + 4095) & ~4095ul : AREA;
        u8 *buf = static_cast<u8 *>(vmalloc(area));
        KT_EXPECT(t, buf != nullptr);
        if (!buf)
            break;
        // Filler that is never a signature.
        memset(buf, 0xee, area);
        u8 *rom = buf + area - c.size;
        for (int i = 0; i < c.count; i++)
            put_image(rom, c.size, c.images[i]);
        size_t got = pci_get_rom_size(dev, rom, c.size);
        if (got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %zu, want %zu", c.name, got, c.want);
        vfree(buf);
    }
    // A first byte that is not the signature: nothing, and the log says so.
    u8 *buf = static_cast<u8 *>(vmalloc(4096));
    KT_EXPECT(t, buf != nullptr);
    if (buf) {
        memset(buf, 0, 4096);
        ktest_capture_begin();
        size_t got = pci_get_rom_size(dev, buf, 4096);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, got, 0u);
        KT_EXPECT(t, log && strstr(log, "Invalid ROM contents"));
        // Too small for a header: nothing is read.
        KT_EXPECT_EQ(t, pci_get_rom_size(dev, buf + 4096 - 25, 25), 0u);
        vfree(buf);
    }
    pci_dev_put(dev);
}

// An identifier string, read-only data with two fields, read-write data,
// the end tag.
const u8 vpd[] = {
    0x82, 0x03, 0x00, 'e', 'd', 'u',                                // 0: id string
    0x90, 0x0b, 0x00, 'P', 'N', 0x02, '1', '2', 'S', 'N', 0x03, 'a', 'b', 'c', // 6: RO data
    0x91, 0x03, 0x00, 'V', '1', 0x00,                               // 20: RW data
    0x78,                                                           // 26: end
    0x90, 0x00, 0x00,                                               // 27: behind the end
};

void pci_vpd_searches(ktest *t)
{
    const unsigned int len = sizeof(vpd);
    KT_EXPECT_EQ(t, pci_vpd_find_tag(vpd, 0, len, PCI_VPD_LRDT_ID_STRING), 0);
    KT_EXPECT_EQ(t, pci_vpd_find_tag(vpd, 0, len, PCI_VPD_LRDT_RO_DATA), 6);
    KT_EXPECT_EQ(t, pci_vpd_find_tag(vpd, 0, len, PCI_VPD_LRDT_RW_DATA), 20);
    KT_EXPECT_EQ(t, pci_vpd_find_tag(vpd, 0, len, PCI_VPD_SRDT_END), 26);
    // Nothing is found behind the end tag.
    KT_EXPECT_EQ(t, pci_vpd_find_tag(vpd, 7, len, PCI_VPD_LRDT_ID_STRING), -ENOENT);
    // A buffer that ends inside a large tag's header hides what follows.
    KT_EXPECT_EQ(t, pci_vpd_find_tag(vpd, 0, 8, PCI_VPD_LRDT_RO_DATA), -ENOENT);
    KT_EXPECT_EQ(t, pci_vpd_find_tag(vpd, 0, 8, PCI_VPD_LRDT_RW_DATA), -ENOENT);

    // Keywords inside the read-only data: from after its header, its length.
    const unsigned int ro = 6 + PCI_VPD_LRDT_TAG_SIZE, ro_len = 0x0b;
    KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(vpd, ro, ro_len, "PN"), 9);
    KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(vpd, ro, ro_len, "SN"), 14);
    KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(vpd, ro, ro_len, "V1"), -ENOENT);
    // A field whose header does not fit in the range is not looked at.
    KT_EXPECT_EQ(t, pci_vpd_find_info_keyword(vpd, ro, 7, "SN"), -ENOENT);
}

KTEST_SUITE(pci_rom, KTEST_CASE(pci_rom_size_walk), KTEST_CASE(pci_vpd_searches));

} // namespace
