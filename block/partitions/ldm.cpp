// Windows dynamic disks: an MBR with a type 0x42 entry and the logical
// disk manager's database near the end of the disk.  The headers are
// checked in a fixed order, every record slot is read, records split over
// several slots are joined, and this disk's partitions are reported in
// order of their start.  Every field is read from inside the record that
// holds it: items are walked with ldm_relative, and fixed-size fields
// between items are checked against the record's length before use.
#include "check.h"

#include <tovix/hexdump.h>
#include <tovix/list.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr sector_t OFF_PRIV1 = 6;
constexpr sector_t OFF_PRIV2 = 1856;
constexpr sector_t OFF_PRIV3 = 2047;
constexpr sector_t OFF_TOCB1 = 1;
constexpr sector_t OFF_TOCB2 = 2;
constexpr sector_t OFF_TOCB3 = 2045;
constexpr sector_t OFF_TOCB4 = 2046;
constexpr sector_t OFF_VMDB = 17;
constexpr u64 LDM_DB_SIZE = 2048;
constexpr u8 LDM_PARTITION = 0x42;

constexpr u64 MAGIC_PRIVHEAD = 0x5052495648454144ULL; // "PRIVHEAD"
constexpr u64 MAGIC_TOCBLOCK = 0x544F43424C4F434BULL; // "TOCBLOCK"
constexpr u32 MAGIC_VMDB = 0x564D4442;                // "VMDB"
constexpr u32 MAGIC_VBLK = 0x56424C4B;                // "VBLK"

constexpr int VBLK_SIZE_HEAD = 16;
constexpr int VBLK_SIZE_FIXED = 0x18; // the fixed header every record starts with
constexpr int VBLK_SIZE_CMP3 = 22;
constexpr int VBLK_SIZE_DGR3 = 12;
constexpr int VBLK_SIZE_DGR4 = 44;
constexpr int VBLK_SIZE_DSK3 = 12;
constexpr int VBLK_SIZE_DSK4 = 45;
constexpr int VBLK_SIZE_PRT3 = 28;
constexpr int VBLK_SIZE_VOL5 = 58;

enum : u8 {
    VBLK_CMP3 = 0x32,
    VBLK_PRT3 = 0x33,
    VBLK_DSK3 = 0x34,
    VBLK_DSK4 = 0x44,
    VBLK_DGR3 = 0x35,
    VBLK_DGR4 = 0x45,
    VBLK_VOL5 = 0x51,
};

enum : u8 {
    VBLK_FLAG_COMP_STRIPE = 0x10,
    VBLK_FLAG_PART_INDEX = 0x08,
    VBLK_FLAG_DGR3_IDS = 0x08,
    VBLK_FLAG_DGR4_IDS = 0x08,
    VBLK_FLAG_VOLU_ID1 = 0x08,
    VBLK_FLAG_VOLU_ID2 = 0x20,
    VBLK_FLAG_VOLU_SIZE = 0x80,
    VBLK_FLAG_VOLU_DRIVE = 0x02,
};

constexpr int GUID_SIZE = 16;
constexpr int MAX_FRAGS = 4;

struct privhead {
    u16 ver_major;
    u16 ver_minor;
    u64 logical_disk_start;
    u64 logical_disk_size;
    u64 config_start;
    u64 config_size;
    u8 disk_id[GUID_SIZE];
};

struct tocblock {
    u8 bitmap1_name[16];
    u64 bitmap1_start;
    u64 bitmap1_size;
    u8 bitmap2_name[16];
    u64 bitmap2_start;
    u64 bitmap2_size;
};

struct vmdb {
    u16 ver_major;
    u16 ver_minor;
    u32 vblk_size;
    u32 vblk_offset;
    u32 last_vblk_seq;
};

struct vblk_comp {
    u8 state[16];
    u64 parent_id;
    u8 type;
    u8 children;
    u16 chunksize;
};

struct vblk_dgrp {
    u8 disk_id[64];
};

struct vblk_disk {
    u8 disk_id[GUID_SIZE];
    u8 alt_name[128];
};

struct vblk_part {
    u64 start;
    u64 size;
    u64 volume_offset;
    u64 parent_id;
    u64 disk_id;
    u8 partnum;
};

struct vblk_volu {
    u8 volume_type[16];
    u8 volume_state[16];
    u8 guid[16];
    u8 drive_hint[4];
    u64 size;
    u8 partition_type;
};

struct vblk {
    u8 name[64];
    u64 obj_id;
    u32 sequence;
    u8 flags;
    u8 type;
    union {
        struct vblk_comp comp;
        struct vblk_dgrp dgrp;
        struct vblk_disk disk;
        struct vblk_part part;
        struct vblk_volu volu;
    } vblk;
    struct list_head list;
};

