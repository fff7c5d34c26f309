// The partition-table parsers on the images mkdiskimg writes: each image's
// partitions (start, size, flags, UUIDs and names where the format has
// them) and the scan's log line; the table order and the scan's error
// results; the limits every parser must respect; the GPT entry-array size
// checks; and randomly corrupted copies of every image, which must never
// make a parser read outside the disk or outside a sector (each sector is
// handed out in a buffer of exactly 512 bytes, which AddressSanitizer
// watches).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../block/partitions/check.h"
#include "../../tools/mkdiskimg/disk_images.h"
#include "host_support.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

using mkdiskimg::disk_image;

// The disk as the parsers' fake sector reads see it.
struct block_device {
    const std::vector<uint8_t> *bytes;
    std::set<sector_t> failing;   // sectors whose reads fail
    std::map<sector_t, int> reads; // sector -> times read
    bool outside = false;          // a read past the image was attempted
};

namespace {
int g_held; // sector references not yet released
}

extern "C" unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p)
{
    p->v = nullptr;
    if ((n + 1) * 512 > bdev->bytes->size()) {
        bdev->outside = true;
        return nullptr;
    }
    bdev->reads[n]++;
    if (bdev->failing.count(n))
        return nullptr;
    auto *buf = static_cast<unsigned char *>(std::malloc(512));
    memcpy(buf, bdev->bytes->data() + n * 512, 512);
    p->v = reinterpret_cast<struct page *>(buf);
    g_held++;
    return buf;
}

extern "C" void put_dev_sector(Sector p)
{
    if (p.v) {
        std::free(p.v);
        g_held--;
    }
}

namespace {

disk_image image(const std::string &name)
{
    disk_image d;
    EXPECT_TRUE(mkdiskimg::build_image(name, &d)) << name;
    return d;
}

struct part {
    sector_t from, size;
    int flags = 0;
    const char *uuid = nullptr;
    const char *volname = nullptr;
};

struct scan_result {
    struct parsed_partitions *state = nullptr; // or NULL / an error pointer
    std::string line;                          // the scan's log line
    std::string log;                           // everything printed
    block_device bdev;
};

// Scans the image as check_partition_table does for a disk of that name.
struct scanner {
    explicit scanner(disk_image i) : img(std::move(i)) {}
    disk_image img;
    std::string name = "tbd0";
    int limit = 256;
    sector_t capacity = 0; // 0: the image's size
    std::set<sector_t> failing;

