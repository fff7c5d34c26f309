// The PC master boot record: four primary entries, the chain of extended
// boot records behind an extended entry, and the BSD, Minix, UnixWare and
// Solaris labels nested inside primary partitions.  Every loop here is
// bounded by the four entries, a label's fixed slot count, the scan's
// `limit` or the chain's link count, whatever the disk says.
#include "check.h"

#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

// Master boot record.
constexpr unsigned MBR_PART_OFFSET = 446;
constexpr unsigned MBR_ENTRY_SIZE = 16;
constexpr unsigned MBR_SIG_OFFSET = 510;
constexpr unsigned MBR_DISKSIG_OFFSET = 440;
// An entry (`partition`).
constexpr unsigned PE_BOOT_IND = 0;
constexpr unsigned PE_SYS_IND = 4;
constexpr unsigned PE_START_SECT = 8;
constexpr unsigned PE_NR_SECTS = 12;

enum : u8 {
    DOS_EXTENDED_PARTITION = 0x05,
    WIN98_EXTENDED_PARTITION = 0x0F,
    TOVIX_EXTENDED_PARTITION = 0x85,
    EFI_PMBR_OSTYPE_EFI_GPT = 0xEE,
    TOVIX_RAID_PARTITION = 0xFD,
    DM6_PARTITION = 0x54,
    EZD_PARTITION = 0x55,
    SOLARIS_X86_PARTITION = 0x82,
    TOVIX_SWAP_PARTITION = 0x82,
    TOVIX_DATA_PARTITION = 0x83,
    TOVIX_LVM_PARTITION = 0x8E,
    BSD_PARTITION = 0xA5,
    NETBSD_PARTITION = 0xA9,
    OPENBSD_PARTITION = 0xA6,
    MINIX_PARTITION = 0x81,
    UNIXWARE_PARTITION = 0x63,
    NEW_SOLARIS_X86_PARTITION = 0xBF,
};

constexpr int MAX_EXTENDED_LINKS = 100;

// BSD disk label, in the second sector of its partition.
constexpr u32 BSD_DISKMAGIC = 0x82564557;
constexpr unsigned BSD_NPARTITIONS_OFFSET = 138;
constexpr unsigned BSD_PARTITIONS_OFFSET = 148;
constexpr unsigned BSD_PART_SIZE = 16;
constexpr int BSD_MAXPARTITIONS = 16;

// UnixWare label, 29 sectors into its partition.
constexpr unsigned UNIXWARE_DISKSECTOR = 29;
constexpr u32 UNIXWARE_DISKMAGIC = 0xCA5E600D;
constexpr u32 UNIXWARE_DISKMAGIC2 = 0x600DDEEE;
constexpr unsigned UNIXWARE_VTOC_OFFSET = 156;
constexpr unsigned UNIXWARE_SLICE_OFFSET = UNIXWARE_VTOC_OFFSET + 60;
constexpr unsigned UNIXWARE_SLICE_SIZE = 12;
constexpr int UNIXWARE_NUMSLICE = 16;

// Solaris x86 VTOC, in the second sector of its partition.
constexpr u32 SOLARIS_X86_VTOC_SANE = 0x600DDEEE;
constexpr unsigned SOLARIS_SLICE_OFFSET = 72;
constexpr unsigned SOLARIS_SLICE_SIZE = 12;
constexpr int SOLARIS_X86_NUMSLICE = 16;

constexpr int MINIX_NR_SUBPARTITIONS = 4;

static_assert(BSD_PARTITIONS_OFFSET + BSD_MAXPARTITIONS * BSD_PART_SIZE == 404);
static_assert(UNIXWARE_SLICE_OFFSET + UNIXWARE_NUMSLICE * UNIXWARE_SLICE_SIZE == 408);
static_assert(SOLARIS_SLICE_OFFSET + SOLARIS_X86_NUMSLICE * SOLARIS_SLICE_SIZE == 264);

inline const unsigned char *mbr_entry(const unsigned char *sector, int i)
{
    return sector + MBR_PART_OFFSET + (unsigned)i * MBR_ENTRY_SIZE;
}

inline bool msdos_magic_present(const unsigned char *sector)
{
    return sector[MBR_SIG_OFFSET] == 0x55 && sector[MBR_SIG_OFFSET + 1] == 0xAA;
}