struct frag {
    struct list_head list;
    u32 group;
    u8 num;
    u8 rec;
    u8 map;
    u8 data[];
};

struct ldmdb {
    struct privhead ph;
    struct tocblock toc;
    struct vmdb vm;
    struct list_head v_dgrp;
    struct list_head v_disk;
    struct list_head v_volu;
    struct list_head v_comp;
    struct list_head v_part;
};

__printf(3, 4) void ldm_printk(const char *level, const char *function, const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    printk("%s%s(): %s\n", level, function, text);
}

#define ldm_crit(f, ...) ldm_printk(KERN_CRIT, __func__, f, ##__VA_ARGS__)
#define ldm_error(f, ...) ldm_printk(KERN_ERR, __func__, f, ##__VA_ARGS__)
#define ldm_info(f, ...) ldm_printk(KERN_INFO, __func__, f, ##__VA_ARGS__)

// GUID text (8-4-4-4-12 hexadecimal digits) to 16 bytes in text order.
bool ldm_parse_guid(const u8 *src, u8 *dest)
{
    static const int size[] = {4, 2, 2, 2, 6};
    if (src[8] != '-' || src[13] != '-' || src[18] != '-' || src[23] != '-')
        return false;
    for (int j = 0; j < 5; j++, src++) {
        for (int i = 0; i < size[j]; i++, src += 2, dest++) {
            int hi = hex_to_bin((char)src[0]), lo = hex_to_bin((char)src[1]);
            if (hi < 0 || lo < 0)
                return false;
            *dest = (u8)(hi << 4 | lo);
        }
    }
    return true;
}

bool ldm_parse_privhead(const u8 *data, struct privhead *ph)
{
    if (get_be64(data) != MAGIC_PRIVHEAD) {
        ldm_error("Cannot find PRIVHEAD structure. LDM database is corrupt. Aborting.");
        return false;
    }
    ph->ver_major = get_be16(data + 0x0C);
    ph->ver_minor = get_be16(data + 0x0E);
    ph->logical_disk_start = get_be64(data + 0x11B);
    ph->logical_disk_size = get_be64(data + 0x123);
    ph->config_start = get_be64(data + 0x12B);
    ph->config_size = get_be64(data + 0x133);
    if (!(ph->ver_major == 2 && (ph->ver_minor == 11 || ph->ver_minor == 12))) {
        ldm_error("Expected PRIVHEAD version 2.11 or 2.12, got %d.%d. Aborting.", ph->ver_major, ph->ver_minor);
        return false;
    }
    if (ph->config_size != LDM_DB_SIZE)
        ldm_info("Database is normally %u bytes, it claims to be %llu bytes.", (unsigned)LDM_DB_SIZE,
                 (unsigned long long)ph->config_size);
    if (ph->logical_disk_size == 0 || ph->logical_disk_start > ph->config_start ||
        ph->logical_disk_size > ph->config_start - ph->logical_disk_start) {
        ldm_error("PRIVHEAD disk size doesn't match real disk size");
        return false;
    }
    if (!ldm_parse_guid(data + 0x30, ph->disk_id)) {
        ldm_error("PRIVHEAD contains an invalid GUID.");
        return false;
    }
    return true;
}

bool ldm_parse_tocblock(const u8 *data, struct tocblock *toc)
{
    if (get_be64(data) != MAGIC_TOCBLOCK) {
        ldm_crit("Cannot find TOCBLOCK, database may be corrupt.");
        return false;
    }
    memcpy(toc->bitmap1_name, data + 0x24, sizeof(toc->bitmap1_name));
    toc->bitmap1_name[sizeof(toc->bitmap1_name) - 1] = 0;
    toc->bitmap1_start = get_be64(data + 0x2E);
    toc->bitmap1_size = get_be64(data + 0x36);
    if (strncmp((const char *)toc->bitmap1_name, "config", sizeof(toc->bitmap1_name)) != 0) {
        ldm_crit("TOCBLOCK's first bitmap is '%s', should be '%s'.", (const char *)toc->bitmap1_name, "config");
        return false;
    }
    memcpy(toc->bitmap2_name, data + 0x46, sizeof(toc->bitmap2_name));
    toc->bitmap2_name[sizeof(toc->bitmap2_name) - 1] = 0;
    toc->bitmap2_start = get_be64(data + 0x50);
    toc->bitmap2_size = get_be64(data + 0x58);
    if (strncmp((const char *)toc->bitmap2_name, "log", sizeof(toc->bitmap2_name)) != 0) {
        ldm_crit("TOCBLOCK's second bitmap is '%s', should be '%s'.", (const char *)toc->bitmap2_name, "log");
        return false;
    }
    return true;
}