    scan_result run() const
    {
        scan_result r;
        r.bdev.bytes = &img.bytes;
        r.bdev.failing = failing;
        struct part_scan_disk disk = {
            .name = name.c_str(),
            .capacity = capacity ? capacity : img.bytes.size() / 512,
            .logical_block_size = img.logical_block_size,
            .limit = limit,
        };
        host_printk_log().clear();
        g_held = 0;
        r.state = check_partition_table(&disk, &r.bdev);
        r.log = host_printk_text();
        size_t at = r.log.rfind(" " + name + ":");
        r.line = at == std::string::npos ? "" : r.log.substr(at);
        EXPECT_EQ(g_held, 0) << "sector references left held";
        EXPECT_FALSE(r.bdev.outside) << "a read went past the disk";
        return r;
    }
};

// One parser alone, on a state set up the way the scan sets it up.
struct parser_run {
    int result;
    std::vector<struct parsed_partition> parts;
    std::string line;
    bool beyond;
    block_device bdev;
};

parser_run run_parser(int (*parser)(struct parsed_partitions *), const disk_image &img, int limit = 256,
                      const char *name = "tbd0", std::set<sector_t> failing = {})
{
    parser_run r;
    r.bdev.bytes = &img.bytes;
    r.bdev.failing = std::move(failing);
    std::vector<struct parsed_partition> parts((size_t)limit);
    std::vector<char> buf(PART_LINE_SIZE, 0);
    struct parsed_partitions state = {};
    state.bdev = &r.bdev;
    // The scan lists partitions of a disk whose name ends in a digit as "p<n>".
    size_t len = strlen(name);
    bool digit = len && name[len - 1] >= '0' && name[len - 1] <= '9';
    snprintf(state.name, sizeof(state.name), "%s", digit ? "p" : name);
    snprintf(state.disk_name, sizeof(state.disk_name), "%s", name);
    state.parts = parts.data();
    state.limit = limit;
    state.pp_buf = buf.data();
    state.capacity = img.bytes.size() / 512;
    state.logical_block_size = img.logical_block_size;
    host_printk_log().clear();
    g_held = 0;
    r.result = parser(&state);
    r.parts = parts;
    r.line = buf.data();
    r.beyond = state.access_beyond_eod;
    EXPECT_EQ(g_held, 0);
    EXPECT_FALSE(r.bdev.outside);
    return r;
}

void expect_parts(const struct parsed_partitions *state, const std::map<int, part> &want)
{
    ASSERT_NE(state, nullptr);
    ASSERT_FALSE(IS_ERR(state));
    for (int n = 1; n < state->limit; n++) {
        const struct parsed_partition &p = state->parts[n];
        auto it = want.find(n);
        if (it == want.end()) {
            EXPECT_EQ(p.size, 0u) << "unexpected partition " << n;
            continue;
        }
        const part &w = it->second;
        EXPECT_EQ(p.from, w.from) << "start of " << n;
        EXPECT_EQ(p.size, w.size) << "size of " << n;
        EXPECT_EQ(p.flags, w.flags) << "flags of " << n;
        if (w.uuid) {
            EXPECT_TRUE(p.has_info) << n;
            EXPECT_STREQ(p.info.uuid, w.uuid) << n;
        }
        if (w.volname) {
            EXPECT_STREQ(reinterpret_cast<const char *>(p.info.volname), w.volname) << n;
        }
    }
}

uint32_t rd_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

struct image_case {
    const char *image;
    const char *line;
    std::map<int, part> parts;
};

// What each image must yield through the whole scan (disk "tbd0", 256 slots).
const image_case kImages[] = {
    {"mbr", " tbd0: p1 p2 p3[DM] p4\n",
     {{1, {64, 400, 0, "1234abcd-01", ""}},
      {2, {464, 300, ADDPART_FLAG_RAID, "1234abcd-02"}},
      {3, {764, 200, 0, "1234abcd-03"}},
      {4, {964, 1000, 0, "1234abcd-04"}}}},
    {"mbr-extended", " tbd0: p1 p2 p3 < p5 p6 >\n",
     {{1, {64, 100, 0, "1234abcd-01"}},
      {2, {164, 100}},
      {3, {1000, 2}},
      {5, {1010, 200, 0, "1234abcd-05"}},
      {6, {1520, 300, ADDPART_FLAG_RAID, "1234abcd-06"}}}},
    {"mbr-selfloop", " tbd0: p1 p2 < >\n", {{1, {64, 100}}, {2, {1000, 2}}}},
    {"mbr-64m", " tbd0: p1 p2\n", {{1, {2048, 114688, 0, "1234abcd-01"}}, {2, {116736, 14336, 0, "1234abcd-02"}}}},
    {"mbr-nested",
     " tbd0: p1 p2 p3 p4\n p1: <bsd: p5bad subpartition - ignored\n >\n p2: <minix: p6 p7 >\n"
     " p3: <unixware: p8 p9 >\n p4: <solaris: [s0] p10 [s2] p11 >\n",
     {{1, {100, 500}},
      {2, {600, 400}},
      {3, {1000, 1000}},
      {4, {2000, 1000}},
      {5, {150, 200}},
      {6, {610, 100}},
      {7, {710, 200}},
      {8, {1100, 300}},
      {9, {1400, 200}},
      {10, {2010, 100}},
      {11, {2200, 300}}}},
    {"fat", " tbd0:\n", {}},
    {"gpt", " tbd0: p1 p2 p4 p6\n",
     {{1, {34, 1024, 0, "11111111-2222-3333-4444-555555555555", "root"}},
      {2, {1058, 443, ADDPART_FLAG_RAID, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "raid!"}},
      {4, {1501, 400, 0, "01234567-89ab-cdef-0123-456789abcdef", "home"}},
      {6, {1901, 147, 0, "77777777-7777-7777-7777-777777777777", "tail"}}}},
    {"gpt-4k", " tbd0: p1 p2 p4 p6\n",
     {{1, {32, 1032, 0, "11111111-2222-3333-4444-555555555555", "root"}},
      {2, {1056, 448, ADDPART_FLAG_RAID}},
      {4, {1496, 408}},
      {6, {1896, 152}}}},
    {"ldm", " tbd0: [LDM] p1 p2 p3\n", {{1, {63, 1000}}, {2, {1063, 1000}}, {3, {2063, 500}}}},
    {"ldm-no-priv3", " tbd0: [LDM] p1 p2 p3\n", {{1, {63, 1000}}, {2, {1063, 1000}}, {3, {2063, 500}}}},
    // The database is refused; the MBR parser lists the 0x42 partition.
    {"ldm-bad-priv2", " tbd0: p1\n", {{1, {63, 6081}}}},
    {"ldm-frag-missing", " tbd0: p1\n", {{1, {63, 6081}}}},
    {"ldm-sector-slots", " tbd0: [LDM] p1 p2 p3\n", {{1, {63, 1000}}, {2, {1063, 1000}}, {3, {2063, 500}}}},
    {"ics", " tbd0: [ICS] p1 p2 p3\n", {{1, {100, 50}}, {2, {201, 4}}, {3, {300, 1}}}},
    {"sgi", " tbd0: p1 p3 p9\n", {{1, {10, 100}}, {3, {110, 200, ADDPART_FLAG_RAID}}, {9, {310, 300}}}},
    {"osf", " tbd0: p1 p3\n", {{1, {16, 100}}, {3, {200, 300}}}},
    {"sun", " tbd0: p1 p2 p3\n",
     {{1, {64, 128}}, {2, {192, 256, ADDPART_FLAG_RAID}}, {3, {0, 2048, ADDPART_FLAG_WHOLEDISK}}}},
    {"amiga", " tbd0: RDSK (512) p1 (DOS^C)(res 2 spb 1) p2 (LNX^@)(res 2 spb 1)\n",
     {{1, {64, 256}}, {2, {320, 320}}}},
    {"amiga-trashed", " tbd0: RDSK (512) p1 (DOS^C)(res 2 spb 1) p2 (LNX^@)(res 2 spb 1)\n",
     {{1, {64, 256}}, {2, {320, 320}}}},
    {"atari", " tbd0: AHDI p1 XGM< p2 p3 > p4\n", {{1, {10, 100}}, {2, {201, 50}}, {3, {301, 30}}, {4, {700, 100}}}},
    {"atari-icd", " tbd0: AHDI p1 ICD< p5 p7 >\n", {{1, {10, 100}}, {5, {200, 100}}, {7, {400, 100}}}},
    {"mac", " tbd0: [mac] p1 p2 p3\n", {{1, {1, 3}}, {2, {64, 100}}, {3, {164, 200, ADDPART_FLAG_RAID}}}},
    {"ultrix", " tbd0: p1 p3\n", {{1, {64, 100}}, {3, {300, 200}}}},
    {"karma", " tbd0: p1 p2\n", {{1, {16, 1000}}, {2, {1016, 500}}}},
};

class PartitionImage : public ::testing::TestWithParam<image_case> {};

TEST_P(PartitionImage, YieldsItsPartitionsAndLogLine)
{
    const image_case &c = GetParam();
    scanner s{image(c.image)};
    scan_result r = s.run();
    ASSERT_NE(r.state, nullptr) << r.log;
    ASSERT_FALSE(IS_ERR(r.state));
    EXPECT_EQ(r.line, c.line);
    expect_parts(r.state, c.parts);
    free_partitions(r.state);
}

INSTANTIATE_TEST_SUITE_P(Partitions, PartitionImage, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<image_case> &i) {
                             std::string n = i.param.image;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

TEST(PartitionScan, NamesPartitionsAfterTheDisk)
{
    struct {
        const char *disk, *line;
    } cases[] = {
        {"mmcblk0", " mmcblk0: p1 p2 p3 < p5 p6 >\n"},
        {"tbd", " tbd: tbd1 tbd2 tbd3 < tbd5 tbd6 >\n"},
    };
    for (auto &c : cases) {
        scanner s{image("mbr-extended")};
        s.name = c.disk;
        scan_result r = s.run();
        EXPECT_EQ(r.line, c.line);
        free_partitions(r.state);
    }
}

TEST(PartitionScan, UnknownAndUnreadableDisks)
{
    // A protective MBR with no valid GPT behind it: GPT refuses, the MBR
    // parser defers, nothing recognises the disk.
    scanner s{image("mbr-protective")};
    scan_result r = s.run();
    EXPECT_EQ(r.state, nullptr);
    EXPECT_EQ(r.line, " tbd0: unknown partition table\n");

    // The AIX marker is left in the line.
    scanner a{image("aix")};
    r = a.run();
    EXPECT_EQ(r.state, nullptr);
    EXPECT_EQ(r.line, " tbd0: [AIX] unknown partition table\n");

    // Sector 0 unreadable: every parser fails; the last read error.
    scanner u{image("mbr")};
    u.failing = {0};
    r = u.run();
    ASSERT_TRUE(IS_ERR(r.state));
    EXPECT_EQ(PTR_ERR(r.state), -1);
    EXPECT_EQ(r.line, " tbd0: unable to read partition table\n");

    // A capacity of 0: every read is beyond the end.
    scanner z{image("mbr")};
    z.capacity = 0;
    z.img.bytes.clear();
    r = z.run();
    ASSERT_TRUE(IS_ERR(r.state));
    EXPECT_EQ(PTR_ERR(r.state), -ENOSPC);
}

TEST(PartitionScan, FailedParserThenARecognisingOne)
{
    // The database's first PRIVHEAD cannot be read: LDM fails, the MBR
    // parser still recognises the disk and the scan reports no error.
    scanner s{image("ldm")};
    s.failing = {6};
    scan_result r = s.run();
    EXPECT_EQ(r.line, " tbd0: p1\n");
    expect_parts(r.state, {{1, {63, 6081}}});
    EXPECT_NE(r.log.find("ldm_validate_privheads(): Disk read failed."), std::string::npos);
    free_partitions(r.state);
}

TEST(PartitionScan, TablesBeyondTheEndAreMarked)
{
    scanner s{image("mbr-beyond-end")};
    scan_result r = s.run();
    ASSERT_NE(r.state, nullptr);
    ASSERT_FALSE(IS_ERR(r.state));
    EXPECT_TRUE(r.state->access_beyond_eod);
    EXPECT_EQ(r.line, " tbd0: p1 p2 p3 p4 < >\n");
    // Entries are left as found; the disk code cuts them to the capacity.
    expect_parts(r.state, {{1, {64, 900}}, {2, {1000, 100}}, {3, {1024, 10}}, {4, {5000, 2}}});
    free_partitions(r.state);
}

TEST(MsdosPartition, ExtendedChainsEnd)
{
    // A record linking to itself ends after 100 links.
    disk_image loop = image("mbr-selfloop");
    parser_run r = run_parser(msdos_partition, loop);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.bdev.reads[1000], 100);

    // One that finds a partition each time ends at the limit: 5 to 15.
    disk_image data = image("mbr-selfloop-data");
    r = run_parser(msdos_partition, data, 16);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.line, " p1 < p5 p6 p7 p8 p9 p10 p11 p12 p13 p14 p15 >\n");
    for (int n = 5; n < 16; n++) {
        EXPECT_EQ(r.parts[n].from, 1001u);
        EXPECT_EQ(r.parts[n].size, 10u);
    }
}

