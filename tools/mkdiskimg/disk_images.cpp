// The image builders.  Every number written here is the format's own
// (magics, offsets, checksums); the partition layouts are arbitrary but
// fixed, and the host tests state what each must yield.
#include "disk_images.h"

#include <zlib.h>

#include <cstring>
#include <map>

namespace mkdiskimg {

namespace {

constexpr uint64_t SECTOR = 512;

struct image {
    std::vector<uint8_t> &b;
    uint8_t *at(uint64_t sector, unsigned off = 0) { return b.data() + sector * SECTOR + off; }
};

void le16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void le32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i)); }
void le64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i)); }
void be16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
void be32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i)); }
void be64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i)); }
uint32_t rd_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t rd_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

disk_image blank(uint64_t sectors, unsigned lbs = 512)
{
    disk_image d;
    d.bytes.assign(sectors * SECTOR, 0);
    d.logical_block_size = lbs;
    return d;
}

// ---- MBR

void mbr_entry(uint8_t *sector, int idx, uint8_t boot, uint8_t type, uint32_t start, uint32_t size)
{
    uint8_t *p = sector + 446 + idx * 16;
    p[0] = boot;
    p[4] = type;
    le32(p + 8, start);
    le32(p + 12, size);
}

void mbr_sign(uint8_t *sector) { sector[510] = 0x55; sector[511] = 0xAA; }

constexpr uint32_t DISK_SIGNATURE = 0x1234ABCD;

void mbr_primary(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    le32(im.at(0, 440), DISK_SIGNATURE);
    mbr_entry(im.at(0), 0, 0x80, 0x83, 64, 400);
    mbr_entry(im.at(0), 1, 0x00, 0xFD, 464, 300);
    mbr_entry(im.at(0), 2, 0x00, 0x54, 764, 200);
    mbr_entry(im.at(0), 3, 0x00, 0x0C, 964, 1000);
    mbr_sign(im.at(0));
}

// p1, p2 data; p3 extended with two logical partitions; the second link
// is an entry 3 that lies outside the extended partition (ignored).
void mbr_extended(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    le32(im.at(0, 440), DISK_SIGNATURE);
    mbr_entry(im.at(0), 0, 0, 0x83, 64, 100);
    mbr_entry(im.at(0), 1, 0, 0x82, 164, 100);
    mbr_entry(im.at(0), 2, 0, 0x05, 1000, 1000);
    mbr_sign(im.at(0));
    // First record at 1000: logical at 1000+10, link to 1500.
    mbr_entry(im.at(1000), 0, 0, 0x83, 10, 200);
    mbr_entry(im.at(1000), 1, 0, 0x05, 500, 400);
    mbr_sign(im.at(1000));
    // Second record at 1500: a RAID logical, and an entry 3 beyond the
    // extended partition.
    mbr_entry(im.at(1500), 0, 0, 0xFD, 20, 300);
    mbr_entry(im.at(1500), 2, 0, 0x83, 400, 400);
    mbr_sign(im.at(1500));
}

// A 64 MiB disk with room for a file system to be used: p1 of 56 MiB,
// p2 of 7 MiB for raw I/O, both 1 MiB aligned.
void mbr_64m(disk_image &d)
{
    d = blank(131072);
    image im{d.bytes};
    le32(im.at(0, 440), DISK_SIGNATURE);
    mbr_entry(im.at(0), 0, 0, 0x83, 2048, 114688);
    mbr_entry(im.at(0), 1, 0, 0x83, 116736, 14336);
    mbr_sign(im.at(0));
}

// A 256 MiB disk for memory-pressure sessions: p1 of 64 MiB for a file
// system, p2 of 191 MiB for swap.
void mbr_256m(disk_image &d)
{
    d = blank(524288);
    image im{d.bytes};
    le32(im.at(0, 440), DISK_SIGNATURE);
    mbr_entry(im.at(0), 0, 0, 0x83, 2048, 131072);
    mbr_entry(im.at(0), 1, 0, 0x82, 133120, 391168);
    mbr_sign(im.at(0));
}

// A 128 MiB disk for the swap round trips beside a 64 MiB kernel: p1 of
// 64 MiB for a file system holding a swap file, p2 of 63 MiB for swap.
void mbr_128m(disk_image &d)
{
    d = blank(262144);
    image im{d.bytes};
    le32(im.at(0, 440), DISK_SIGNATURE);
    mbr_entry(im.at(0), 0, 0, 0x83, 2048, 131072);
    mbr_entry(im.at(0), 1, 0, 0x82, 133120, 129024);
    mbr_sign(im.at(0));
}