bool ldm_parse_vmdb(const u8 *data, struct vmdb *vm)
{
    if (get_be32(data) != MAGIC_VMDB) {
        ldm_crit("Cannot find the VMDB, database may be corrupt.");
        return false;
    }
    vm->ver_major = get_be16(data + 0x12);
    vm->ver_minor = get_be16(data + 0x14);
    if (vm->ver_major != 4 || vm->ver_minor != 10) {
        ldm_error("Expected VMDB version %d.%d, got %d.%d. Aborting.", 4, 10, vm->ver_major, vm->ver_minor);
        return false;
    }
    vm->vblk_size = get_be32(data + 0x08);
    // A slot must at least hold the fixed record header that is read from
    // every slot.
    if (vm->vblk_size < (u32)VBLK_SIZE_FIXED) {
        ldm_error("Illegal VBLK size");
        return false;
    }
    vm->vblk_offset = get_be32(data + 0x0C);
    vm->last_vblk_seq = get_be32(data + 0x04);
    return true;
}

bool ldm_compare_privheads(const struct privhead *a, const struct privhead *b)
{
    return a->ver_major == b->ver_major && a->ver_minor == b->ver_minor &&
           a->logical_disk_start == b->logical_disk_start && a->logical_disk_size == b->logical_disk_size &&
           a->config_start == b->config_start && a->config_size == b->config_size &&
           memcmp(a->disk_id, b->disk_id, GUID_SIZE) == 0;
}

bool ldm_compare_tocblocks(const struct tocblock *a, const struct tocblock *b)
{
    return a->bitmap1_start == b->bitmap1_start && a->bitmap1_size == b->bitmap1_size &&
           a->bitmap2_start == b->bitmap2_start && a->bitmap2_size == b->bitmap2_size &&
           strncmp((const char *)a->bitmap1_name, (const char *)b->bitmap1_name, sizeof(a->bitmap1_name)) == 0 &&
           strncmp((const char *)a->bitmap2_name, (const char *)b->bitmap2_name, sizeof(a->bitmap2_name)) == 0;
}

bool ldm_validate_privheads(struct parsed_partitions *state, struct privhead *ph1)
{
    static const sector_t off[3] = {OFF_PRIV1, OFF_PRIV2, OFF_PRIV3};
    struct privhead ph[3];
    memset(ph, 0, sizeof(ph));
    sector_t base = 0;
    for (int i = 0; i < 3; i++) {
        Sector sect;
        const u8 *data = read_part_sector(state, base + off[i], &sect);
        if (!data) {
            ldm_crit("Disk read failed.");
            return false;
        }
        bool ok = ldm_parse_privhead(data, &ph[i]);
        put_dev_sector(sect);
        if (!ok) {
            ldm_error("Cannot find PRIVHEAD %d.", i + 1);
            if (i < 2)
                return false;
            break;
        }
        if (i == 0)
            base = ph[0].config_start;
    }
    u64 num_sects = state->capacity;
    if (ph[0].config_start > num_sects || ph[0].config_size > num_sects - ph[0].config_start) {
        ldm_crit("Database extends beyond the end of the disk.");
        return false;
    }
    if (ph[0].logical_disk_start > ph[0].config_start ||
        ph[0].logical_disk_size > ph[0].config_start - ph[0].logical_disk_start) {
        ldm_crit("Disk and database overlap.");
        return false;
    }
    if (!ldm_compare_privheads(&ph[0], &ph[1])) {
        ldm_crit("Primary and backup PRIVHEADs don't match.");
        return false;
    }
    *ph1 = ph[0];
    return true;
}

bool bitmap_out_of_range(u64 start, u64 size, u64 limit) { return start > limit || size > limit - start; }