TEST(MsdosPartition, PrimarySlotsAboveTheLimitAreIgnored)
{
    disk_image d = image("mbr");
    parser_run r = run_parser(msdos_partition, d, 3);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.line, " p1 p2[DM]\n");
    EXPECT_EQ(r.parts[2].flags, ADDPART_FLAG_RAID);
}

TEST(EfiPartition, AlternateHeaderWithTheGptOption)
{
    for (const char *name : {"gpt-bad-primary", "gpt-bad-entries"}) {
        disk_image d = image(name);
        force_gpt = 0;
        EXPECT_EQ(run_parser(efi_partition, d).result, 0) << name;
        force_gpt = 1;
        parser_run r = run_parser(efi_partition, d);
        force_gpt = 0;
        EXPECT_EQ(r.result, 1) << name;
        EXPECT_EQ(r.line, " p1 p2 p4 p6\n");
        EXPECT_TRUE(host_printk_logged("Primary GPT is invalid, using alternate GPT.\n")) << name;
        EXPECT_EQ(r.parts[1].from, 34u);
    }
}

TEST(EfiPartition, ValidCopiesThatDifferOnlyWarn)
{
    disk_image d = image("gpt");
    // Move the alternate's idea of the primary: both stay valid.
    uint8_t *alt = d.bytes.data() + 2047 * 512;
    alt[32] = 2;
    alt[16] = alt[17] = alt[18] = alt[19] = 0;
    uint32_t crc = mkdiskimg::crc32_std(alt, 92);
    for (int i = 0; i < 4; i++)
        alt[16 + i] = (uint8_t)(crc >> (8 * i));
    parser_run r = run_parser(efi_partition, d);
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(host_printk_logged("GPT:Primary header LBA != Alt. header alternate_lba\nGPT:1 != 2\n"));
    EXPECT_TRUE(host_printk_logged("GPT: Use GNU Parted to correct GPT errors.\n"));
}