// An extended record whose only entry links back to itself.
void mbr_selfloop(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    mbr_entry(im.at(0), 0, 0, 0x83, 64, 100);
    mbr_entry(im.at(0), 1, 0, 0x0F, 1000, 1000);
    mbr_sign(im.at(0));
    mbr_entry(im.at(1000), 1, 0, 0x05, 0, 1000);
    mbr_sign(im.at(1000));
}

// A self-linked record that also holds a data partition: every pass
// records one, so only the partition limit ends the chain.
void mbr_selfloop_data(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    mbr_entry(im.at(0), 0, 0, 0x85, 1000, 1000);
    mbr_sign(im.at(0));
    mbr_entry(im.at(1000), 0, 0, 0x83, 1, 10);
    mbr_entry(im.at(1000), 1, 0, 0x05, 0, 1000);
    mbr_sign(im.at(1000));
}

// Entries past the end of a 1024-sector disk, and an extended partition
// whose record lies beyond it.
void mbr_beyond(disk_image &d)
{
    d = blank(1024);
    image im{d.bytes};
    mbr_entry(im.at(0), 0, 0, 0x83, 64, 900);  // ends at 964: inside
    mbr_entry(im.at(0), 1, 0, 0x83, 1000, 100); // runs past the end
    mbr_entry(im.at(0), 2, 0, 0x83, 1024, 10);  // starts at the capacity
    mbr_entry(im.at(0), 3, 0, 0x05, 5000, 100); // its record is beyond the end
    mbr_sign(im.at(0));
}

// A protective MBR in front of nothing valid.
void mbr_protective(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    mbr_entry(im.at(0), 0, 0, 0xEE, 1, 2047);
    mbr_sign(im.at(0));
}

// A FAT file system written to the whole disk: the first "entry" is boot
// code, its first byte is not a boot indicator.
void fat_whole_disk(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *s = im.at(0);
    s[0] = 0xEB; s[1] = 0x3C; s[2] = 0x90;
    std::memcpy(s + 3, "MSWIN4.1", 8);
    le16(s + 11, 512);
    s[13] = 4;
    le16(s + 14, 1);  // reserved sectors
    s[16] = 2;        // FATs
    s[21] = 0xF8;     // media
    s[446] = 0x01;
    mbr_sign(s);
}

// AIX physical volume: the magic and the LVM record in sector 7.
void aix(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *s = im.at(0);
    s[0] = 0xC9; s[1] = 0xC2; s[2] = 0xD4; s[3] = 0xC1;
    mbr_sign(s);
    std::memcpy(im.at(7), "_LVM", 4);
}

// ---- nested labels inside MBR partitions

void bsd_label(uint8_t *l, uint16_t nparts)
{
    le32(l, 0x82564557);
    le32(l + 132, 0x82564557);
    le16(l + 138, nparts);
}

void bsd_part(uint8_t *l, int i, uint32_t size, uint32_t offset, uint8_t fstype)
{
    uint8_t *p = l + 148 + i * 16;
    le32(p, size);
    le32(p + 4, offset);
    p[12] = fstype;
}

