// The disk side of data integrity: a disk's protection profile, its
// "integrity" directory, the protection data's segments in a request and
// the merge checks that keep them within the queue's limit.  Registration
// runs in the driver's probe context; the segment walks run with the
// queue lock held or on a request not yet queued.
#include <tovix/bio.h>
#include <tovix/blk_integrity.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#include "blk.h"

namespace {

struct kmem_cache *integrity_cachep;

struct integrity_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_integrity *, char *);
    ssize_t (*store)(struct blk_integrity *, const char *, size_t);
};

ssize_t integrity_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *bi = container_of(kobj, struct blk_integrity, kobj);
    auto *entry = container_of(attr, struct integrity_sysfs_entry, attr);
    return entry->show(bi, page);
}

ssize_t integrity_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t count)
{
    auto *bi = container_of(kobj, struct blk_integrity, kobj);
    auto *entry = container_of(attr, struct integrity_sysfs_entry, attr);
    if (!entry->store)
        return 0;
    return entry->store(bi, page, count);
}

ssize_t integrity_format_show(struct blk_integrity *bi, char *page)
{
    if (bi && bi->name)
        return sprintf(page, "%s\n", bi->name);
    return sprintf(page, "none\n");
}

ssize_t integrity_tag_size_show(struct blk_integrity *bi, char *page)
{
    return sprintf(page, "%u\n", bi ? bi->tag_size : 0u);
}

// Stores set or clear one flag by a decimal number; any text is accepted.
ssize_t integrity_flag_store(struct blk_integrity *bi, const char *page, size_t count, unsigned short flag)
{
    char *p = (char *)page;
    unsigned long val = simple_strtoul(p, &p, 10);
    if (val)
        bi->flags |= flag;
    else
        bi->flags &= (unsigned short)~flag;
    return (ssize_t)count;
}

ssize_t integrity_read_store(struct blk_integrity *bi, const char *page, size_t count)
{
    return integrity_flag_store(bi, page, count, INTEGRITY_FLAG_READ);
}
ssize_t integrity_read_show(struct blk_integrity *bi, char *page)
{
    return sprintf(page, "%d\n", (bi->flags & INTEGRITY_FLAG_READ) != 0);
}
ssize_t integrity_write_store(struct blk_integrity *bi, const char *page, size_t count)
{
    return integrity_flag_store(bi, page, count, INTEGRITY_FLAG_WRITE);
}
ssize_t integrity_write_show(struct blk_integrity *bi, char *page)
{
    return sprintf(page, "%d\n", (bi->flags & INTEGRITY_FLAG_WRITE) != 0);
}

struct integrity_sysfs_entry integrity_format_entry = {{"format", 0444}, integrity_format_show, nullptr};
struct integrity_sysfs_entry integrity_tag_size_entry = {{"tag_size", 0444}, integrity_tag_size_show, nullptr};
struct integrity_sysfs_entry integrity_read_entry = {{"read_verify", 0644}, integrity_read_show,
                                                      integrity_read_store};
struct integrity_sysfs_entry integrity_write_entry = {{"write_generate", 0644}, integrity_write_show,
                                                       integrity_write_store};

struct attribute *integrity_attrs[] = {
    &integrity_format_entry.attr,
    &integrity_tag_size_entry.attr,
    &integrity_read_entry.attr,
    &integrity_write_entry.attr,
    nullptr,
};

const struct sysfs_ops integrity_ops = {integrity_attr_show, integrity_attr_store};

void blk_integrity_release(struct kobject *kobj)
{
    auto *bi = container_of(kobj, struct blk_integrity, kobj);
    kmem_cache_free(integrity_cachep, bi);
}

int blk_dev_integrity_init(void)
{
    integrity_cachep = kmem_cache_create("blkdev_integrity", sizeof(struct blk_integrity), 0, SLAB_PANIC_ON_FAILURE,
                                         nullptr);
    return 0;
}

// Walks the protection vectors of a bio chain from each payload's position.
template <typename Fn> void for_each_integrity_vec(struct bio *bio, Fn fn)
{
    for (; bio; bio = bio->bi_next) {
        struct bio_integrity_payload *bip = bio->bi_integrity;
        if (!bip)
            continue;
        struct bvec_iter iter = bip->bip_iter;
        while (iter.bi_size) {
            struct bio_vec iv = bvec_iter_bvec(bip->bip_vec, iter);
            fn(iv);
            bvec_iter_advance(bip->bip_vec, &iter, iv.bv_len);
        }
    }
}

} // namespace

subsys_initcall(blk_dev_integrity_init);