// An entry array is trusted only when it was all read and checked: its
// size in 64 bits, on the disk, allocatable.
TEST(EfiPartition, EntryArraySizeFaults)
{
    struct {
        const char *name;
        disk_image img;
        int fail_allocs_after; // -1: none
    } rows[] = {
        {"count whose 32-bit product wraps to 128 bytes", image("gpt-wrapped-count"), -1},
        {"array running past the last LBA", image("gpt-array-past-end"), -1},
        {"array that cannot be allocated", image("gpt"), 1},
    };
    for (auto &row : rows) {
        for (int force : {0, 1}) {
            force_gpt = force;
            host_fail_allocs_after(row.fail_allocs_after);
            parser_run r = run_parser(efi_partition, row.img);
            host_fail_allocs_after(-1);
            force_gpt = 0;
            EXPECT_EQ(r.result, 0) << row.name << " force " << force;
            for (auto &p : r.parts)
                EXPECT_EQ(p.size, 0u) << row.name;
        }
    }
}

TEST(EfiPartition, EntriesBeyondTheLimitAreNotRead)
{
    disk_image d = image("gpt");
    parser_run r = run_parser(efi_partition, d, 3);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.line, " p1 p2\n");
}

TEST(LdmPartition, DatabaseFaults)
{
    const uint64_t base = 8192 - 2048;
    struct row {
        const char *what;
        void (*damage)(std::vector<uint8_t> &);
        int result;
        const char *message;
    } rows[] = {
        {"the second PRIVHEAD missing", [](std::vector<uint8_t> &b) { b[(base + 1856) * 512] = 0; }, -1,
         "ldm_validate_privheads(): Cannot find PRIVHEAD 2."},
        {"only one valid TOCBLOCK",
         [](std::vector<uint8_t> &b) {
             for (uint64_t s : {2, 2045, 2046})
                 b[(base + s) * 512] = 0;
         },
         1, nullptr},
        {"TOCBLOCKs that differ",
         [](std::vector<uint8_t> &b) { b[(base + 2045) * 512 + 0x58 + 7] ^= 1; }, -1,
         "ldm_validate_tocblocks(): TOCBLOCKs 0 and 2 do not match."},
        {"slots larger than a sector",
         [](std::vector<uint8_t> &b) { b[(base + 17) * 512 + 0x0A] = 0x04; }, -1,
         "ldm_create_data_partitions(): Can't find the ID of this disk in the database."},
        {"slots too small to hold a record header",
         [](std::vector<uint8_t> &b) {
             uint8_t *v = &b[(base + 17) * 512];
             v[0x0A] = 0;
             v[0x0B] = 0x10;
         },
         -1, "ldm_parse_vmdb(): Illegal VBLK size"},
        {"an inconsistent database", [](std::vector<uint8_t> &b) { b[(base + 17) * 512 + 0x11] = 2; }, -1,
         "ldm_validate_vmdb(): Database is not in a consistent state.  Aborting."},
    };
    for (const row &w : rows) {
        disk_image d = image("ldm");
        w.damage(d.bytes);
        parser_run r = run_parser(ldm_partition, d);
        EXPECT_EQ(r.result, w.result) << w.what;
        if (w.message) {
            EXPECT_TRUE(host_printk_logged(w.message)) << w.what << "\n" << host_printk_text();
        }
    }
    disk_image missing = image("ldm-frag-missing");
    EXPECT_EQ(run_parser(ldm_partition, missing).result, -1);
    EXPECT_TRUE(host_printk_logged("ldm_frag_commit(): VBLK group 10 is incomplete (0xfd)."));
}

