// Data integrity: disks that keep a protection record beside every
// hardware sector.  A driver registers a profile on its gendisk (record
// size per sector, functions that generate records for written data and
// verify them for read data); from then on every read and write bio of
// the disk carries a protection buffer (the payload), generated in the
// submitter's context before queueing and verified after a read on the
// "kintegrityd" work queue, never in the completion interrupt.  A bio's
// decision is taken once, in bio_integrity_enabled; the record's flags may
// change through sysfs at any time.
#pragma once

#include <tovix/bio.h>
#include <tovix/kobject.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct gendisk;
struct request;
struct request_queue;
struct scatterlist;

struct blk_integrity_exchg {
    void *prot_buf;
    void *data_buf;
    sector_t sector;
    unsigned int data_size;
    unsigned short sector_size;
    const char *disk_name;
};

typedef void(integrity_gen_fn)(struct blk_integrity_exchg *);
typedef int(integrity_vrfy_fn)(struct blk_integrity_exchg *);
typedef void(integrity_set_tag_fn)(void *, void *, unsigned int);
typedef void(integrity_get_tag_fn)(void *, void *, unsigned int);

struct blk_integrity {
    integrity_gen_fn *generate_fn;
    integrity_vrfy_fn *verify_fn;
    integrity_set_tag_fn *set_tag_fn;
    integrity_get_tag_fn *get_tag_fn;
    unsigned short flags;
    unsigned short tuple_size;
    unsigned short sector_size;
    unsigned short tag_size;
    const char *name;
    struct kobject kobj;
};

// blk_integrity.flags
constexpr unsigned short INTEGRITY_FLAG_READ = 2;
constexpr unsigned short INTEGRITY_FLAG_WRITE = 4;

struct bio_integrity_payload {
    struct bio *bip_bio;
    struct bvec_iter bip_iter;
    void *bip_buf;
    bio_end_io_t *bip_end_io;
    unsigned short bip_slab;
    unsigned short bip_vcnt;
    unsigned short bip_max_vcnt; // entries bip_vec has room for
    unsigned int bip_owns_buf : 1;
    struct work_struct bip_work;
    struct bio_vec *bip_vec;
    struct bio_vec bip_inline_vecs[];
};

constexpr unsigned int BIP_INLINE_VECS = 4;
constexpr unsigned short BIP_SLAB_INLINE = 15;

extern "C" {
// Disk side.
int blk_integrity_register(struct gendisk *disk, struct blk_integrity *template_);
void blk_integrity_unregister(struct gendisk *disk);
int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2);
bool blk_integrity_is_initialized(struct gendisk *disk);
// Shows the record's "integrity" directory under the disk's own.
int blk_integrity_add(struct gendisk *disk, struct kobject *disk_kobj);
int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio);
int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist);
int blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio);
int blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next);
extern struct kobj_type integrity_ktype;

// Bio side.
bool bio_integrity_enabled(struct bio *bio);
int bio_integrity_prep(struct bio *bio);
struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs);
void bio_integrity_free(struct bio *bio);
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void bio_integrity_endio(struct bio *bio, int error);
void bio_integrity_advance(struct bio *bio, unsigned int bytes_done);
void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors);
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask);
int bio_integrity_tag_size(struct bio *bio);
int bio_integrity_set_tag(struct bio *bio, void *tag_buf, unsigned int len);
int bio_integrity_get_tag(struct bio *bio, void *tag_buf, unsigned int len);
int bioset_integrity_create(struct bio_set *bs, int pool_size);
void bioset_integrity_free(struct bio_set *bs);
}

