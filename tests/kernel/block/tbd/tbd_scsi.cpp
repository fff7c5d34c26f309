// tbd: the SCSI commands a pass-through request (SG_IO, bsg) may carry.
// A small disk's set: TEST UNIT READY, INQUIRY, READ CAPACITY(10),
// READ(10), WRITE(10) and SYNCHRONIZE CACHE(10).  Anything else ends in
// CHECK CONDITION with fixed-format sense data, sense key ILLEGAL REQUEST.
// Only request-based queues take such requests; a bio-based disk answers
// the pass-through ioctls as a disk without them does.
#include "tbd_internal.h"

#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/scsi_ioctl.h>
#include <tovix/string.h>

namespace {

// Operation codes.
constexpr unsigned char TEST_UNIT_READY = 0x00;
constexpr unsigned char INQUIRY = 0x12;
constexpr unsigned char READ_CAPACITY_10 = 0x25;
constexpr unsigned char READ_10 = 0x28;
constexpr unsigned char WRITE_10 = 0x2a;
constexpr unsigned char SYNCHRONIZE_CACHE_10 = 0x35;

// Status, sense key and additional sense codes.
constexpr int STATUS_CHECK_CONDITION = 0x02;
constexpr unsigned char KEY_ILLEGAL_REQUEST = 0x05;
constexpr unsigned char ASC_INVALID_OPCODE = 0x20;
constexpr unsigned char ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr unsigned char ASC_INVALID_FIELD_IN_CDB = 0x24;

constexpr unsigned int FIXED_SENSE_LEN = 18;
constexpr unsigned int INQUIRY_LEN = 36;

u32 get_be32(const unsigned char *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
unsigned int get_be16(const unsigned char *p) { return (unsigned int)p[0] << 8 | p[1]; }
void put_be32(unsigned char *p, u32 v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Ends the command in CHECK CONDITION with fixed-format sense data.
int check_condition(struct request *rq, unsigned char key, unsigned char asc)
{
    rq->errors = STATUS_CHECK_CONDITION;
    if (rq->sense) {
        auto *s = (unsigned char *)rq->sense;
        memset(s, 0, FIXED_SENSE_LEN);
        s[0] = 0x70; // current error, fixed format
        s[2] = key;
        s[7] = FIXED_SENSE_LEN - 8;
        s[12] = asc;
        rq->sense_len = FIXED_SENSE_LEN;
    }
    return -EIO;
}

// Walks the request's data: fn(kernel address, length, byte offset in the
// data) for up to limit bytes; returns the bytes walked.
template <typename Fn> unsigned int each_data_piece(struct request *rq, unsigned int limit, Fn fn)
{
    unsigned int done = 0;
    struct bio *bio;
    __rq_for_each_bio(bio, rq) {
        struct bvec_iter iter;
        struct bio_vec bv;
        bio_for_each_segment(bv, bio, iter) {
            if (done >= limit)
                return done;
            unsigned int n = bv.bv_len < limit - done ? bv.bv_len : limit - done;
            char *p = (char *)kmap_atomic(bv.bv_page);
            fn(p + bv.bv_offset, n, done);
            kunmap_atomic(p);
            done += n;
        }
    }
    return done;
}

// Hands a reply of len bytes to a command that reads; the rest of the
// buffer is the residual count.
int reply(struct request *rq, const unsigned char *data, unsigned int len)
{
    unsigned int moved = each_data_piece(rq, len, [&](char *p, unsigned int n, unsigned int at) {
        memcpy(p, data + at, n);
    });
    rq->resid_len = blk_rq_bytes(rq) - moved;
    return 0;
}

int inquiry(struct tbd_device *dev, struct request *rq, const unsigned char *cdb)
{
    // Vital product data pages are not offered.
    if (cdb[1] & 0x01 || cdb[2])
        return check_condition(rq, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
    unsigned char data[INQUIRY_LEN] = {};
    data[0] = 0x00; // direct-access block device
    data[1] = (dev->disk->flags & GENHD_FL_REMOVABLE) ? 0x80 : 0;
    data[2] = 0x05; // version
    data[3] = 0x02; // response data format
    data[4] = INQUIRY_LEN - 5;
    memcpy(data + 8, "TOVIX   ", 8);
    memcpy(data + 16, "tbd             ", 16);
    memcpy(data + 32, "0001", 4);
    unsigned int alloc = get_be16(cdb + 3);
    return reply(rq, data, alloc < INQUIRY_LEN ? alloc : INQUIRY_LEN);
}

int read_capacity(struct tbd_device *dev, struct request *rq)
{
    unsigned int lbs = dev->params.lbs;
    u64 blocks = ((u64)get_capacity(dev->disk) << 9) / lbs;
    unsigned char data[8];
    put_be32(data, blocks > 0xffffffffull ? 0xffffffffu : (u32)(blocks - 1));
    put_be32(data + 4, lbs);
    return reply(rq, data, sizeof(data));
}

int read_write(struct tbd_device *dev, struct request *rq, const unsigned char *cdb, bool write)
{
    unsigned int lbs = dev->params.lbs;
    u64 lba = get_be32(cdb + 2);
    u64 count = get_be16(cdb + 7);
    u64 blocks = ((u64)get_capacity(dev->disk) << 9) / lbs;
    if (lba + count > blocks)
        return check_condition(rq, KEY_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    u64 bytes = count * lbs;
    // The buffer must hold the whole transfer; a longer one keeps its tail.
    if (bytes > blk_rq_bytes(rq) || (bytes && write != (rq_data_dir(rq) == WRITE)))
        return check_condition(rq, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
    u64 base = lba * lbs;
    each_data_piece(rq, (unsigned int)bytes, [&](char *p, unsigned int n, unsigned int at) {
        if (write)
            tbd_copy_in(dev, base + at, p, n);
        else
            tbd_copy_out(dev, base + at, p, n);
    });
    if (write)
        tbd_integrity_refresh(dev, lba, count);
    rq->resid_len = blk_rq_bytes(rq) - (unsigned int)bytes;
    return 0;
}

} // namespace

int tbd_scsi_execute(struct tbd_device *dev, struct request *rq)
{
    if (rq->cmd_type != REQ_TYPE_BLOCK_PC)
        return -EIO;
    atomic_inc(&dev->scsi_commands);
    rq->errors = 0;
    const unsigned char *cdb = rq->cmd;
    if (!rq->cmd_len)
        return check_condition(rq, KEY_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    switch (cdb[0]) {
    case SYNCHRONIZE_CACHE_10:
        tbd_flush_cache(dev);
        rq->resid_len = blk_rq_bytes(rq);
        return 0;
    case TEST_UNIT_READY:
        rq->resid_len = blk_rq_bytes(rq);
        return 0;
    case INQUIRY:
        return inquiry(dev, rq, cdb);
    case READ_CAPACITY_10:
        return read_capacity(dev, rq);
    case READ_10:
        return read_write(dev, rq, cdb, false);
    case WRITE_10:
        return read_write(dev, rq, cdb, true);
    default:
        return check_condition(rq, KEY_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
    }
}

int tbd_scsi_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    struct request_queue *q = bdev->bd_disk->queue;
    if (!q->request_fn && !q->mq_ops)
        return -ENOTTY;
    return scsi_cmd_blk_ioctl(bdev, mode, cmd, (void *)arg);
}