bool ldm_validate_tocblocks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
    const sector_t off[4] = {base + OFF_TOCB1, base + OFF_TOCB2, base + OFF_TOCB3, base + OFF_TOCB4};
    auto *tb = static_cast<struct tocblock *>(kzalloc(sizeof(struct tocblock) * 4, GFP_KERNEL_CTX));
    if (!tb) {
        ldm_crit("Out of memory.");
        return false;
    }
    bool result = false;
    int nr_tbs = 0;
    for (int i = 0; i < 4; i++) {
        Sector sect;
        const u8 *data = read_part_sector(state, off[i], &sect);
        if (!data) {
            ldm_error("Disk read failed for TOCBLOCK %d.", i);
            continue;
        }
        if (ldm_parse_tocblock(data, &tb[nr_tbs]))
            nr_tbs++;
        put_dev_sector(sect);
    }
    if (!nr_tbs) {
        ldm_crit("Failed to find a valid TOCBLOCK.");
        goto out;
    }
    if (bitmap_out_of_range(tb[0].bitmap1_start, tb[0].bitmap1_size, ldb->ph.config_size) ||
        bitmap_out_of_range(tb[0].bitmap2_start, tb[0].bitmap2_size, ldb->ph.config_size)) {
        ldm_crit("The bitmaps are out of range.  Giving up.");
        goto out;
    }
    for (int i = 1; i < nr_tbs; i++) {
        if (!ldm_compare_tocblocks(&tb[0], &tb[i])) {
            ldm_crit("TOCBLOCKs 0 and %d do not match.", i);
            goto out;
        }
    }
    ldb->toc = tb[0];
    result = true;
out:
    kfree(tb);
    return result;
}

bool ldm_validate_vmdb(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
    Sector sect;
    const u8 *data = read_part_sector(state, base + OFF_VMDB, &sect);
    if (!data) {
        ldm_crit("Disk read failed.");
        return false;
    }
    bool result = false;
    struct vmdb *vm = &ldb->vm;
    if (!ldm_parse_vmdb(data, vm))
        goto out;
    if (get_be16(data + 0x10) != 0x01) {
        ldm_crit("Database is not in a consistent state.  Aborting.");
        goto out;
    }
    if (vm->vblk_offset != 512)
        ldm_info("VBLKs start at offset 0x%04x.", vm->vblk_offset);
    if ((u64)(u32)(vm->vblk_size * vm->last_vblk_seq) > ldb->toc.bitmap1_size * 512) {
        ldm_crit("VMDB exceeds allowed size specified by TOCBLOCK.  Database is corrupt.  Aborting.");
        goto out;
    }
    result = true;
out:
    put_dev_sector(sect);
    return result;
}

// The offset of the item after the one at `base` + `offset`, or -1.  The
// length byte and the whole item must lie inside the record.
int ldm_relative(const u8 *buffer, int buflen, int base, int offset)
{
    base += offset;
    if (!buffer) {
        ldm_error("!buffer");
        return -1;
    }
    if (offset < 0) {
        ldm_error("offset (%d) < 0", offset);
        return -1;
    }
    if (base >= buflen) {
        ldm_error("base (%d) > buflen (%d)", base, buflen);
        return -1;
    }
    if (base + buffer[base] >= buflen) {
        ldm_error("base (%d) + buffer[base] (%d) >= buflen (%d)", base, buffer[base], buflen);
        return -1;
    }
    return buffer[base] + offset + 1;
}

u64 ldm_get_vnum(const u8 *block)
{
    u64 tmp = 0;
    u8 length = *block++;
    if (length && length <= 8) {
        while (length--)
            tmp = (tmp << 8) | *block++;
    } else {
        ldm_error("Illegal length %d.", length);
    }
    return tmp;
}

int ldm_get_vstr(const u8 *block, u8 *buffer, int buflen)
{
    int length = block[0];
    if (length + 1 > buflen) {
        ldm_error("Truncating string %d -> %d.", length, buflen);
        length = buflen - 1;
    }
    memcpy(buffer, block + 1, (size_t)length);
    buffer[length] = 0;
    return length;
}

bool ldm_parse_cmp3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int r_vstate = ldm_relative(buffer, buflen, 0x18, r_name);
    int r_child = ldm_relative(buffer, buflen, 0x1D, r_vstate);
    int r_parent = ldm_relative(buffer, buflen, 0x2D, r_child);
    int r_stripe = 0, len;
    if (buffer[0x12] & VBLK_FLAG_COMP_STRIPE) {
        r_stripe = ldm_relative(buffer, buflen, 0x2E, r_parent);
        int r_cols = ldm_relative(buffer, buflen, 0x2E, r_stripe);
        len = r_cols;
    } else {
        len = r_parent;
    }
    if (len < 0)
        return false;
    len += VBLK_SIZE_CMP3;
    if ((u32)len != get_be32(buffer + 0x14))
        return false;
    struct vblk_comp *comp = &vb->vblk.comp;
    ldm_get_vstr(buffer + 0x18 + r_name, comp->state, sizeof(comp->state));
    comp->type = buffer[0x18 + r_vstate];
    comp->children = (u8)ldm_get_vnum(buffer + 0x1D + r_vstate);
    comp->parent_id = ldm_get_vnum(buffer + 0x2D + r_child);
    comp->chunksize = r_stripe ? (u16)ldm_get_vnum(buffer + r_parent + 0x2E) : 0;
    return true;
}