TEST(LdmPartition, OtherDisksPartitionsAreNotReported)
{
    disk_image d = image("ldm");
    parser_run r = run_parser(ldm_partition, d, 3);
    EXPECT_EQ(r.result, 1);
    // Numbered by start; the third does not fit below the limit.
    EXPECT_EQ(r.line, " [LDM] p1 p2\n");
    EXPECT_EQ(r.parts[1].from, 63u);
    EXPECT_EQ(r.parts[2].from, 1063u);
}

TEST(OtherParsers, EdgeCases)
{
    // An ICS entry of size -1 is not checked for the marker.
    disk_image ics = image("ics");
    parser_run r = run_parser(adfspart_check_ICS, ics);
    EXPECT_EQ(r.bdev.reads.count(300), 0u);
    EXPECT_EQ(r.bdev.reads.count(200), 1u);

    // An SGI checksum off by one: refused with the warning.
    disk_image sgi = image("sgi");
    sgi.bytes[507] += 1;
    r = run_parser(sgi_partition, sgi);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(host_printk_logged("Dev tbd0 SGI disklabel: csum bad, label corrupted\n"));

    // A Sun VTOC claiming 9 partitions: 8 entries, no VTOC ids.
    disk_image sun = image("sun");
    sun.bytes[141] = 9;
    sun.bytes[511] ^= 1;
    r = run_parser(sun_partition, sun);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.parts[2].flags, 0);
    EXPECT_EQ(r.parts[3].flags, 0);

    // The Amiga trashed word is named as at 0xd0.
    disk_image am = image("amiga-trashed");
    r = run_parser(amiga_partition, am);
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(host_printk_logged(
        "Warning: Trashed word at 0xd0 in block 1 ignored in checksum calculation\n"));

    // An RDB without valid partition blocks leaves its marker and lets the
    // scan go on.
    scanner s{image("amiga")};
    s.img.bytes[2 * 512 + 200] ^= 1;
    s.img.bytes[3 * 512 + 200] ^= 1;
    scan_result sr = s.run();
    EXPECT_EQ(sr.state, nullptr);
    EXPECT_EQ(sr.line, " tbd0: RDSK (512)\n unknown partition table\n");

    // An Apple map of 300 entries is refused; one of 40 on a 16-slot disk
    // reads entries 1 to 15 only.
    disk_image mac = image("mac");
    mac.bytes[512 + 6] = 300 >> 8;
    mac.bytes[512 + 7] = 300 & 0xFF;
    EXPECT_EQ(run_parser(mac_partition, mac).result, 0);
    mac = image("mac");
    for (int blk = 1; blk <= 40; blk++) {
        uint8_t *p = mac.bytes.data() + blk * 512;
        p[0] = 0x50;
        p[1] = 0x4D;
        p[7] = 40;
        p[15] = 1;
    }
    r = run_parser(mac_partition, mac, 16);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.bdev.reads.count(15), 1u);
    EXPECT_EQ(r.bdev.reads.count(16), 0u);

    // Karma entries of another type: recognised, no partitions.
    disk_image karma = image("karma");
    karma.bytes[270 + 4] = 0x4E;
    karma.bytes[286 + 4] = 0;
    r = run_parser(karma_partition, karma);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.line, "\n");
}