void mbr_nested(disk_image &d)
{
    d = blank(4096);
    image im{d.bytes};
    mbr_entry(im.at(0), 0, 0, 0xA5, 100, 500);  // FreeBSD
    mbr_entry(im.at(0), 1, 0, 0x81, 600, 400);  // Minix
    mbr_entry(im.at(0), 2, 0, 0x63, 1000, 1000); // UnixWare
    mbr_entry(im.at(0), 3, 0, 0xBF, 2000, 1000); // Solaris
    mbr_sign(im.at(0));

    // BSD: the whole-parent entry (skipped), one inside, one starting
    // before the parent.
    uint8_t *l = im.at(101);
    bsd_label(l, 3);
    bsd_part(l, 0, 500, 100, 7);
    bsd_part(l, 1, 200, 150, 7);
    bsd_part(l, 2, 50, 50, 7);

    // Minix: two subpartitions.
    uint8_t *m = im.at(600);
    mbr_entry(m, 0, 0, 0x81, 610, 100);
    mbr_entry(m, 1, 0, 0x81, 710, 200);
    mbr_entry(m, 2, 0, 0x83, 910, 50);
    mbr_sign(m);

    // UnixWare: slices 0 (whole disk, never used), 1 and 3.
    uint8_t *u = im.at(1000 + 29);
    le32(u + 4, 0xCA5E600D);
    le32(u + 156, 0x600DDEEE);
    auto slice = [&](int i, uint16_t label, uint32_t start, uint32_t n) {
        uint8_t *s = u + 156 + 60 + i * 12;
        le16(s, label);
        le32(s + 4, start);
        le32(s + 8, n);
    };
    slice(0, 5, 1000, 1000);
    slice(1, 2, 1100, 300);
    slice(3, 4, 1400, 200);

    // Solaris: slices 0 and 2 (relative starts).
    uint8_t *v = im.at(2001);
    le32(v + 12, 0x600DDEEE);
    le32(v + 16, 1);
    le16(v + 30, 8);
    auto sslice = [&](int i, uint32_t start, uint32_t n) {
        uint8_t *s = v + 72 + i * 12;
        le32(s + 4, start);
        le32(s + 8, n);
    };
    sslice(0, 10, 100);
    sslice(2, 200, 300);
}

// ---- GPT

void guid_bytes(const char *text, uint8_t *out)
{
    uint8_t raw[16];
    int n = 0;
    for (const char *c = text; *c && n < 16; c++) {
        if (*c == '-')
            continue;
        auto hex = [](char x) { return x <= '9' ? x - '0' : (x | 0x20) - 'a' + 10; };
        raw[n++] = (uint8_t)(hex(c[0]) << 4 | hex(c[1]));
        c++;
    }
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++)
        out[order[i]] = raw[i];
}

const char *const TYPE_DATA = "0fc63daf-8483-4772-8e79-3d69d8477de4";
const char *const TYPE_RAID = "a19d880f-05fc-4d3b-a006-743f0f84911e";

struct gpt_part {
    const char *type;
    const char *uuid;
    uint64_t first, last;
    const char *name;
};

// Header at `my`, entries at `entries`; the CRCs are computed last.
void gpt_header(uint8_t *h, uint64_t my, uint64_t alt, uint64_t first_usable, uint64_t last_usable,
                uint64_t entries, uint32_t nentries, uint32_t array_crc)
{
    std::memcpy(h, "EFI PART", 8);
    le32(h + 8, 0x00010000);
    le32(h + 12, 92);
    le64(h + 24, my);
    le64(h + 32, alt);
    le64(h + 40, first_usable);
    le64(h + 48, last_usable);
    guid_bytes("5a1e0c4d-9b2f-4e3a-8c1d-0123456789ab", h + 56);
    le64(h + 72, entries);
    le32(h + 80, nentries);
    le32(h + 84, 128);
    le32(h + 88, array_crc);
    le32(h + 16, 0);
    le32(h + 16, crc32_std(h, 92));
}

const gpt_part kGptParts[] = {
    {TYPE_DATA, "11111111-2222-3333-4444-555555555555", 34, 1057, "root"},
    {TYPE_RAID, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 1058, 1500, "raid\x07"},
    {nullptr, nullptr, 0, 0, nullptr},
    {TYPE_DATA, "01234567-89ab-cdef-0123-456789abcdef", 1501, 1900, "home"},
    {TYPE_DATA, "99999999-9999-9999-9999-999999999999", 5000, 5100, "beyond"},
    {TYPE_DATA, "77777777-7777-7777-7777-777777777777", 1901, ~0ull, "tail"}, // ends at the last LBA
};