bool ldm_parse_dgr3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
    int len;
    if (buffer[0x12] & VBLK_FLAG_DGR3_IDS) {
        int r_id1 = ldm_relative(buffer, buflen, 0x24, r_diskid);
        int r_id2 = ldm_relative(buffer, buflen, 0x24, r_id1);
        len = r_id2;
    } else {
        len = r_diskid;
    }
    if (len < 0)
        return false;
    len += VBLK_SIZE_DGR3;
    if ((u32)len != get_be32(buffer + 0x14))
        return false;
    ldm_get_vstr(buffer + 0x18 + r_name, vb->vblk.dgrp.disk_id, sizeof(vb->vblk.dgrp.disk_id));
    return true;
}

bool ldm_parse_dgr4(const u8 *buffer, int buflen, struct vblk *)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int len;
    if (buffer[0x12] & VBLK_FLAG_DGR4_IDS) {
        int r_id1 = ldm_relative(buffer, buflen, 0x44, r_name);
        int r_id2 = ldm_relative(buffer, buflen, 0x44, r_id1);
        len = r_id2;
    } else {
        len = r_name;
    }
    if (len < 0)
        return false;
    len += VBLK_SIZE_DGR4;
    return (u32)len == get_be32(buffer + 0x14);
}

bool ldm_parse_dsk3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int r_diskid = ldm_relative(buffer, buflen, 0x18, r_name);
    int r_altname = ldm_relative(buffer, buflen, 0x18, r_diskid);
    int len = r_altname;
    if (len < 0)
        return false;
    len += VBLK_SIZE_DSK3;
    if ((u32)len != get_be32(buffer + 0x14))
        return false;
    // The GUID text is 36 characters, whatever its length byte says.
    if (0x19 + r_name + 36 > buflen)
        return false;
    ldm_get_vstr(buffer + 0x18 + r_diskid, vb->vblk.disk.alt_name, sizeof(vb->vblk.disk.alt_name));
    return ldm_parse_guid(buffer + 0x19 + r_name, vb->vblk.disk.disk_id);
}

bool ldm_parse_dsk4(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    int len = r_name;
    if (len < 0)
        return false;
    len += VBLK_SIZE_DSK4;
    if ((u32)len != get_be32(buffer + 0x14))
        return false;
    if (0x18 + r_name + GUID_SIZE > buflen)
        return false;
    memcpy(vb->vblk.disk.disk_id, buffer + 0x18 + r_name, GUID_SIZE);
    return true;
}

bool ldm_parse_prt3(const u8 *buffer, int buflen, struct vblk *vb)
{
    int r_objid = ldm_relative(buffer, buflen, 0x18, 0);
    if (r_objid < 0) {
        ldm_error("r_objid %d < 0", r_objid);
        return false;
    }
    int r_name = ldm_relative(buffer, buflen, 0x18, r_objid);
    if (r_name < 0) {
        ldm_error("r_name %d < 0", r_name);
        return false;
    }
    int r_size = ldm_relative(buffer, buflen, 0x34, r_name);
    if (r_size < 0) {
        ldm_error("r_size %d < 0", r_size);
        return false;
    }
    int r_parent = ldm_relative(buffer, buflen, 0x34, r_size);
    if (r_parent < 0) {
        ldm_error("r_parent %d < 0", r_parent);
        return false;
    }
    int r_diskid = ldm_relative(buffer, buflen, 0x34, r_parent);
    if (r_diskid < 0) {
        ldm_error("r_diskid %d < 0", r_diskid);
        return false;
    }
    int len = r_diskid;
    if (buffer[0x12] & VBLK_FLAG_PART_INDEX) {
        int r_index = ldm_relative(buffer, buflen, 0x34, r_diskid);
        if (r_index < 0) {
            ldm_error("r_index %d < 0", r_index);
            return false;
        }
        // The index byte itself must be inside the record too.
        if (0x35 + r_diskid >= buflen)
            return false;
        len = r_index;
    }
    len += VBLK_SIZE_PRT3;
    if ((u32)len > get_be32(buffer + 0x14)) {
        ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)get_be32(buffer + 0x14));
        return false;
    }
    struct vblk_part *part = &vb->vblk.part;
    part->start = get_be64(buffer + 0x24 + r_name);
    part->volume_offset = get_be64(buffer + 0x2C + r_name);
    part->size = ldm_get_vnum(buffer + 0x34 + r_name);
    part->parent_id = ldm_get_vnum(buffer + 0x34 + r_size);
    part->disk_id = ldm_get_vnum(buffer + 0x34 + r_parent);
    part->partnum = (buffer[0x12] & VBLK_FLAG_PART_INDEX) ? buffer[0x35 + r_diskid] : 0;
    return true;
}

