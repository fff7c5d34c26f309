// tbd: protection records.  Each 512-byte block of a disk with the profile
// has a record beside its data: the block's sector number and a sum of its
// bytes.  The block layer generates records for written data and verifies
// them after reads (the profile's functions below); the disk stores what a
// write brings and hands the stored records to a read, so a record damaged
// on the medium (tbd_integrity_corrupt) fails the read that meets it.
// Data the disk changes on its own (discard, write-same, pass-through
// writes, writes that come without records) gets records computed by the
// disk, as a disk formatted with protection does.
#include "tbd_internal.h"

#include <tovix/bio.h>
#include <tovix/blk_integrity.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

struct tbd_tuple {
    u32 ref; // low 32 bits of the block's sector number
    u32 sum; // tbd_sum of the block's bytes
};
static_assert(sizeof(struct tbd_tuple) == 8);

namespace {

constexpr unsigned int TBD_BLOCK = 512;

// Order-sensitive, so that swapped bytes do not cancel out.
struct tbd_sum {
    u32 value = 0;
    void add(const unsigned char *p, size_t len)
    {
        for (size_t i = 0; i < len; i++)
            value = ((value << 1) | (value >> 31)) + p[i] + 1;
    }
};

u32 block_sum(const void *data)
{
    tbd_sum s;
    s.add((const unsigned char *)data, TBD_BLOCK);
    return s.value;
}

void tbd_generate(struct blk_integrity_exchg *bix)
{
    auto *t = (struct tbd_tuple *)bix->prot_buf;
    const char *data = (const char *)bix->data_buf;
    for (unsigned int i = 0; i < bix->data_size / bix->sector_size; i++) {
        t[i].ref = (u32)(bix->sector + i);
        t[i].sum = block_sum(data + i * bix->sector_size);
    }
}

int tbd_verify(struct blk_integrity_exchg *bix)
{
    auto *t = (const struct tbd_tuple *)bix->prot_buf;
    const char *data = (const char *)bix->data_buf;
    for (unsigned int i = 0; i < bix->data_size / bix->sector_size; i++) {
        sector_t sector = bix->sector + i;
        if (t[i].ref != (u32)sector || t[i].sum != block_sum(data + i * bix->sector_size)) {
            pr_err("%s: protection record of sector %llu does not match\n", bix->disk_name,
                   (unsigned long long)sector);
            return -EIO;
        }
    }
    return 0;
}

struct blk_integrity tbd_profile = {
    .generate_fn = tbd_generate,
    .verify_fn = tbd_verify,
    .set_tag_fn = nullptr,
    .get_tag_fn = nullptr,
    .flags = 0,
    .tuple_size = sizeof(struct tbd_tuple),
    .sector_size = TBD_BLOCK,
    .tag_size = 0,
    .name = "tbd-sum",
    .kobj = {},
};

u64 nr_blocks(const struct tbd_device *dev) { return ((u64)dev->nr_pages << PAGE_SHIFT) / TBD_BLOCK; }

// Records of a write that came without any, from the bio's own data.
void records_from_data(struct tbd_device *dev, struct tbd_tuple *t, struct bio *bio)
{
    sector_t sector = bio->bi_iter.bi_sector;
    tbd_sum s;
    unsigned int in_block = 0;
    struct bvec_iter iter;
    struct bio_vec bv;
    bio_for_each_segment(bv, bio, iter) {
        const unsigned char *p = (const unsigned char *)kmap_atomic(bv.bv_page);
        unsigned int done = 0;
        while (done < bv.bv_len) {
            unsigned int n = bv.bv_len - done < TBD_BLOCK - in_block ? bv.bv_len - done : TBD_BLOCK - in_block;
            s.add(p + bv.bv_offset + done, n);
            done += n;
            in_block += n;
            if (in_block == TBD_BLOCK) {
                if (sector < nr_blocks(dev))
                    t[sector] = {(u32)sector, s.value};
                sector++;
                s = {};
                in_block = 0;
            }
        }
        kunmap_atomic((void *)p);
    }
}

// Moves records between the store and the bio's payload.
void move_records(struct tbd_tuple *t, struct bio *bio, bool to_store)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    char *rec = (char *)(t + bio->bi_iter.bi_sector);
    unsigned int left = bio_sectors(bio) * (unsigned int)sizeof(struct tbd_tuple);
    struct bvec_iter it = bip->bip_iter;
    while (it.bi_size && left) {
        struct bio_vec bv = bvec_iter_bvec(bip->bip_vec, it);
        unsigned int n = bv.bv_len < left ? bv.bv_len : left;
        char *p = (char *)kmap_atomic(bv.bv_page);
        if (to_store)
            memcpy(rec, p + bv.bv_offset, n);
        else
            memcpy(p + bv.bv_offset, rec, n);
        kunmap_atomic(p);
        rec += n;
        left -= n;
        bvec_iter_advance(bip->bip_vec, &it, n);
    }
}

} // namespace

void tbd_integrity_bio(struct tbd_device *dev, struct bio *bio)
{
    struct tbd_tuple *t = __atomic_load_n(&dev->tuples, __ATOMIC_ACQUIRE);
    if (!t || !bio_sectors(bio))
        return;
    // The caller checked the range against the storage.
    bool write = bio_data_dir(bio) == WRITE;
    if (bio->bi_integrity)
        move_records(t, bio, write);
    else if (write)
        records_from_data(dev, t, bio);
}

void tbd_integrity_refresh(struct tbd_device *dev, u64 first, u64 count)
{
    struct tbd_tuple *t = __atomic_load_n(&dev->tuples, __ATOMIC_ACQUIRE);
    if (!t)
        return;
    // Block numbers here are in the disk's logical blocks.
    u64 factor = dev->params.lbs / TBD_BLOCK;
    first *= factor;
    count *= factor;
    char block[TBD_BLOCK];
    for (u64 b = first; b < first + count && b < nr_blocks(dev); b++) {
        tbd_copy_out(dev, b * TBD_BLOCK, block, TBD_BLOCK);
        t[b] = {(u32)b, block_sum(block)};
    }
}

void tbd_integrity_teardown(struct tbd_device *dev)
{
    // The records stay with the driver's state, as the storage does:
    // a late call may still reach them.
    blk_integrity_unregister(dev->disk);
}

extern "C" {

int tbd_integrity_register(struct tbd_device *dev)
{
    if (dev->params.lbs != TBD_BLOCK)
        return -EINVAL;
    if (!dev->tuples) {
        auto *t = (struct tbd_tuple *)vzalloc((unsigned long)(nr_blocks(dev) * sizeof(struct tbd_tuple)));
        if (!t)
            return -ENOMEM;
        __atomic_store_n(&dev->tuples, t, __ATOMIC_RELEASE);
    }
    // From the data as it is now: the disk was formatted with records.
    tbd_integrity_refresh(dev, 0, nr_blocks(dev));
    dev->q->limits.max_integrity_segments = BLK_MAX_SEGMENTS;
    return blk_integrity_register(dev->disk, &tbd_profile) ? -ENOMEM : 0;
}

void tbd_integrity_unregister(struct tbd_device *dev) { blk_integrity_unregister(dev->disk); }

void tbd_integrity_corrupt(struct tbd_device *dev, sector_t sector)
{
    struct tbd_tuple *t = __atomic_load_n(&dev->tuples, __ATOMIC_ACQUIRE);
    if (t && sector < nr_blocks(dev))
        t[sector].sum ^= 0x5a5a5a5a;
}

} // extern "C"
