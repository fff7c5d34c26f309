// The GUID partition table: the protective MBR, the primary and alternate
// headers with their entry arrays, and the partitions the chosen copy
// lists.  An entry array is trusted only as far as it was read and its
// CRC checked: its size is worked out in 64 bits, must lie on the disk and
// must be allocatable, so a huge entry count cannot wrap into a small
// buffer that the walk then overruns.
#include "check.h"

#include <tovix/crc32.h>
#include <tovix/ctype.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

int force_gpt;

namespace {

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ULL;
constexpr u32 GPT_HEADER_MIN_SIZE = 92;
constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xEE;
constexpr u16 MSDOS_MBR_SIGNATURE = 0xAA55;

// `_gpt_header` fields.
constexpr unsigned GH_HEADER_SIZE = 12;
constexpr unsigned GH_HEADER_CRC32 = 16;
constexpr unsigned GH_MY_LBA = 24;
constexpr unsigned GH_ALTERNATE_LBA = 32;
constexpr unsigned GH_FIRST_USABLE_LBA = 40;
constexpr unsigned GH_LAST_USABLE_LBA = 48;
constexpr unsigned GH_DISK_GUID = 56;
constexpr unsigned GH_PARTITION_ENTRY_LBA = 72;
constexpr unsigned GH_NUM_PARTITION_ENTRIES = 80;
constexpr unsigned GH_SIZEOF_PARTITION_ENTRY = 84;
constexpr unsigned GH_PARTITION_ENTRY_ARRAY_CRC32 = 88;
static_assert(GH_PARTITION_ENTRY_ARRAY_CRC32 + 4 == GPT_HEADER_MIN_SIZE);

// `_gpt_entry` fields.
constexpr unsigned GE_TYPE_GUID = 0;
constexpr unsigned GE_UNIQUE_GUID = 16;
constexpr unsigned GE_STARTING_LBA = 32;
constexpr unsigned GE_ENDING_LBA = 40;
constexpr unsigned GE_NAME = 56;
constexpr unsigned GE_NAME_UNITS = 36;
static_assert(GE_NAME + GE_NAME_UNITS * 2 == GPT_ENTRY_SIZE);

// a19d880f-05fc-4d3b-a006-743f0f84911e as stored on disk.
constexpr unsigned char RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                         0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// A validated header (one logical block) and its entry array.
struct gpt_copy {
    unsigned char *header;
    unsigned char *ptes;
    u32 num_entries;
};

u32 efi_crc32(const unsigned char *buf, size_t len) { return crc32_le(~0u, buf, len) ^ ~0u; }

u64 last_lba(const struct parsed_partitions *state)
{
    u64 blocks = state->capacity / part_sector_factor(state);
    return blocks ? blocks - 1 : 0;
}

// Up to `count` bytes from `lba` on, 512-byte sector after sector; the
// number copied, short at the first failed read.
size_t read_lba(struct parsed_partitions *state, u64 lba, unsigned char *buffer, size_t count)
{
    size_t totalreadcount = 0;
    if (!buffer || lba > last_lba(state))
        return 0;
    sector_t n = lba * part_sector_factor(state);
    while (count) {
        Sector sect;
        const unsigned char *data = read_part_sector(state, n++, &sect);
        if (!data)
            break;
        size_t copied = count < 512 ? count : 512;
        memcpy(buffer, data, copied);
        put_dev_sector(sect);
        buffer += copied;
        totalreadcount += copied;
        count -= copied;
    }
    return totalreadcount;
}

// The entry array of a header whose other fields were checked: NULL when
// it is empty, runs past the last LBA, cannot be allocated or read.
unsigned char *alloc_read_gpt_entries(struct parsed_partitions *state, const unsigned char *gpt)
{
    u64 count = (u64)get_le32(gpt + GH_NUM_PARTITION_ENTRIES) * get_le32(gpt + GH_SIZEOF_PARTITION_ENTRY);
    if (!count)
        return nullptr;
    u64 lba = get_le64(gpt + GH_PARTITION_ENTRY_LBA);
    u64 lbs = state->logical_block_size;
    u64 blocks = (count + lbs - 1) / lbs;
    u64 last = last_lba(state);
    if (lba > last || blocks - 1 > last - lba)
        return nullptr;
    if (count > (size_t)-1)
        return nullptr;
    auto *pte = static_cast<unsigned char *>(kmalloc((size_t)count, GFP_KERNEL_CTX));
    if (!pte)
        return nullptr;
    if (read_lba(state, lba, pte, (size_t)count) < count) {
        kfree(pte);
        return nullptr;
    }
    return pte;
}

// Validates the header at `lba` and reads its entry array.
bool is_gpt_valid(struct parsed_partitions *state, u64 lba, struct gpt_copy *out)
{
    out->header = nullptr;
    out->ptes = nullptr;
    size_t lbs = state->logical_block_size;
    auto *gpt = static_cast<unsigned char *>(kzalloc(lbs, GFP_KERNEL_CTX));
    if (!gpt)
        return false;
    if (read_lba(state, lba, gpt, lbs) < lbs)
        goto fail;
    if (get_le64(gpt) != GPT_HEADER_SIGNATURE) {
        pr_debug("GUID Partition Table Header signature is wrong:%lld != %lld\n",
                 (long long)get_le64(gpt), (long long)GPT_HEADER_SIGNATURE);
        goto fail;
    }
    {
        u32 header_size = get_le32(gpt + GH_HEADER_SIZE);
        if (header_size > lbs) {
            pr_debug("GUID Partition Table Header size is too large: %u > %u\n", header_size, (unsigned)lbs);
            goto fail;
        }
        if (header_size < GPT_HEADER_MIN_SIZE) {
            pr_debug("GUID Partition Table Header size is too small: %u < %zu\n", header_size,
                     (size_t)GPT_HEADER_MIN_SIZE);
            goto fail;
        }
        u32 origcrc = get_le32(gpt + GH_HEADER_CRC32);
        memset(gpt + GH_HEADER_CRC32, 0, 4);
        u32 crc = efi_crc32(gpt, header_size);
        for (int i = 0; i < 4; i++)
            gpt[GH_HEADER_CRC32 + i] = (unsigned char)(origcrc >> (8 * i));
        if (crc != origcrc) {
            pr_debug("GUID Partition Table Header CRC is wrong: %x != %x\n", crc, origcrc);
            goto fail;
        }
    }
    if (get_le64(gpt + GH_MY_LBA) != lba) {
        pr_debug("GPT my_lba incorrect: %lld != %lld\n", (long long)get_le64(gpt + GH_MY_LBA), (long long)lba);
        goto fail;
    }
    {
        u64 lastlba = last_lba(state);
        u64 first_usable = get_le64(gpt + GH_FIRST_USABLE_LBA);
        u64 last_usable = get_le64(gpt + GH_LAST_USABLE_LBA);
        if (first_usable > lastlba) {
            pr_debug("GPT: first_usable_lba incorrect: %lld > %lld\n", (long long)first_usable,
                     (long long)lastlba);
            goto fail;
        }
        if (last_usable > lastlba || last_usable < first_usable) {
            pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)last_usable,
                     (long long)lastlba);
            goto fail;
        }
    }
    if (get_le32(gpt + GH_SIZEOF_PARTITION_ENTRY) != GPT_ENTRY_SIZE) {
        pr_debug("GUID Partitition Entry Size check failed.\n");
        goto fail;
    }
    out->ptes = alloc_read_gpt_entries(state, gpt);
    if (!out->ptes)
        goto fail;
    out->num_entries = get_le32(gpt + GH_NUM_PARTITION_ENTRIES);
    if (efi_crc32(out->ptes, (size_t)out->num_entries * GPT_ENTRY_SIZE) !=
        get_le32(gpt + GH_PARTITION_ENTRY_ARRAY_CRC32)) {
        pr_debug("GUID Partitition Entry Array CRC check failed.\n");
        kfree(out->ptes);
        out->ptes = nullptr;
        goto fail;
    }
    out->header = gpt;
    return true;