TEST(OtherParsers, AtariChainStopsAtTheLimit)
{
    disk_image d = image("atari");
    // Twenty chained records from sector 200 on, ten sectors apart.
    for (int i = 0; i < 20; i++) {
        uint8_t *rec = d.bytes.data() + (200 + 10 * i) * 512 + 454;
        memset(rec, 0, 24);
        rec[0] = 1;
        memcpy(rec + 1, "GEM", 3);
        rec[7] = 1;
        rec[11] = 5;
        rec[12] = 1;
        memcpy(rec + 13, "XGM", 3);
        rec[19] = (uint8_t)(10 * (i + 1));
    }
    parser_run r = run_parser(atari_partition, d, 16);
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(host_printk_logged("\nMaximum number of partitions reached!\n"));
    EXPECT_EQ(r.parts[15].from, 200u + 130 + 1); // slot 2 + 13 records on
}

// Tables whose own numbers would lead a parser past the sector it read;
// each sector is a 512-byte buffer, so AddressSanitizer sees any overrun.
TEST(PartitionBounds, HostileTablesStayInsideTheirSectors)
{
    // An Apple block size of 500 puts the first map entry (signature and
    // count in place) across the end of sector 0.
    disk_image mac = image("mac");
    mac.bytes[2] = 500 >> 8;
    mac.bytes[3] = 500 & 0xFF;
    mac.bytes[500] = 0x50;
    mac.bytes[501] = 0x4D;
    mac.bytes[507] = 1;
    EXPECT_EQ(run_parser(mac_partition, mac).result, 0);

    // An ICS list with no empty entry: only the checksummed part is read.
    disk_image ics = image("ics");
    uint8_t *s0 = ics.bytes.data();
    for (int i = 0; i < 64; i++) {
        wr_le32(s0 + i * 8, 1000 + i);
        wr_le32(s0 + i * 8 + 4, 1);
    }
    uint32_t sum = 0x50617274;
    for (int i = 0; i < 508; i++)
        sum += s0[i];
    wr_le32(s0 + 508, sum);
    parser_run r = run_parser(adfspart_check_ICS, ics);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.parts[63].size, 1u);
    EXPECT_EQ(r.parts[64].size, 0u);

    // An LDM record in the last slot of its sector whose first item ends
    // exactly at the slot's end: the next item's length byte would be the
    // first byte after the sector.
    disk_image ldm = image("ldm");
    uint8_t *slot = ldm.bytes.data() + (8192 - 2048 + 18) * 512 + 3 * 128;
    memset(slot + 0x10, 0x41, 128 - 0x10);
    slot[0x12] = 0;
    slot[0x13] = 0x33;
    slot[0x18] = 103;
    r = run_parser(ldm_partition, ldm);
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(host_printk_logged("Failed to parse VBLK"));
}