bool ldm_parse_vol5(const u8 *buffer, int buflen, struct vblk *vb)
{
    struct step {
        const char *name;
        int base;
        u8 flag; // 0: always present
    };
    static const step steps[] = {
        {"r_objid", 0x18, 0},
        {"r_name", 0x18, 0},
        {"r_vtype", 0x18, 0},
        {"r_disable_drive_letter", 0x18, 0},
        {"r_child", 0x2D, 0},
        {"r_size", 0x3D, 0},
        {"r_id1", 0x52, VBLK_FLAG_VOLU_ID1},
        {"r_id2", 0x52, VBLK_FLAG_VOLU_ID2},
        {"r_size2", 0x52, VBLK_FLAG_VOLU_SIZE},
        {"r_drive", 0x52, VBLK_FLAG_VOLU_DRIVE},
    };
    constexpr int n_steps = sizeof(steps) / sizeof(steps[0]);
    int r[n_steps];
    int prev = 0;
    u8 flags = buffer[0x12];
    for (int i = 0; i < n_steps; i++) {
        if (steps[i].flag && !(flags & steps[i].flag)) {
            r[i] = prev;
            continue;
        }
        r[i] = ldm_relative(buffer, buflen, steps[i].base, prev);
        if (r[i] < 0) {
            ldm_error("%s %d < 0", steps[i].name, r[i]);
            return false;
        }
        prev = r[i];
    }
    int r_name = r[1], r_disable_drive_letter = r[3], r_child = r[4], r_size = r[5], r_size2 = r[8];
    int len = r[9] + VBLK_SIZE_VOL5;
    if ((u32)len > get_be32(buffer + 0x14)) {
        ldm_error("len %d > BE32(buffer + 0x14) %d", len, (int)get_be32(buffer + 0x14));
        return false;
    }
    // The partition type and GUID sit between the size and the optional
    // items; they must be inside the record even when no item follows.
    if (0x52 + r_size > buflen)
        return false;
    struct vblk_volu *volu = &vb->vblk.volu;
    ldm_get_vstr(buffer + 0x18 + r_name, volu->volume_type, sizeof(volu->volume_type));
    memcpy(volu->volume_state, buffer + 0x18 + r_disable_drive_letter, sizeof(volu->volume_state));
    volu->size = ldm_get_vnum(buffer + 0x3D + r_child);
    volu->partition_type = buffer[0x41 + r_size];
    memcpy(volu->guid, buffer + 0x42 + r_size, sizeof(volu->guid));
    if (flags & VBLK_FLAG_VOLU_DRIVE)
        ldm_get_vstr(buffer + 0x52 + r_size2, volu->drive_hint, sizeof(volu->drive_hint));
    return true;
}

// `buf` holds `len` bytes, at least the fixed header.
bool ldm_parse_vblk(const u8 *buf, int len, struct vblk *vb)
{
    int r_objid = ldm_relative(buf, len, 0x18, 0);
    if (r_objid < 0) {
        ldm_error("VBLK header is corrupt.");
        return false;
    }
    vb->flags = buf[0x12];
    vb->type = buf[0x13];
    vb->obj_id = ldm_get_vnum(buf + 0x18);
    vb->name[0] = 0;
    // The type's own walk rejects a record whose name runs past its end.
    if (0x18 + r_objid < len && 0x18 + r_objid + buf[0x18 + r_objid] < len)
        ldm_get_vstr(buf + 0x18 + r_objid, vb->name, sizeof(vb->name));

    bool result = false;
    switch (vb->type) {
    case VBLK_CMP3:
        result = ldm_parse_cmp3(buf, len, vb);
        break;
    case VBLK_DSK3:
        result = ldm_parse_dsk3(buf, len, vb);
        break;
    case VBLK_DSK4:
        result = ldm_parse_dsk4(buf, len, vb);
        break;
    case VBLK_DGR3:
        result = ldm_parse_dgr3(buf, len, vb);
        break;
    case VBLK_DGR4:
        result = ldm_parse_dgr4(buf, len, vb);
        break;
    case VBLK_PRT3:
        result = ldm_parse_prt3(buf, len, vb);
        break;
    case VBLK_VOL5:
        result = ldm_parse_vol5(buf, len, vb);
        break;
    }
    if (!result)
        ldm_error("Failed to parse VBLK 0x%llx (type: 0x%02x).", (unsigned long long)vb->obj_id, vb->type);
    return result;
}