// A GPT of `blocks` logical blocks of `lbs` bytes with 128 entries.
void gpt_disk(disk_image &d, unsigned lbs, uint64_t blocks)
{
    d = blank(blocks * lbs / SECTOR, lbs);
    uint8_t *b = d.bytes.data();
    uint64_t last = blocks - 1;
    uint64_t array_blocks = 128 * 128 / lbs;
    mbr_entry(b, 0, 0, 0xEE, 1, (uint32_t)(blocks - 1));
    mbr_sign(b);

    std::vector<uint8_t> arr(128 * 128, 0);
    int i = 0;
    for (const gpt_part &p : kGptParts) {
        uint8_t *e = arr.data() + 128 * i++;
        if (!p.type)
            continue;
        guid_bytes(p.type, e);
        guid_bytes(p.uuid, e + 16);
        le64(e + 32, p.first * 512 / lbs);
        le64(e + 40, p.last == ~0ull ? last : p.last * 512 / lbs);
        for (int k = 0; p.name[k]; k++)
            le16(e + 56 + 2 * k, (uint8_t)p.name[k]);
    }
    uint32_t crc = crc32_std(arr.data(), arr.size());
    std::memcpy(b + 2 * lbs, arr.data(), arr.size());
    std::memcpy(b + (last - array_blocks) * lbs, arr.data(), arr.size());
    uint64_t first_usable = 2 + array_blocks, last_usable = last - array_blocks - 1;
    gpt_header(b + lbs, 1, last, first_usable, last_usable, 2, 128, crc);
    gpt_header(b + last * lbs, last, 1, first_usable, last_usable, last - array_blocks, 128, crc);
}

void gpt_valid(disk_image &d) { gpt_disk(d, 512, 2048); }

void gpt_bad_primary(disk_image &d)
{
    gpt_disk(d, 512, 2048);
    d.bytes[512 + 16] ^= 0x01; // header CRC
}

void gpt_bad_entries(disk_image &d)
{
    gpt_disk(d, 512, 2048);
    d.bytes[2 * 512 + 56] ^= 0x20; // a name byte of the primary array
}

void gpt_4k(disk_image &d) { gpt_disk(d, 4096, 256); }

// An entry count whose 32-bit product with the entry size wraps to 128
// bytes; the CRCs are made for what a wrapped read would see.
void gpt_wrapped_count(disk_image &d)
{
    gpt_disk(d, 512, 2048);
    uint8_t *b = d.bytes.data();
    uint32_t crc = crc32_std(b + 2 * 512, 128);
    gpt_header(b + 512, 1, 2047, 34, 2014, 2, 0x02000001u, crc);
    gpt_header(b + 2047 * 512, 2047, 1, 34, 2014, 2015, 0x02000001u, crc32_std(b + 2015 * 512, 128));
}

// An entry array that would run past the last LBA.
void gpt_array_past_end(disk_image &d)
{
    gpt_disk(d, 512, 2048);
    uint8_t *b = d.bytes.data();
    uint32_t crc = crc32_std(b + 2 * 512, 128 * 128);
    gpt_header(b + 512, 1, 2047, 34, 2014, 2040, 128, crc);
    gpt_header(b + 2047 * 512, 2047, 1, 34, 2014, 2040, 128, crc);
}

// ---- LDM

constexpr uint64_t LDM_SECTORS = 8192;
constexpr uint64_t LDM_BASE = LDM_SECTORS - 2048;
constexpr uint64_t LDM_DISK_START = 63;
const char *const LDM_THIS_DISK = "12345678-9abc-def0-1234-56789abcdef0";
const char *const LDM_OTHER_DISK = "fedcba98-7654-3210-fedc-ba9876543210";
constexpr uint32_t VBLK_SIZE = 128;