// ---- corrupted tables

struct mutator {
    std::mt19937 rng;
    std::vector<sector_t> interesting;

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

    void mutate(std::vector<uint8_t> &b)
    {
        int count = 1 + (int)pick(8);
        static const uint32_t extremes[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                            0x02000001, 0xFFFFFFFE, 512, 4096};
        for (int i = 0; i < count; i++) {
            sector_t s = interesting[pick((uint32_t)interesting.size())];
            size_t off = (size_t)s * 512 + pick(512);
            switch (pick(4)) {
            case 0:
                b[off] = (uint8_t)pick(256);
                break;
            case 1:
                b[off] ^= (uint8_t)(1u << pick(8));
                break;
            default: {
                uint32_t v = extremes[pick(sizeof(extremes) / sizeof(extremes[0]))];
                bool big = pick(2);
                for (int k = 0; k < 4 && off + k < b.size(); k++)
                    b[off + k] = (uint8_t)(big ? v >> (24 - 8 * k) : v >> (8 * k));
            }
            }
        }
    }
};

// Makes a corrupted GPT look valid again where it can, so that the checks
// behind the CRCs are reached.
void refresh_gpt_crcs(std::vector<uint8_t> &b, unsigned lbs)
{
    uint64_t blocks = b.size() / lbs;
    for (uint64_t lba : {(uint64_t)1, blocks - 1}) {
        uint8_t *h = b.data() + lba * lbs;
        uint64_t entries = 0;
        for (int i = 7; i >= 0; i--)
            entries = entries << 8 | h[72 + i];
        uint64_t bytes = (uint64_t)rd_le32(h + 80) * 128;
        if (entries < blocks && bytes && bytes <= (blocks - entries) * lbs)
            wr_le32(h + 88, mkdiskimg::crc32_std(b.data() + entries * lbs, (size_t)bytes));
        uint32_t hs = rd_le32(h + 12);
        if (hs >= 92 && hs <= lbs) {
            wr_le32(h + 16, 0);
            wr_le32(h + 16, mkdiskimg::crc32_std(h, hs));
        }
    }
}

TEST(PartitionFuzz, CorruptedTablesStayInsideTheirBuffers)
{
    constexpr int kSeeds = 150;
    for (const std::string &name : mkdiskimg::image_names()) {
        disk_image base = image(name);
        mutator m;
        for (sector_t s = 0; s < base.bytes.size() / 512; s++) {
            const uint8_t *p = base.bytes.data() + s * 512;
            for (int i = 0; i < 512; i++) {
                if (p[i]) {
                    m.interesting.push_back(s);
                    break;
                }
            }
        }
        if (m.interesting.empty())
            m.interesting.push_back(0);
        // One working copy; after each seed the sectors a mutation can
        // reach (an interesting sector and the one after it) are restored.
        scanner s{base};
        auto restore = [&] {
            for (sector_t sec : m.interesting)
                for (sector_t k = sec; k < sec + 2 && (k + 1) * 512 <= base.bytes.size(); k++)
                    memcpy(s.img.bytes.data() + k * 512, base.bytes.data() + k * 512, 512);
        };
        for (int seed = 0; seed < kSeeds; seed++) {
            m.rng.seed((uint32_t)(seed * 7919 + name.size()));
            restore();
            s.capacity = 0;
            m.mutate(s.img.bytes);
            if (name.rfind("gpt", 0) == 0 && (seed & 1))
                refresh_gpt_crcs(s.img.bytes, s.img.logical_block_size);
            static const int limits[] = {256, 16, 4, 1};
            s.limit = limits[seed % 4];
            if (seed % 5 == 4)
                s.capacity = s.img.bytes.size() / 512 / 2;
            force_gpt = (seed % 3 == 0);
            SCOPED_TRACE(name + " seed " + std::to_string(seed));
            scan_result r = s.run();
            force_gpt = 0;
            if (r.state && !IS_ERR(r.state)) {
                EXPECT_EQ(r.state->limit, s.limit);
                free_partitions(r.state);
            }
            EXPECT_LT(r.line.size(), (size_t)PART_LINE_SIZE);
        }
    }
}