bool ldm_ldmdb_add(const u8 *data, int len, struct ldmdb *ldb)
{
    auto *vb = static_cast<struct vblk *>(kzalloc(sizeof(struct vblk), GFP_KERNEL_CTX));
    if (!vb) {
        ldm_crit("Out of memory.");
        return false;
    }
    if (!ldm_parse_vblk(data, len, vb)) {
        kfree(vb);
        return false;
    }
    switch (vb->type) {
    case VBLK_DGR3:
    case VBLK_DGR4:
        list_add(&vb->list, &ldb->v_dgrp);
        break;
    case VBLK_DSK3:
    case VBLK_DSK4:
        list_add(&vb->list, &ldb->v_disk);
        break;
    case VBLK_VOL5:
        list_add(&vb->list, &ldb->v_volu);
        break;
    case VBLK_CMP3:
        list_add(&vb->list, &ldb->v_comp);
        break;
    case VBLK_PRT3: {
        // Each disk's partitions in order of their start.
        struct list_head *item;
        list_for_each(item, &ldb->v_part) {
            struct vblk *v = list_entry(item, struct vblk, list);
            if (v->vblk.part.disk_id == vb->vblk.part.disk_id && v->vblk.part.start > vb->vblk.part.start) {
                list_add_tail(&vb->list, &v->list);
                return true;
            }
        }
        list_add_tail(&vb->list, &ldb->v_part);
        break;
    }
    }
    return true;
}

bool ldm_frag_add(const u8 *data, int size, struct list_head *frags)
{
    if (size < 2 * VBLK_SIZE_HEAD) {
        ldm_error("Value of size is to small.");
        return false;
    }
    u32 group = get_be32(data + 0x08);
    int rec = get_be16(data + 0x0C);
    int num = get_be16(data + 0x0E);
    if (num < 1 || num > MAX_FRAGS) {
        ldm_error("A VBLK claims to have %d parts.", num);
        return false;
    }
    if (rec >= num) {
        ldm_error("REC value (%d) exceeds NUM value (%d)", rec, num);
        return false;
    }
    struct frag *f = nullptr;
    struct list_head *item;
    list_for_each(item, frags) {
        struct frag *g = list_entry(item, struct frag, list);
        if (g->group == group) {
            f = g;
            break;
        }
    }
    if (!f) {
        f = static_cast<struct frag *>(
            kzalloc(sizeof(struct frag) + VBLK_SIZE_HEAD + (size_t)size * (size_t)num, GFP_KERNEL_CTX));
        if (!f) {
            ldm_crit("Out of memory.");
            return false;
        }
        f->group = group;
        f->num = (u8)num;
        f->rec = (u8)rec;
        f->map = (u8)(0xFF << num);
        list_add_tail(&f->list, frags);
    }
    if (rec >= f->num) {
        ldm_error("REC value (%d) exceeds NUM value (%d)", rec, f->num);
        return false;
    }
    if (f->map & (1 << rec)) {
        ldm_error("Duplicate VBLK, part %d.", rec);
        f->map &= 0x7F; // mark the group broken
        return false;
    }
    f->map |= (u8)(1 << rec);
    if (!rec)
        memcpy(f->data, data, VBLK_SIZE_HEAD);
    int body = size - VBLK_SIZE_HEAD;
    memcpy(f->data + VBLK_SIZE_HEAD + rec * body, data + VBLK_SIZE_HEAD, (size_t)body);
    return true;
}

void ldm_frag_free(struct list_head *frags)
{
    struct list_head *item, *tmp;
    list_for_each_safe(item, tmp, frags) {
        struct frag *f = list_entry(item, struct frag, list);
        list_del(item);
        kfree(f);
    }
}

bool ldm_frag_commit(struct list_head *frags, struct ldmdb *ldb)
{
    struct list_head *item;
    list_for_each(item, frags) {
        struct frag *f = list_entry(item, struct frag, list);
        if (f->map != 0xFF) {
            ldm_error("VBLK group %d is incomplete (0x%02x).", (int)f->group, f->map);
            return false;
        }
        if (!ldm_ldmdb_add(f->data, f->num * (int)ldb->vm.vblk_size, ldb))
            return false;
    }
    return true;
}