fail:
    kfree(gpt);
    return false;
}

void warn_lba_pair(const char *what, u64 a, u64 b)
{
    pr_warn("%s", what);
    pr_warn("GPT:%lld != %lld\n", (long long)a, (long long)b);
}

// Warns about every difference between two valid copies.
void compare_gpts(const unsigned char *pgpt, const unsigned char *agpt, u64 lastlba)
{
    int error_found = 0;
    if (get_le64(pgpt + GH_MY_LBA) != get_le64(agpt + GH_ALTERNATE_LBA)) {
        warn_lba_pair("GPT:Primary header LBA != Alt. header alternate_lba\n", get_le64(pgpt + GH_MY_LBA),
                      get_le64(agpt + GH_ALTERNATE_LBA));
        error_found++;
    }
    if (get_le64(pgpt + GH_ALTERNATE_LBA) != get_le64(agpt + GH_MY_LBA)) {
        warn_lba_pair("GPT:Primary header alternate_lba != Alt. header my_lba\n",
                      get_le64(pgpt + GH_ALTERNATE_LBA), get_le64(agpt + GH_MY_LBA));
        error_found++;
    }
    if (get_le64(pgpt + GH_FIRST_USABLE_LBA) != get_le64(agpt + GH_FIRST_USABLE_LBA)) {
        warn_lba_pair("GPT:first_usable_lbas don't match.\n", get_le64(pgpt + GH_FIRST_USABLE_LBA),
                      get_le64(agpt + GH_FIRST_USABLE_LBA));
        error_found++;
    }
    if (get_le64(pgpt + GH_LAST_USABLE_LBA) != get_le64(agpt + GH_LAST_USABLE_LBA)) {
        warn_lba_pair("GPT:last_usable_lbas don't match.\n", get_le64(pgpt + GH_LAST_USABLE_LBA),
                      get_le64(agpt + GH_LAST_USABLE_LBA));
        error_found++;
    }
    if (memcmp(pgpt + GH_DISK_GUID, agpt + GH_DISK_GUID, 16) != 0) {
        pr_warn("GPT:disk_guids don't match.\n");
        error_found++;
    }
    if (get_le32(pgpt + GH_NUM_PARTITION_ENTRIES) != get_le32(agpt + GH_NUM_PARTITION_ENTRIES)) {
        pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", get_le32(pgpt + GH_NUM_PARTITION_ENTRIES),
                get_le32(agpt + GH_NUM_PARTITION_ENTRIES));
        error_found++;
    }
    if (get_le32(pgpt + GH_SIZEOF_PARTITION_ENTRY) != get_le32(agpt + GH_SIZEOF_PARTITION_ENTRY)) {
        pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
                get_le32(pgpt + GH_SIZEOF_PARTITION_ENTRY), get_le32(agpt + GH_SIZEOF_PARTITION_ENTRY));
        error_found++;
    }
    if (get_le32(pgpt + GH_PARTITION_ENTRY_ARRAY_CRC32) != get_le32(agpt + GH_PARTITION_ENTRY_ARRAY_CRC32)) {
        pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
                get_le32(pgpt + GH_PARTITION_ENTRY_ARRAY_CRC32), get_le32(agpt + GH_PARTITION_ENTRY_ARRAY_CRC32));
        error_found++;
    }
    if (get_le64(pgpt + GH_ALTERNATE_LBA) != lastlba) {
        warn_lba_pair("GPT:Primary header thinks Alt. header is not at the end of the disk.\n",
                      get_le64(pgpt + GH_ALTERNATE_LBA), lastlba);
        error_found++;
    }
    if (get_le64(agpt + GH_MY_LBA) != lastlba) {
        warn_lba_pair("GPT:Alternate GPT header not at the end of the disk.\n", get_le64(agpt + GH_MY_LBA),
                      lastlba);
        error_found++;
    }
    if (error_found)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// The protective (or hybrid) MBR a GPT disk carries in LBA 0.