// LDM records whose items are long enough to put a fixed-size field, or
// the length byte of the last item, right at the end of a 512-byte slot.
// Each would be read past the sector without the record-length checks.
TEST(PartitionBounds, LdmFieldsAtTheEndOfTheirSlot)
{
    struct body {
        std::vector<uint8_t> b;
        body &item(int len)
        {
            b.push_back((uint8_t)len);
            b.insert(b.end(), (size_t)len, 0x01);
            return *this;
        }
        body &gap(int n)
        {
            b.insert(b.end(), (size_t)n, 0);
            return *this;
        }
    };
    struct row {
        const char *what;
        uint8_t type, flags;
        body b;
        uint32_t length; // the record's length field, meeting its rule
    } rows[] = {
        {"disk GUID bytes", 0x44, 0, body().item(255).item(220), 477 + 45},
        {"disk GUID text", 0x34, 0, body().item(255).item(213).item(0).item(0), 472 + 12},
        {"volume type and GUID", 0x51, 0,
         body().item(255).item(175).item(0).item(0).gap(21).item(1).gap(16).item(1), 438 + 58},
        {"partition index", 0x33, 0x08, body().item(255).item(196).gap(28).item(1).item(1).item(1).item(0), 488},
    };
    const sector_t first = 8192 - 2048 + 18;
    for (row &w : rows) {
        disk_image d = image("ldm-sector-slots");
        uint8_t *slot = d.bytes.data() + first * 512;
        ASSERT_LE(w.b.b.size(), 512u - 0x18) << w.what;
        memset(slot + 0x10, 0, 512 - 0x10);
        slot[0x12] = w.flags;
        slot[0x13] = w.type;
        for (int i = 0; i < 4; i++)
            slot[0x14 + i] = (uint8_t)(w.length >> (24 - 8 * i));
        memcpy(slot + 0x18, w.b.b.data(), w.b.b.size());
        // The GUID text's dashes that lie inside the slot, so that its
        // reading goes on towards the slot's end.
        if (w.type == 0x34)
            slot[503] = slot[508] = '-';
        parser_run r = run_parser(ldm_partition, d);
        EXPECT_EQ(r.result, -1) << w.what;
        EXPECT_TRUE(host_printk_logged("Failed to parse VBLK")) << w.what;
    }
}

// The LDM records alone, one record per sector so that any read past a
// record leaves the sector's buffer: item and record lengths corrupted
// where the walk's bounds matter most.
TEST(PartitionFuzz, CorruptedLdmRecordsStayInsideTheirSlots)
{
    const sector_t first = 8192 - 2048 + 18;
    const int nrecs = 11;
    disk_image base = image("ldm-sector-slots");
    scanner s{base};
    std::mt19937 rng;
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    for (int seed = 0; seed < 3000; seed++) {
        rng.seed((uint32_t)seed);
        for (sector_t k = first; k < first + nrecs; k++)
            memcpy(s.img.bytes.data() + k * 512, base.bytes.data() + k * 512, 512);
        int count = 1 + (int)pick(3);
        for (int i = 0; i < count; i++) {
            sector_t rec = first + pick(nrecs);
            uint8_t *r = s.img.bytes.data() + rec * 512;
            switch (pick(3)) {
            case 0: // the record type
                r[0x13] = (uint8_t)(0x30 + pick(0x30));
                break;
            case 1: // an item's length byte
                r[0x18 + pick(120)] = (uint8_t)pick(256);
                break;
            default: // cut the slot: what follows an item is past its end
                memset(r + 0x18 + pick(512 - 0x18), 0xFF, 1);
                r[0x18] = (uint8_t)(pick(2) ? 0xE7 : pick(0x20));
                break;
            }
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        scan_result r = s.run();
        if (r.state && !IS_ERR(r.state))
            free_partitions(r.state);
    }
}

} // namespace
