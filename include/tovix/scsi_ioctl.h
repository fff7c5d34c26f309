// Raw SCSI commands through a block device: the command filter that says
// which operation codes a caller may send, SG_IO and the older requests.
// Every request becomes a block-PC request run synchronously on the
// disk's queue; no lock of this interface is held while it waits.  The
// filter is filled once at start-up and only read afterwards.
#pragma once

#include <tovix/bitops.h>
#include <tovix/fs.h>
#include <tovix/types.h>

struct block_device;
struct gendisk;
struct request_queue;
struct sg_io_hdr;

struct blk_cmd_filter {
    bitmap_word read_ok[256 / BITMAP_WORD_BITS];
    bitmap_word write_ok[256 / BITMAP_WORD_BITS];
};

constexpr unsigned int SCSI_SENSE_BUFFERSIZE = 96;
constexpr unsigned int BLK_DEFAULT_SG_TIMEOUT = 15000;  // jiffies (60 s)
constexpr unsigned int BLK_MIN_SG_TIMEOUT = 1750;       // jiffies (7 s)
constexpr int SG_VERSION_NUM = 30527;
constexpr unsigned int OMAX_SB_LEN = 16;

// The CDB length by the operation code's group (its top three bits).
extern "C" {
extern const unsigned char scsi_command_size_tbl[8];
extern struct blk_cmd_filter blk_default_cmd_filter;
int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm);
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, unsigned int cmd,
                   void *arg);
int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd);
int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void *arg);
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, void *sic);
}

static inline unsigned int COMMAND_SIZE(unsigned char opcode) { return scsi_command_size_tbl[(opcode >> 5) & 7]; }