bool is_pmbr_valid(struct parsed_partitions *state)
{
    unsigned char mbr[512];
    memset(mbr, 0, sizeof(mbr));
    read_lba(state, 0, mbr, sizeof(mbr));
    if (get_le16(mbr + 510) != MSDOS_MBR_SIGNATURE)
        return false;
    int part = -1;
    for (int i = 0; i < 4; i++) {
        const unsigned char *r = mbr + 446 + i * 16;
        if (r[4] == EFI_PMBR_OSTYPE_EFI_GPT && get_le32(r + 8) == 1) {
            part = i;
            break;
        }
    }
    if (part < 0)
        return false;
    bool hybrid = false;
    for (int i = 0; i < 4; i++) {
        u8 t = mbr[446 + i * 16 + 4];
        if (t != 0 && t != EFI_PMBR_OSTYPE_EFI_GPT)
            hybrid = true;
    }
    if (!hybrid) {
        u32 sz = get_le32(mbr + 446 + part * 16 + 12);
        u64 whole = state->capacity ? state->capacity - 1 : 0;
        if (sz != (u32)whole && sz != 0xFFFFFFFFu)
            pr_debug("GPT: mbr size in lba (%u) different than whole disk (%u).\n", sz, (u32)whole);
    }
    pr_debug("Device has a %s MBR\n", hybrid ? "hybrid" : "protective");
    return true;
}

