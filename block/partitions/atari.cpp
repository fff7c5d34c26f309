// Atari AHDI root sectors: four primary entries, XGM extension chains
// and the eight ICD entries.  A chain ends at `limit`, so a looping chain
// costs at most `limit` reads.
#include "check.h"

#include <tovix/ctype.h>
#include <tovix/printk.h>
#include <tovix/string.h>

namespace {
constexpr unsigned RS_ICDPART = 342;
constexpr unsigned RS_PART = 454;
constexpr unsigned PI_SIZE = 12;
constexpr int ICD_NPARTS = 8;
static_assert(RS_ICDPART + ICD_NPARTS * PI_SIZE + 12 + 4 == RS_PART);
static_assert(RS_PART + 4 * PI_SIZE == 502);

inline const unsigned char *part_info(const unsigned char *rs, int i) { return rs + RS_PART + (unsigned)i * PI_SIZE; }
inline const unsigned char *icd_info(const unsigned char *rs, int i) { return rs + RS_ICDPART + (unsigned)i * PI_SIZE; }
inline bool in_use(const unsigned char *pi) { return pi[0] & 1; }
inline u32 pi_st(const unsigned char *pi) { return get_be32(pi + 4); }
inline u32 pi_siz(const unsigned char *pi) { return get_be32(pi + 8); }
inline bool id_is(const unsigned char *pi, const char *id) { return memcmp(pi + 1, id, 3) == 0; }

bool valid_partition(const unsigned char *pi, u32 hd_size)
{
    return in_use(pi) && isalnum(pi[1]) && isalnum(pi[2]) && isalnum(pi[3]) && pi_st(pi) <= hd_size &&
           (u64)pi_st(pi) + pi_siz(pi) <= hd_size;
}

bool ok_icd_id(const unsigned char *pi)
{
    return id_is(pi, "GEM") || id_is(pi, "BGM") || id_is(pi, "LNX") || id_is(pi, "SWP") || id_is(pi, "RAW");
}
} // namespace

extern "C" int atari_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *rs = read_part_sector(state, 0, &sect);
    if (!rs)
        return -1;
    u32 hd_size = (u32)state->capacity;
    if (!valid_partition(part_info(rs, 0), hd_size) && !valid_partition(part_info(rs, 1), hd_size) &&
        !valid_partition(part_info(rs, 2), hd_size) && !valid_partition(part_info(rs, 3), hd_size)) {
        put_dev_sector(sect);
        return 0;
    }
    part_log(state, " AHDI");
    bool xgm_seen = false;
    int slot = 1;
    for (int i = 0; i < 4 && slot < state->limit; i++, slot++) {
        const unsigned char *pi = part_info(rs, i);
        if (!in_use(pi))
            continue;
        if (!id_is(pi, "XGM")) {
            put_partition(state, slot, pi_st(pi), pi_siz(pi));
            continue;
        }
        xgm_seen = true;
        part_log(state, " XGM<");
        u32 extensect = pi_st(pi);
        u32 partsect = extensect;
        for (;;) {
            Sector sect2;
            const unsigned char *xrs = read_part_sector(state, partsect, &sect2);
            if (!xrs) {
                printk(" block %ld read failed\n", (long)partsect);
                put_dev_sector(sect);
                return -1;
            }
            if (!in_use(part_info(xrs, 0))) {
                printk("\nFirst sub-partition in extended partition is not valid!\n");
                put_dev_sector(sect2);
                break;
            }
            put_partition(state, slot, (sector_t)partsect + pi_st(part_info(xrs, 0)), pi_siz(part_info(xrs, 0)));
            const unsigned char *link = part_info(xrs, 1);
            if (!in_use(link)) {
                put_dev_sector(sect2);
                break;
            }
            if (!id_is(link, "XGM")) {
                printk("\nID of extended partition is not XGM!\n");
                put_dev_sector(sect2);
                break;
            }
            partsect = pi_st(link) + extensect;
            put_dev_sector(sect2);
            if (++slot >= state->limit) {
                printk("\nMaximum number of partitions reached!\n");
                break;
            }
        }
        part_log(state, " >");
    }
    if (!xgm_seen && ok_icd_id(icd_info(rs, 0))) {
        part_log(state, " ICD<");
        for (int i = 0; i < ICD_NPARTS && slot < state->limit; i++, slot++) {
            const unsigned char *pi = icd_info(rs, i);
            if (in_use(pi) && ok_icd_id(pi))
                put_partition(state, slot, pi_st(pi), pi_siz(pi));
        }
        part_log(state, " >");
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