extern "C" {

struct kobj_type integrity_ktype = {
    .release = blk_integrity_release,
    .sysfs_ops = &integrity_ops,
    .default_attrs = integrity_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

int blk_integrity_register(struct gendisk *disk, struct blk_integrity *template_)
{
    BUG_ON(disk == nullptr);
    struct blk_integrity *bi = disk->integrity;
    if (!bi) {
        bi = (struct blk_integrity *)kmem_cache_alloc(integrity_cachep, GFP_KERNEL_CTX | GFP_ZEROED);
        if (!bi)
            return -1;
        kobject_init(&bi->kobj, &integrity_ktype);
        bi->flags = INTEGRITY_FLAG_READ | INTEGRITY_FLAG_WRITE;
        unsigned short lbs = disk->queue ? queue_logical_block_size(disk->queue) : 0;
        bi->sector_size = lbs ? lbs : 512;
        disk->integrity = bi;
        // A disk already in sysfs shows its "integrity" directory at once.
        if (disk_to_dev(disk)->kobj.state_in_sysfs && blk_integrity_add(disk, &disk_to_dev(disk)->kobj))
            return -1;
    }
    if (template_) {
        bi->name = template_->name;
        bi->generate_fn = template_->generate_fn;
        bi->verify_fn = template_->verify_fn;
        bi->tuple_size = template_->tuple_size;
        bi->set_tag_fn = template_->set_tag_fn;
        bi->get_tag_fn = template_->get_tag_fn;
        bi->tag_size = template_->tag_size;
    } else {
        bi->name = "unsupported";
    }
    // Pages under write-back must not change under their records.
    if (disk->queue)
        disk->queue->backing_dev_info.capabilities |= BDICAP_STABLE_WRITES;
    return 0;
}

int blk_integrity_add(struct gendisk *disk, struct kobject *disk_kobj)
{
    struct blk_integrity *bi = disk->integrity;
    if (!bi)
        return 0;
    if (kobject_add(&bi->kobj, disk_kobj, "%s", "integrity")) {
        blk_integrity_unregister(disk);
        return -1;
    }
    kobject_uevent(&bi->kobj, KOBJ_ADD);
    return 0;
}

void blk_integrity_unregister(struct gendisk *disk)
{
    if (!disk || !disk->integrity)
        return;
    struct blk_integrity *bi = disk->integrity;
    if (disk->queue)
        disk->queue->backing_dev_info.capabilities &= ~BDICAP_STABLE_WRITES;
    if (bi->kobj.state_in_sysfs) {
        kobject_uevent(&bi->kobj, KOBJ_REMOVE);
        kobject_del(&bi->kobj);
    }
    kobject_put(&bi->kobj);
    disk->integrity = nullptr;
}

bool blk_integrity_is_initialized(struct gendisk *disk)
{
    struct blk_integrity *bi = disk->integrity;
    return bi && bi->name && strcmp(bi->name, "unsupported") != 0;
}

int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2)
{
    struct blk_integrity *b1 = gd1->integrity, *b2 = gd2->integrity;
    if (!b1 && !b2)
        return 0;
    if (!b1 || !b2)
        return -1;
    if (b1->sector_size != b2->sector_size) {
        pr_err("%s: %s/%s sector sz %u != %u\n", "blk_integrity_compare", gd1->disk_name, gd2->disk_name,
               b1->sector_size, b2->sector_size);
        return -1;
    }
    if (b1->tuple_size != b2->tuple_size) {
        pr_err("%s: %s/%s tuple sz %u != %u\n", "blk_integrity_compare", gd1->disk_name, gd2->disk_name,
               b1->tuple_size, b2->tuple_size);
        return -1;
    }
    if (b1->tag_size && b2->tag_size && b1->tag_size != b2->tag_size) {
        pr_err("%s: %s/%s tag sz %u != %u\n", "blk_integrity_compare", gd1->disk_name, gd2->disk_name,
               b1->tag_size, b2->tag_size);
        return -1;
    }
    if (strcmp(b1->name, b2->name)) {
        pr_err("%s: %s/%s type %s != %s\n", "blk_integrity_compare", gd1->disk_name, gd2->disk_name, b1->name,
               b2->name);
        return -1;
    }
    return 0;
}

int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio)
{
    struct bio_vec ivprv = {nullptr, 0, 0};
    bool prev = false;
    unsigned int seg_size = 0, nr_phys_segs = 0;
    for_each_integrity_vec(bio, [&](const struct bio_vec &iv) {
        if (prev && blk_bvec_segments_join(q, &ivprv, &iv, seg_size)) {
            seg_size += iv.bv_len;
        } else {
            nr_phys_segs++;
            seg_size = iv.bv_len;
        }
        prev = true;
        ivprv = iv;
    });
    return (int)nr_phys_segs;
}

int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
    struct bio_vec ivprv = {nullptr, 0, 0};
    struct scatterlist *sg = nullptr;
    unsigned int segments = 0;
    for_each_integrity_vec(bio, [&](const struct bio_vec &iv) {
        BUG_ON(((unsigned long)iv.bv_page & 3) != 0);
        if (sg && blk_bvec_segments_join(q, &ivprv, &iv, sg->length)) {
            sg->length += iv.bv_len;
        } else {
            sg = sg ? sg_next(sg) : sglist;
            sg_set_page(sg, iv.bv_page, iv.bv_len, iv.bv_offset);
            segments++;
        }
        ivprv = iv;
    });
    if (sg)
        sg_mark_end(sg);
    return (int)segments;
}

int blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio)
{
    struct bio *next = bio->bi_next;
    bio->bi_next = nullptr;
    int nr_integrity_segs = blk_rq_count_integrity_sg(q, bio);
    bio->bi_next = next;
    if (req->nr_integrity_segments + nr_integrity_segs > q->limits.max_integrity_segments)
        return -1;
    req->nr_integrity_segments = (unsigned short)(req->nr_integrity_segments + nr_integrity_segs);
    return 0;
}

int blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next)
{
    const bool a = req->bio && bio_integrity(req->bio);
    const bool b = next->bio && bio_integrity(next->bio);
    if (a != b)
        return -1;
    if (req->nr_integrity_segments + next->nr_integrity_segments > q->limits.max_integrity_segments)
        return -1;
    return 0;
}

} // extern "C"