struct vblk_body {
    std::vector<uint8_t> b;
    vblk_body &item(const std::vector<uint8_t> &v)
    {
        b.push_back((uint8_t)v.size());
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    vblk_body &str(const std::string &s) { return item(std::vector<uint8_t>(s.begin(), s.end())); }
    vblk_body &num(uint64_t v)
    {
        std::vector<uint8_t> n;
        do {
            n.insert(n.begin(), (uint8_t)v);
            v >>= 8;
        } while (v);
        return item(n);
    }
    vblk_body &gap(const std::vector<uint8_t> &v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
    vblk_body &zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
};

// A whole record: the 0x18-byte header (without the slot fields) and body.
std::vector<uint8_t> vblk_record(uint8_t type, uint8_t flags, const vblk_body &body)
{
    std::vector<uint8_t> r(0x18, 0);
    r[0x12] = flags;
    r[0x13] = type;
    be32(&r[0x14], (uint32_t)body.b.size());
    r.insert(r.end(), body.b.begin(), body.b.end());
    return r;
}

std::vector<uint8_t> be64v(uint64_t v) { std::vector<uint8_t> o(8); be64(o.data(), v); return o; }

std::vector<uint8_t> ldm_partition_record(uint64_t id, const char *name, uint64_t start, uint64_t size,
                                          uint64_t parent, uint64_t disk)
{
    vblk_body b;
    b.num(id).str(name).zeros(12).gap(be64v(start)).gap(be64v(0)).num(size).num(parent).num(disk);
    return vblk_record(0x33, 0, b);
}

struct ldm_options {
    bool drop_priv3 = false;
    bool break_priv2 = false;
    bool split_missing = false;
    uint32_t vblk_size = VBLK_SIZE;
};

void ldm_privhead(uint8_t *p)
{
    std::memcpy(p, "PRIVHEAD", 8);
    be16(p + 0x0C, 2);
    be16(p + 0x0E, 12);
    std::memcpy(p + 0x30, LDM_THIS_DISK, 36);
    be64(p + 0x11B, LDM_DISK_START);
    be64(p + 0x123, LDM_BASE - LDM_DISK_START);
    be64(p + 0x12B, LDM_BASE);
    be64(p + 0x133, 2048);
}

void ldm_tocblock(uint8_t *p)
{
    std::memcpy(p, "TOCBLOCK", 8);
    std::memcpy(p + 0x24, "config", 6);
    be64(p + 0x2E, 18);
    be64(p + 0x36, 1000);
    std::memcpy(p + 0x46, "log", 3);
    be64(p + 0x50, 1800);
    be64(p + 0x58, 100);
}

void ldm_disk(disk_image &d, const ldm_options &o)
{
    const uint32_t vs = o.vblk_size;
    d = blank(LDM_SECTORS);
    image im{d.bytes};
    mbr_entry(im.at(0), 0, 0, 0x42, LDM_DISK_START, (uint32_t)(LDM_BASE - LDM_DISK_START));
    mbr_sign(im.at(0));
    ldm_privhead(im.at(6));
    ldm_privhead(im.at(LDM_BASE + 1856));
    if (!o.drop_priv3)
        ldm_privhead(im.at(LDM_BASE + 2047));
    if (o.break_priv2)
        be16(im.at(LDM_BASE + 1856, 0x0E), 13);
    for (uint64_t off : {1, 2, 2045, 2046})
        ldm_tocblock(im.at(LDM_BASE + off));

    // The records, in slot order.  Partitions come out of start order
    // on purpose; one belongs to the other disk.
    std::vector<std::vector<uint8_t>> recs;
    {
        vblk_body b;
        b.num(1).str("TestDg0").str("dg-guid-text");
        recs.push_back(vblk_record(0x35, 0, b.zeros(12)));
    }
    {
        vblk_body b;
        b.num(2).str("Disk1").str(LDM_THIS_DISK).str("");
        recs.push_back(vblk_record(0x34, 0, b.zeros(12)));
    }
    {
        vblk_body b;
        b.num(3).str("Disk2").str(LDM_OTHER_DISK).str("");
        recs.push_back(vblk_record(0x34, 0, b.zeros(12)));
    }
    recs.push_back(ldm_partition_record(6, "Disk1-03", 2000, 500, 5, 2));
    recs.push_back(ldm_partition_record(7, "Disk1-01", 0, 1000, 5, 2));
    recs.push_back(ldm_partition_record(9, "Disk2-01", 100, 100, 5, 3));
    recs.push_back(ldm_partition_record(8, "Disk1-02", 1000, 1000, 5, 2));
    {
        vblk_body b;
        b.num(5).str("Volume1-01").str("ACTIVE").zeros(5).num(1).zeros(16).num(4);
        recs.push_back(vblk_record(0x32, 0, b.zeros(1)));
    }
    // The volume record carries a long name, so it spans two slots.
    std::vector<uint8_t> volume;
    {
        vblk_body b;
        b.num(4).str("Volume1-with-a-name-long-enough-to-need-two-slots").str("gen").str("");
        b.zeros(21).num(1).zeros(16).num(3500).zeros(4).gap({0x07}).zeros(16);
        volume = vblk_record(0x51, 0, b);
    }

    // Slots: whole records, then the fragments of the volume record (and
    // of a record split into three when asked, its second part missing).
    std::vector<std::vector<uint8_t>> slots;
    uint32_t group = 1;
    for (auto &r : recs) {
        std::vector<uint8_t> s(vs, 0);
        std::memcpy(s.data(), r.data(), std::min<size_t>(r.size(), vs));
        be32(&s[0x08], group++);
        be16(&s[0x0C], 0);
        be16(&s[0x0E], 1);
        slots.push_back(s);
    }
    auto fragments = [&](const std::vector<uint8_t> &r, int n, int skip) {
        uint32_t g = group++;
        size_t body = vs - 16;
        for (int k = 0; k < n; k++) {
            if (k == skip)
                continue;
            std::vector<uint8_t> s(vs, 0);
            size_t from = 16 + k * body;
            if (from < r.size())
                std::memcpy(&s[16], &r[from], std::min(body, r.size() - from));
            be32(&s[0x08], g);
            be16(&s[0x0C], (uint16_t)k);
            be16(&s[0x0E], (uint16_t)n);
            slots.push_back(s);
        }
    };
    fragments(volume, 2, -1);
    if (o.split_missing) {
        vblk_body b;
        b.num(10).str(std::string(200, 'x')).str("gen").str("");
        b.zeros(21).num(1).zeros(16).num(1).zeros(4).gap({0x07}).zeros(16);
        fragments(vblk_record(0x51, 0, b), 3, 1);
    }
    for (auto &s : slots)
        std::memcpy(s.data(), "VBLK", 4);

    // VMDB, then four slots a sector from the sector after it; spare
    // slots are empty records.
    uint32_t per = 512 / vs;
    uint32_t nsect = (uint32_t)((slots.size() + per - 1) / per);
    uint32_t seq = (nsect + 1) * per;
    uint8_t *v = im.at(LDM_BASE + 17);
    std::memcpy(v, "VMDB", 4);
    be32(v + 0x04, seq);
    be32(v + 0x08, vs);
    be32(v + 0x0C, 512);
    be16(v + 0x10, 1);
    be16(v + 0x12, 4);
    be16(v + 0x14, 10);
    for (uint32_t i = 0; i < nsect * per; i++) {
        uint8_t *s = im.at(LDM_BASE + 18 + i / per, (i % per) * vs);
        if (i < slots.size())
            std::memcpy(s, slots[i].data(), vs);
        else
            std::memcpy(s, "VBLK", 4);
    }
}

void ldm_valid(disk_image &d) { ldm_disk(d, {}); }
void ldm_no_priv3(disk_image &d) { ldm_disk(d, {.drop_priv3 = true}); }
void ldm_bad_priv2(disk_image &d) { ldm_disk(d, {.break_priv2 = true}); }
void ldm_frag_missing(disk_image &d) { ldm_disk(d, {.split_missing = true}); }
// One record slot per sector.
void ldm_sector_slots(disk_image &d) { ldm_disk(d, {.vblk_size = 512}); }

// ---- other systems' labels

void ics(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *s = im.at(0);
    auto entry = [&](int i, uint32_t start, int32_t size) {
        le32(s + i * 8, start);
        le32(s + i * 8 + 4, (uint32_t)size);
    };
    entry(0, 100, 50);
    entry(1, 200, -5); // hidden, with a marker sector
    entry(2, 300, -1); // hidden, too small for a marker
    std::memcpy(im.at(200), "TovixPart", 9);
    uint32_t sum = 0x50617274;
    for (int i = 0; i < 508; i++)
        sum += s[i];
    le32(s + 508, sum);
}

void sgi(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *s = im.at(0);
    be32(s, 0x0BE5A941);
    auto part = [&](int i, uint32_t blocks, uint32_t first, uint32_t type) {
        uint8_t *p = s + 312 + i * 12;
        be32(p, blocks);
        be32(p + 4, first);
        be32(p + 8, type);
    };
    part(0, 100, 10, 0x83);
    part(2, 200, 110, 0xFD);
    part(8, 300, 310, 0x83);
    uint32_t sum = 0;
    for (int i = 0; i < 512; i += 4)
        sum += rd_be32(s + i);
    be32(s + 504, (uint32_t)(0 - sum));
}

void osf(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *l = im.at(0, 64);
    le32(l, 0x82564557);
    le32(l + 132, 0x82564557);
    le16(l + 138, 3);
    auto part = [&](int i, uint32_t size, uint32_t off) {
        le32(l + 148 + i * 16, size);
        le32(l + 148 + i * 16 + 4, off);
    };
    part(0, 100, 16);
    part(2, 300, 200);
}

void sun(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *s = im.at(0);
    // VTOC: version 1, 8 partitions, the sanity word.
    be32(s + 128, 1);
    be16(s + 140, 8);
    be32(s + 188, 0x600DDEEE);
    auto id = [&](int i, uint16_t v) { be16(s + 142 + i * 4, v); };
    id(0, 2);
    id(1, 0xFD);
    id(2, 5);
    be16(s + 436, 4);  // tracks
    be16(s + 438, 16); // sectors per track
    auto part = [&](int i, uint32_t cyl, uint32_t n) {
        be32(s + 444 + i * 8, cyl);
        be32(s + 444 + i * 8 + 4, n);
    };
    part(0, 1, 128);
    part(1, 3, 256);
    part(2, 0, 2048);
    be16(s + 508, 0xDABE);
    uint16_t x = 0;
    for (int i = 0; i < 510; i += 2)
        x ^= rd_be16(s + i);
    be16(s + 510, x);
}

void amiga_checksum(uint8_t *blk)
{
    be32(blk + 8, 0);
    uint32_t n = rd_be32(blk + 4) & 0x7F, sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += rd_be32(blk + i * 4);
    be32(blk + 8, (uint32_t)(0 - sum));
}

void amiga_disk(disk_image &d, bool trashed)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *r = im.at(1);
    std::memcpy(r, "RDSK", 4);
    be32(r + 4, 64);
    be32(r + 16, 512);
    be32(r + 28, 2);
    amiga_checksum(r);
    if (trashed)
        be32(r + 0xDC, 0xDEADBEEF);
    auto part = [&](uint64_t blk, int32_t next, uint32_t lo, uint32_t hi, uint32_t dostype) {
        uint8_t *p = im.at(blk);
        std::memcpy(p, "PART", 4);
        be32(p + 4, 64);
        be32(p + 16, (uint32_t)next);
        uint8_t *env = p + 128;
        be32(env + 3 * 4, 2);
        be32(env + 4 * 4, 1);
        be32(env + 5 * 4, 16);
        be32(env + 6 * 4, 2);
        be32(env + 9 * 4, lo);
        be32(env + 10 * 4, hi);
        be32(env + 16 * 4, dostype);
        amiga_checksum(p);
    };
    part(2, 3, 2, 9, 0x444F5303);   // "DOS\3"
    part(3, -1, 10, 19, 0x4C4E5800); // "LNX\0"
}

void amiga(disk_image &d) { amiga_disk(d, false); }
void amiga_trashed(disk_image &d) { amiga_disk(d, true); }

void atari_entry(uint8_t *pi, uint8_t flg, const char *id, uint32_t st, uint32_t siz)
{
    pi[0] = flg;
    std::memcpy(pi + 1, id, 3);
    be32(pi + 4, st);
    be32(pi + 8, siz);
}

void atari(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *rs = im.at(0);
    atari_entry(rs + 454, 1, "GEM", 10, 100);
    atari_entry(rs + 454 + 12, 1, "XGM", 200, 400);
    atari_entry(rs + 454 + 24, 1, "LNX", 700, 100);
    // The chain: 200 -> 300.
    atari_entry(im.at(200, 454), 1, "GEM", 1, 50);
    atari_entry(im.at(200, 454 + 12), 1, "XGM", 100, 100);
    atari_entry(im.at(300, 454), 1, "BGM", 1, 30);
}

void atari_icd(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *rs = im.at(0);
    atari_entry(rs + 454, 1, "GEM", 10, 100);
    atari_entry(rs + 342, 1, "BGM", 200, 100);
    atari_entry(rs + 342 + 12, 0, "GEM", 300, 100);
    atari_entry(rs + 342 + 24, 1, "LNX", 400, 100);
}

void mac(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    be16(im.at(0), 0x4552);
    be16(im.at(0, 2), 512);
    be32(im.at(0, 4), 2048);
    auto entry = [&](uint64_t blk, uint32_t start, uint32_t count, const char *type) {
        uint8_t *p = im.at(blk);
        be16(p, 0x504D);
        be32(p + 4, 3);
        be32(p + 8, start);
        be32(p + 12, count);
        std::memcpy(p + 16, "name", 4);
        std::memcpy(p + 48, type, std::strlen(type));
    };
    entry(1, 1, 3, "Apple_partition_map");
    entry(2, 64, 100, "Apple_HFS");
    entry(3, 164, 200, "TOVIX_raid");
}

void ultrix(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *l = im.at(31, 440);
    le32(l, 0x032957);
    le32(l + 4, 1);
    le32(l + 8, 100);
    le32(l + 12, 64);
    le32(l + 8 + 16, 200);
    le32(l + 12 + 16, 300);
}

void karma(disk_image &d)
{
    d = blank(2048);
    image im{d.bytes};
    uint8_t *s = im.at(0);
    auto part = [&](int i, uint8_t fstype, uint32_t off, uint32_t size) {
        uint8_t *p = s + 270 + i * 16;
        p[4] = fstype;
        le32(p + 8, off);
        le32(p + 12, size);
    };
    part(0, 0x4D, 16, 1000);
    part(1, 0x4D, 1016, 500);
    le16(s + 510, 0xAB56);
}

using builder = void (*)(disk_image &);

const std::vector<std::pair<std::string, builder>> &builders()
{
    static const std::vector<std::pair<std::string, builder>> b = {
        {"mbr", mbr_primary},
        {"mbr-extended", mbr_extended},
        {"mbr-selfloop", mbr_selfloop},
        {"mbr-64m", mbr_64m},
        {"mbr-128m", mbr_128m},
        {"mbr-256m", mbr_256m},
        {"mbr-selfloop-data", mbr_selfloop_data},
        {"mbr-beyond-end", mbr_beyond},
        {"mbr-protective", mbr_protective},
        {"mbr-nested", mbr_nested},
        {"fat", fat_whole_disk},
        {"aix", aix},
        {"gpt", gpt_valid},
        {"gpt-bad-primary", gpt_bad_primary},
        {"gpt-bad-entries", gpt_bad_entries},
        {"gpt-4k", gpt_4k},
        {"gpt-wrapped-count", gpt_wrapped_count},
        {"gpt-array-past-end", gpt_array_past_end},
        {"ldm", ldm_valid},
        {"ldm-no-priv3", ldm_no_priv3},
        {"ldm-bad-priv2", ldm_bad_priv2},
        {"ldm-frag-missing", ldm_frag_missing},
        {"ldm-sector-slots", ldm_sector_slots},
        {"ics", ics},
        {"sgi", sgi},
        {"osf", osf},
        {"sun", sun},
        {"amiga", amiga},
        {"amiga-trashed", amiga_trashed},
        {"atari", atari},
        {"atari-icd", atari_icd},
        {"mac", mac},
        {"ultrix", ultrix},
        {"karma", karma},
    };
    return b;
}

// The first MBR data partition's bytes, for a formatter.
bool format_first_partition(disk_image &d, const partition_formatter &fmt)
{
    uint8_t *s = d.bytes.data();
    if (s[510] != 0x55 || s[511] != 0xAA)
        return false;
    for (int i = 0; i < 4; i++) {
        uint8_t *p = s + 446 + i * 16;
        uint8_t t = p[4];
        uint32_t start = p[8] | p[9] << 8 | p[10] << 16 | (uint32_t)p[11] << 24;
        uint32_t size = p[12] | p[13] << 8 | p[14] << 16 | (uint32_t)p[15] << 24;
        if (!size || t == 0x05 || t == 0x0F || t == 0x85 || t == 0xEE)
            continue;
        if ((uint64_t)start + size > d.bytes.size() / SECTOR)
            return false;
        return fmt(s + (uint64_t)start * SECTOR, (uint64_t)size * SECTOR);
    }
    return false;
}

} // namespace

uint32_t crc32_std(const uint8_t *p, size_t n) { return (uint32_t)::crc32(0L, p, (uInt)n); }

partition_formatter formatter_for(const std::string &fs)
{
    if (fs == "tbfs")
        return [](uint8_t *data, uint64_t bytes) { return write_tbfs(data, bytes, 4096); };
    if (fs == "tbfs1k")
        return [](uint8_t *data, uint64_t bytes) { return write_tbfs(data, bytes, 1024); };
    return {};
}

const std::vector<std::string> &image_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (auto &b : builders())
            n.push_back(b.first);
        return n;
    }();
    return names;
}

bool build_image(const std::string &name, disk_image *out, const std::string &fs)
{
    for (auto &b : builders()) {
        if (b.first != name)
            continue;
        b.second(*out);
        if (fs.empty())
            return true;
        partition_formatter fmt = formatter_for(fs);
        return fmt && format_first_partition(*out, fmt);
    }
    return false;
}

} // namespace mkdiskimg