bool ldm_get_vblks(struct parsed_partitions *state, sector_t base, struct ldmdb *ldb)
{
    u32 size = ldb->vm.vblk_size;
    u32 perbuf = 512 / size;
    u32 skip = ldb->vm.vblk_offset >> 9;
    u32 finish = (u32)(size * ldb->vm.last_vblk_seq) >> 9;
    LIST_HEAD(frags);
    bool result = false;

    for (u32 s = skip; s < finish; s++) {
        Sector sect;
        const u8 *data = read_part_sector(state, base + OFF_VMDB + s, &sect);
        if (!data) {
            ldm_crit("Disk read failed.");
            goto out;
        }
        for (u32 v = 0; v < perbuf; v++, data += size) {
            if (get_be32(data) != MAGIC_VBLK) {
                ldm_error("Expected to find a VBLK.");
                put_dev_sector(sect);
                goto out;
            }
            int recs = get_be16(data + 0x0E);
            bool ok = true;
            if (recs == 1)
                ok = ldm_ldmdb_add(data, (int)size, ldb);
            else if (recs > 1)
                ok = ldm_frag_add(data, (int)size, &frags);
            if (!ok) {
                put_dev_sector(sect);
                goto out;
            }
        }
        put_dev_sector(sect);
    }
    result = ldm_frag_commit(&frags, ldb);
out:
    ldm_frag_free(&frags);
    return result;
}

void ldm_free_vblks(struct list_head *lh)
{
    struct list_head *item, *tmp;
    list_for_each_safe(item, tmp, lh) {
        struct vblk *vb = list_entry(item, struct vblk, list);
        list_del(item);
        kfree(vb);
    }
}

bool ldm_validate_partition_table(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *data = read_part_sector(state, 0, &sect);
    if (!data) {
        ldm_info("Disk read failed.");
        return false;
    }
    bool result = false;
    if (get_le16(data + 510) == 0xAA55) {
        for (int i = 0; i < 4; i++) {
            if (data[446 + i * 16 + 4] == LDM_PARTITION) {
                result = true;
                break;
            }
        }
    }
    put_dev_sector(sect);
    return result;
}

bool ldm_create_data_partitions(struct parsed_partitions *pp, const struct ldmdb *ldb)
{
    const struct vblk *disk = nullptr;
    struct list_head *item;
    list_for_each(item, &ldb->v_disk) {
        struct vblk *v = list_entry(item, struct vblk, list);
        if (memcmp(v->vblk.disk.disk_id, ldb->ph.disk_id, GUID_SIZE) == 0) {
            disk = v;
            break;
        }
    }
    if (!disk) {
        ldm_crit("Can't find the ID of this disk in the database.");
        return false;
    }
    part_log(pp, " [LDM]");
    int part_num = 1;
    list_for_each(item, &ldb->v_part) {
        struct vblk *v = list_entry(item, struct vblk, list);
        if (v->vblk.part.disk_id != disk->obj_id)
            continue;
        put_partition(pp, part_num, ldb->ph.logical_disk_start + v->vblk.part.start, v->vblk.part.size);
        part_num++;
    }
    part_log(pp, "\n");
    return true;
}

} // namespace

extern "C" int ldm_partition(struct parsed_partitions *state)
{
    if (!ldm_validate_partition_table(state))
        return 0;
    int result = -1;
    auto *ldb = static_cast<struct ldmdb *>(kzalloc(sizeof(struct ldmdb), GFP_KERNEL_CTX));
    if (!ldb) {
        ldm_crit("Out of memory.");
        return -1;
    }
    INIT_LIST_HEAD(&ldb->v_dgrp);
    INIT_LIST_HEAD(&ldb->v_disk);
    INIT_LIST_HEAD(&ldb->v_volu);
    INIT_LIST_HEAD(&ldb->v_comp);
    INIT_LIST_HEAD(&ldb->v_part);
    if (!ldm_validate_privheads(state, &ldb->ph))
        goto out;
    {
        sector_t base = ldb->ph.config_start;
        if (!ldm_validate_tocblocks(state, base, ldb) || !ldm_validate_vmdb(state, base, ldb))
            goto out;
        if (!ldm_get_vblks(state, base, ldb)) {
            ldm_crit("Failed to read the VBLKs from the database.");
            goto cleanup;
        }
    }
    if (ldm_create_data_partitions(state, ldb))
        result = 1;
cleanup:
    ldm_free_vblks(&ldb->v_dgrp);
    ldm_free_vblks(&ldb->v_disk);
    ldm_free_vblks(&ldb->v_volu);
    ldm_free_vblks(&ldb->v_comp);
    ldm_free_vblks(&ldb->v_part);
out:
    kfree(ldb);
    return result;
}