void free_copy(struct gpt_copy *c)
{
    kfree(c->header);
    kfree(c->ptes);
    c->header = nullptr;
    c->ptes = nullptr;
}

bool find_valid_gpt(struct parsed_partitions *state, struct gpt_copy *chosen)
{
    u64 lastlba = last_lba(state);
    if (!force_gpt && !is_pmbr_valid(state))
        return false;

    struct gpt_copy p = {}, a = {};
    bool good_p = is_gpt_valid(state, 1, &p);
    bool good_a = false;
    if (good_p)
        good_a = is_gpt_valid(state, get_le64(p.header + GH_ALTERNATE_LBA), &a);
    if (!good_a && force_gpt)
        good_a = is_gpt_valid(state, lastlba, &a);
    if (!good_p && !good_a)
        return false;
    if (good_p && good_a)
        compare_gpts(p.header, a.header, lastlba);

    if (good_p) {
        *chosen = p;
        free_copy(&a);
        if (!good_a)
            pr_warn("Alternate GPT is invalid, using primary GPT.\n");
    } else {
        *chosen = a;
        pr_warn("Primary GPT is invalid, using alternate GPT.\n");
    }
    pr_debug("GUID Partition Table is valid!  Yea!\n");
    return true;
}

// The standard text form: the first three groups little-endian.
void guid_to_text(const unsigned char *g, char *out)
{
    static const char hex[] = "0123456789abcdef";
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    int o = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[o++] = '-';
        unsigned char b = g[order[i]];
        out[o++] = hex[b >> 4];
        out[o++] = hex[b & 15];
    }
    out[o] = '\0';
}

bool guid_is_zero(const unsigned char *g)
{
    for (int i = 0; i < 16; i++)
        if (g[i])
            return false;
    return true;
}

int __init force_gpt_fn(char *)
{
    force_gpt = 1;
    return 1;
}
__setup("gpt", force_gpt_fn);

} // namespace

extern "C" int efi_partition(struct parsed_partitions *state)
{
    struct gpt_copy gpt = {};
    if (!find_valid_gpt(state, &gpt))
        return 0;

    u64 lastlba = last_lba(state);
    sector_t f = part_sector_factor(state);

    // Only the entries that were read and checked with the header.
    for (u32 i = 0; i < gpt.num_entries && i < (u32)state->limit - 1; i++) {
        const unsigned char *e = gpt.ptes + (size_t)i * GPT_ENTRY_SIZE;
        u64 start = get_le64(e + GE_STARTING_LBA);
        u64 end = get_le64(e + GE_ENDING_LBA);
        if (guid_is_zero(e + GE_TYPE_GUID) || start > lastlba || end > lastlba)
            continue;
        int n = (int)i + 1;
        put_partition(state, n, start * f, (end - start + 1) * f);
        struct parsed_partition *p = &state->parts[n];
        if (memcmp(e + GE_TYPE_GUID, RAID_GUID, 16) == 0)
            p->flags = ADDPART_FLAG_RAID;
        guid_to_text(e + GE_UNIQUE_GUID, p->info.uuid);
        unsigned label_max = GE_NAME_UNITS < sizeof(p->info.volname) - 1 ? GE_NAME_UNITS
                                                                            : sizeof(p->info.volname) - 1;
        for (unsigned k = 0; k < label_max; k++) {
            u8 c = e[GE_NAME + 2 * k];
            if (c && !isprint(c))
                c = '!';
            p->info.volname[k] = c;
        }
        p->info.volname[label_max] = 0;
        p->has_info = true;
    }
    free_copy(&gpt);
    part_log(state, "\n");
    return 1;
}