inline bool is_extended_type(u8 t)
{
    return t == DOS_EXTENDED_PARTITION || t == WIN98_EXTENDED_PARTITION || t == TOVIX_EXTENDED_PARTITION;
}

inline u8 sys_ind(const unsigned char *p) { return p[PE_SYS_IND]; }
inline u32 start_sect(const unsigned char *p) { return get_le32(p + PE_START_SECT); }
inline u32 nr_sects(const unsigned char *p) { return get_le32(p + PE_NR_SECTS); }

void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
    if (slot < 0 || slot >= state->limit)
        return;
    struct parsed_partition *p = &state->parts[slot];
    snprintf(p->info.uuid, sizeof(p->info.uuid), "%08x-%02x", disksig, slot);
    p->info.volname[0] = 0;
    p->has_info = true;
}

void set_flags(struct parsed_partitions *state, int slot, int flags)
{
    if (slot >= 0 && slot < state->limit)
        state->parts[slot].flags = flags;
}

// An AIX physical volume: the AIX magic, no entry of a type a PC table
// would use, and the LVM record in sector 7.
bool aix_magic_present(struct parsed_partitions *state, const unsigned char *sector)
{
    static const unsigned char aix_magic[4] = {0xC9, 0xC2, 0xD4, 0xC1};
    if (memcmp(sector, aix_magic, 4) != 0)
        return false;
    for (int i = 0; i < 4; i++) {
        u8 t = sys_ind(mbr_entry(sector, i));
        if (t == TOVIX_SWAP_PARTITION || t == TOVIX_DATA_PARTITION || t == TOVIX_LVM_PARTITION ||
            t == TOVIX_RAID_PARTITION || is_extended_type(t))
            return false;
    }
    Sector sect;
    const unsigned char *d = read_part_sector(state, 7, &sect);
    if (!d)
        return false;
    bool ret = memcmp(d, "_LVM", 4) == 0;
    put_dev_sector(sect);
    return ret;
}

// A FAT boot sector written to a disk without a partition table.
bool msdos_fat_valid(const unsigned char *sector)
{
    u16 reserved = get_le16(sector + 14);
    u8 fats = sector[16];
    u8 media = sector[21];
    bool media_ok = media == 0xF0 || media >= 0xF8;
    return reserved && fats && media_ok;
}

// Logical partitions: numbered from `next` (5 at first) in chain order.
// Every link is relative to the first extended partition.
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig)
{
    sector_t this_sector = first_sector;
    sector_t this_size = first_size;
    sector_t f = part_sector_factor(state);
    int loopct = 0;

    for (;;) {
        if (++loopct > MAX_EXTENDED_LINKS)
            return;
        if (state->next >= state->limit)
            return;
        Sector sect;
        const unsigned char *data = read_part_sector(state, this_sector, &sect);
        if (!data)
            return;
        if (!msdos_magic_present(data)) {
            put_dev_sector(sect);
            return;
        }
        for (int i = 0; i < 4; i++) {
            const unsigned char *p = mbr_entry(data, i);
            if (!nr_sects(p) || is_extended_type(sys_ind(p)))
                continue;
            sector_t offs = (sector_t)start_sect(p) * f;
            sector_t size = (sector_t)nr_sects(p) * f;
            sector_t next = this_sector + offs;
            // Entries 3 and 4 must stay inside the extended partition.
            if (i >= 2) {
                if (offs + size > this_size)
                    continue;
                if (next < first_sector)
                    continue;
                if (next + size > first_sector + first_size)
                    continue;
            }
            put_partition(state, state->next, next, size);
            set_info(state, state->next, disksig);
            if (sys_ind(p) == TOVIX_RAID_PARTITION)
                set_flags(state, state->next, ADDPART_FLAG_RAID);
            loopct = 0;
            if (++state->next >= state->limit) {
                put_dev_sector(sect);
                return;
            }
        }
        int i;
        for (i = 0; i < 4; i++) {
            const unsigned char *p = mbr_entry(data, i);
            if (nr_sects(p) && is_extended_type(sys_ind(p)))
                break;
        }
        if (i == 4) {
            put_dev_sector(sect);
            return;
        }
        const unsigned char *link = mbr_entry(data, i);
        this_sector = first_sector + (sector_t)start_sect(link) * f;
        this_size = (sector_t)nr_sects(link) * f;
        put_dev_sector(sect);
    }
}

void parse_bsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin, const char *flavour)
{
    Sector sect;
    const unsigned char *l = read_part_sector(state, offset + 1, &sect);
    if (!l)
        return;
    if (get_le32(l) != BSD_DISKMAGIC) {
        put_dev_sector(sect);
        return;
    }
    part_logf(state, " %s%d: <%s:", state->name, origin, flavour);
    int npartitions = get_le16(l + BSD_NPARTITIONS_OFFSET);
    int max = npartitions < BSD_MAXPARTITIONS ? npartitions : BSD_MAXPARTITIONS;
    for (int i = 0; i < max; i++) {
        if (state->next >= state->limit)
            break;
        const unsigned char *p = l + BSD_PARTITIONS_OFFSET + (unsigned)i * BSD_PART_SIZE;
        if (p[12] == 0) // p_fstype: unused
            continue;
        sector_t bsd_start = get_le32(p + 4);
        sector_t bsd_size = get_le32(p);
        // The label's own copy of the whole parent partition.
        if (offset == bsd_start && size == bsd_size)
            continue;
        if (offset > bsd_start || offset + size < bsd_start + bsd_size) {
            part_log(state, "bad subpartition - ignored\n");
            continue;
        }
        put_partition(state, state->next++, bsd_start, bsd_size);
    }
    put_dev_sector(sect);
    if (npartitions > max)
        part_logf(state, " (ignored %d more)", npartitions - max);
    part_log(state, " >\n");
}

void parse_freebsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
    parse_bsd(state, offset, size, origin, "bsd");
}

void parse_netbsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
    parse_bsd(state, offset, size, origin, "netbsd");
}

void parse_openbsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
    parse_bsd(state, offset, size, origin, "openbsd");
}

void parse_minix(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
    Sector sect;
    const unsigned char *data = read_part_sector(state, offset, &sect);
    if (!data)
        return;
    if (msdos_magic_present(data) && sys_ind(mbr_entry(data, 0)) == MINIX_PARTITION) {
        part_logf(state, " %s%d: <minix:", state->name, origin);
        for (int i = 0; i < MINIX_NR_SUBPARTITIONS; i++) {
            if (state->next >= state->limit)
                break;
            const unsigned char *p = mbr_entry(data, i);
            if (sys_ind(p) == MINIX_PARTITION)
                put_partition(state, state->next++, start_sect(p), nr_sects(p));
        }
        part_log(state, " >\n");
    }
    put_dev_sector(sect);
}

void parse_unixware(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
    Sector sect;
    const unsigned char *l = read_part_sector(state, offset + UNIXWARE_DISKSECTOR, &sect);
    if (!l)
        return;
    if (get_le32(l + 4) != UNIXWARE_DISKMAGIC || get_le32(l + UNIXWARE_VTOC_OFFSET) != UNIXWARE_DISKMAGIC2) {
        put_dev_sector(sect);
        return;
    }
    part_logf(state, " %s%d: <unixware:", state->name, origin);
    // Slice 0 is the whole disk.
    for (int i = 1; i < UNIXWARE_NUMSLICE; i++) {
        if (state->next >= state->limit)
            break;
        const unsigned char *p = l + UNIXWARE_SLICE_OFFSET + (unsigned)i * UNIXWARE_SLICE_SIZE;
        if (get_le16(p))
            put_partition(state, state->next++, get_le32(p + 4), get_le32(p + 8));
    }
    put_dev_sector(sect);
    part_log(state, " >\n");
}

void parse_solaris_x86(struct parsed_partitions *state, sector_t offset, sector_t, int origin)
{
    Sector sect;
    const unsigned char *v = read_part_sector(state, offset + 1, &sect);
    if (!v)
        return;
    if (get_le32(v + 12) != SOLARIS_X86_VTOC_SANE) {
        put_dev_sector(sect);
        return;
    }
    part_logf(state, " %s%d: <solaris:", state->name, origin);
    u32 version = get_le32(v + 16);
    if (version != 1) {
        part_logf(state, "  cannot handle version %d vtoc>\n", (int)version);
        put_dev_sector(sect);
        return;
    }
    int max_nparts = get_le16(v + 30) <= 8 ? 8 : SOLARIS_X86_NUMSLICE;
    for (int i = 0; i < max_nparts && state->next < state->limit; i++) {
        const unsigned char *s = v + SOLARIS_SLICE_OFFSET + (unsigned)i * SOLARIS_SLICE_SIZE;
        sector_t start = get_le32(s + 4);
        sector_t length = get_le32(s + 8);
        if (length == 0)
            continue;
        part_logf(state, " [s%d]", i);
        put_partition(state, state->next++, offset + start, length);
    }
    put_dev_sector(sect);
    part_log(state, " >\n");
}

struct subtype {
    u8 type;
    void (*parse)(struct parsed_partitions *, sector_t, sector_t, int);
};

constexpr subtype subtypes[] = {
    {BSD_PARTITION, parse_freebsd},
    {NETBSD_PARTITION, parse_netbsd},
    {OPENBSD_PARTITION, parse_openbsd},
    {MINIX_PARTITION, parse_minix},
    {UNIXWARE_PARTITION, parse_unixware},
    {SOLARIS_X86_PARTITION, parse_solaris_x86},
    {NEW_SOLARIS_X86_PARTITION, parse_solaris_x86},
};

} // namespace

extern "C" int msdos_partition(struct parsed_partitions *state)
{
    sector_t f = part_sector_factor(state);
    Sector sect;
    const unsigned char *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;

    if (aix_magic_present(state, data)) {
        put_dev_sector(sect);
        part_log(state, " [AIX]");
        return 0;
    }
    if (!msdos_magic_present(data)) {
        put_dev_sector(sect);
        return 0;
    }
    // A boot indicator other than 0 and 0x80 is no partition table,
    // though it may be a FAT file system written to the whole disk.
    for (int slot = 1; slot <= 4; slot++) {
        u8 boot = mbr_entry(data, slot - 1)[PE_BOOT_IND];
        if (boot != 0 && boot != 0x80) {
            if (slot == 1 && msdos_fat_valid(data)) {
                put_dev_sector(sect);
                part_log(state, "\n");
                return 1;
            }
            put_dev_sector(sect);
            return 0;
        }
    }
    for (int i = 0; i < 4; i++) {
        if (sys_ind(mbr_entry(data, i)) == EFI_PMBR_OSTYPE_EFI_GPT) {
            put_dev_sector(sect);
            return 0;
        }
    }

    u32 disksig = get_le32(data + MBR_DISKSIG_OFFSET);
    state->next = 5;
    for (int slot = 1; slot <= 4; slot++) {
        const unsigned char *p = mbr_entry(data, slot - 1);
        if (!nr_sects(p))
            continue;
        sector_t start = (sector_t)start_sect(p) * f;
        sector_t size = (sector_t)nr_sects(p) * f;
        if (is_extended_type(sys_ind(p))) {
            // Only a small placeholder, so that the extended partition
            // as a whole cannot be overwritten through it.
            sector_t n = f > 2 ? f : 2;
            put_partition(state, slot, start, size < n ? size : n);
            part_log(state, " <");
            parse_extended(state, start, size, disksig);
            part_log(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_info(state, slot, disksig);
        if (sys_ind(p) == TOVIX_RAID_PARTITION)
            set_flags(state, slot, ADDPART_FLAG_RAID);
        if (sys_ind(p) == DM6_PARTITION)
            part_log(state, "[DM]");
        if (sys_ind(p) == EZD_PARTITION)
            part_log(state, "[EZD]");
    }
    part_log(state, "\n");

    for (int slot = 1; slot <= 4; slot++) {
        const unsigned char *p = mbr_entry(data, slot - 1);
        if (!nr_sects(p))
            continue;
        for (const subtype &st : subtypes) {
            if (st.type == sys_ind(p)) {
                st.parse(state, (sector_t)start_sect(p) * f, (sector_t)nr_sects(p) * f, slot);
                break;
            }
        }
    }
    put_dev_sector(sect);
    return 1;
}
