// Raw SCSI commands through a block device's requests.  The command filter
// lets everyone who may open the device send commands that only read, and
// writers the ones that change the medium; sys_rawio passes anything.
// Each request builds a block-PC request and waits for it in the calling
// task; device errors are reported in the header, not as call errors.
#include <climits>

#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/scsi_ioctl.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/sg.h>
#include <uapi/tovix/uio.h>

extern "C" {
const unsigned char scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};
struct blk_cmd_filter blk_default_cmd_filter;
}

namespace {

constexpr unsigned int FORMAT_UNIT_TIMEOUT = 2 * 60 * 60 * HZ;
constexpr unsigned int MOVE_MEDIUM_TIMEOUT = 5 * 60 * HZ;
constexpr unsigned int READ_ELEMENT_STATUS_TIMEOUT = 5 * 60 * HZ;
constexpr unsigned int READ_DEFECT_DATA_TIMEOUT = 60 * HZ;
constexpr int MAX_COMMAND_RETRIES = 5;
constexpr unsigned int MAX_SEND_COMMAND_BUFFER = PAGE_SIZE;
constexpr unsigned char START_STOP_OPCODE = 0x1b;

constexpr unsigned char read_ok_codes[] = {
    0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
    0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
constexpr unsigned char write_ok_codes[] = {
    0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
    0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
static_assert(sizeof(read_ok_codes) == 43 && sizeof(write_ok_codes) == 28);

DEFINE_RATELIMIT_STATE(partition_ioctl_rs, 5 * HZ, 10);

int blk_scsi_ioctl_init(void)
{
    for (unsigned char c : read_ok_codes)
        __set_bit(c, blk_default_cmd_filter.read_ok);
    for (unsigned char c : write_ok_codes)
        __set_bit(c, blk_default_cmd_filter.write_ok);
    return 0;
}

int put_int(void *arg, int val) { return put_user(val, (int *)arg); }

unsigned int sg_timeout_of(struct request_queue *q, unsigned int timeout_ms)
{
    unsigned int timeout = (unsigned int)msecs_to_jiffies(timeout_ms);
    if (!timeout)
        timeout = q->sg_timeout;
    if (!timeout)
        timeout = BLK_DEFAULT_SG_TIMEOUT;
    if (timeout < BLK_MIN_SG_TIMEOUT)
        timeout = BLK_MIN_SG_TIMEOUT;
    return timeout;
}

// The user segment is laid out as the system's iovec, so the vector
// helpers serve it as it is.
static_assert(sizeof(struct sg_iovec) == sizeof(struct iovec) &&
              offsetof(struct sg_iovec, iov_len) == offsetof(struct iovec, iov_len));

int blk_complete_sghdr_rq(struct request *rq, struct sg_io_hdr *hdr, struct bio *bio)
{
    int r, ret = 0;
    hdr->status = (unsigned char)(rq->errors & 0xff);
    hdr->masked_status = (unsigned char)((rq->errors >> 1) & 0x7f);
    hdr->msg_status = (unsigned char)((rq->errors >> 8) & 0xff);
    hdr->host_status = (unsigned short)((rq->errors >> 16) & 0xff);
    hdr->driver_status = (unsigned short)((rq->errors >> 24) & 0xff);
    hdr->info = 0;
    if (hdr->masked_status || hdr->host_status || hdr->driver_status)
        hdr->info |= SG_INFO_CHECK;
    hdr->resid = (int)rq->resid_len;
    hdr->sb_len_wr = 0;
    if (rq->sense_len && hdr->sbp) {
        unsigned int len = hdr->mx_sb_len < rq->sense_len ? hdr->mx_sb_len : rq->sense_len;
        if (!copy_to_user(hdr->sbp, rq->sense, len))
            hdr->sb_len_wr = (unsigned char)len;
        else
            ret = -EFAULT;
    }
    r = blk_rq_unmap_user(bio);
    if (!ret)
        ret = r;
    return ret;
}

int sg_io(struct request_queue *q, struct gendisk *bd_disk, struct sg_io_hdr *hdr, fmode_t mode)
{
    if (hdr->interface_id != 'S')
        return -EINVAL;
    if (hdr->cmd_len > BLK_MAX_CDB)
        return -EINVAL;
    if (hdr->dxfer_len > (q->limits.max_hw_sectors << 9))
        return -EIO;

    int writing = 0;
    if (hdr->dxfer_len) {
        switch (hdr->dxfer_direction) {
        case SG_DXFER_TO_DEV:
            writing = 1;
            break;
        case SG_DXFER_TO_FROM_DEV:
        case SG_DXFER_FROM_DEV:
            break;
        default:
            return -EINVAL;
        }
    }
    struct request *rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL_CTX);
    if (IS_ERR_OR_NULL(rq))
        return -ENOMEM;
    blk_rq_set_block_pc(rq);

    int ret = 0;
    unsigned char sense[SCSI_SENSE_BUFFERSIZE];
    struct bio *bio;
    unsigned long start_time;

    if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len) ||
        blk_verify_command(rq->cmd, mode & FM_WRITE)) {
        ret = -EFAULT;
        goto out_put;
    }
    rq->cmd_len = hdr->cmd_len;
    rq->timeout = sg_timeout_of(q, hdr->timeout);

    if (hdr->iovec_count) {
        const size_t size = sizeof(struct sg_iovec) * hdr->iovec_count;
        auto *iov = (struct sg_iovec *)kmalloc(size, GFP_KERNEL_CTX);
        if (!iov) {
            ret = -ENOMEM;
            goto out_put;
        }
        if (copy_from_user(iov, hdr->dxferp, size)) {
            kfree(iov);
            ret = -EFAULT;
            goto out_put;
        }
        // The segments' total must be a transfer length: summed in 32 bits,
        // 0xfffff000 and 0x2000 would pass for 4096 bytes and the mapping
        // would trust a segment of nearly 4 GiB.  At most 65535 lengths of
        // 32 bits cannot overflow the 64-bit sum.
        u64 total = 0;
        for (int i = 0; i < hdr->iovec_count; i++)
            total += iov[i].iov_len;
        if (total > UINT_MAX) {
            kfree(iov);
            ret = -EINVAL;
            goto out_put;
        }
        unsigned int iov_data_len = (unsigned int)total;
        // The transfer length is the smaller of the two.
        if (hdr->dxfer_len < iov_data_len) {
            hdr->iovec_count = (unsigned short)iov_shorten((struct iovec *)iov, hdr->iovec_count, hdr->dxfer_len);
            iov_data_len = hdr->dxfer_len;
        }
        ret = blk_rq_map_user_iov(q, rq, nullptr, iov, hdr->iovec_count, iov_data_len, GFP_KERNEL_CTX);
        kfree(iov);
    } else if (hdr->dxfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL_CTX);
    }
    if (ret)
        goto out_put;

    bio = rq->bio;
    memset(sense, 0, sizeof(sense));
    rq->sense = sense;
    rq->sense_len = 0;
    rq->retries = 0;
    start_time = jiffies;
    // Device errors come back in the header, not as the call's result.
    blk_execute_rq(q, bd_disk, rq, 0);
    hdr->duration = jiffies_to_msecs(jiffies - start_time);
    ret = blk_complete_sghdr_rq(rq, hdr, bio);
out_put:
    blk_put_request(rq);
    return ret;
}

int blk_send_start_stop(struct request_queue *q, struct gendisk *bd_disk, unsigned char data)
{
    struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL_CTX);
    if (IS_ERR_OR_NULL(rq))
        return -ENOMEM;
    blk_rq_set_block_pc(rq);
    rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
    rq->cmd[0] = START_STOP_OPCODE;
    rq->cmd[4] = data;
    rq->cmd_len = 6;
    int err = blk_execute_rq(q, bd_disk, rq, 0);
    blk_put_request(rq);
    return err;
}

int cdrom_send_packet(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, void *arg)
{
    struct cdrom_generic_command cgc;
    if (copy_from_user(&cgc, arg, sizeof(cgc)))
        return -EFAULT;
    cgc.timeout = (int)clock_t_to_jiffies((unsigned long)cgc.timeout);
    struct sg_io_hdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.interface_id = 'S';
    hdr.cmd_len = sizeof(cgc.cmd);
    hdr.dxfer_len = cgc.buflen;
    switch (cgc.data_direction) {
    case CGC_DATA_UNKNOWN:
        hdr.dxfer_direction = SG_DXFER_UNKNOWN;
        break;
    case CGC_DATA_WRITE:
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case CGC_DATA_READ:
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case CGC_DATA_NONE:
        hdr.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        return -EINVAL;
    }
    hdr.dxferp = cgc.buffer;
    hdr.sbp = (unsigned char *)cgc.sense;
    if (hdr.sbp)
        hdr.mx_sb_len = 64;
    hdr.timeout = jiffies_to_msecs((unsigned long)cgc.timeout);
    hdr.cmdp = ((struct cdrom_generic_command *)arg)->cmd;
    int err = sg_io(q, bd_disk, &hdr, mode);
    if (err == -EFAULT)
        return err;
    if (hdr.status)
        err = -EIO;
    cgc.stat = err;
    cgc.buflen = (unsigned int)hdr.resid;
    if (copy_to_user(arg, &cgc, sizeof(cgc)))
        err = -EFAULT;
    return err;
}

} // namespace

__define_initcall(blk_scsi_ioctl_init, 5);

extern "C" {

int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm)
{
    if (capable(CAP_SYS_RAWIO))
        return 0;
    if (test_bit(cmd[0], blk_default_cmd_filter.read_ok))
        return 0;
    if (has_write_perm && test_bit(cmd[0], blk_default_cmd_filter.write_ok))
        return 0;
    return -EPERM;
}

int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, void *sic_arg)
{
    if (!sic_arg)
        return -EINVAL;
    auto *sic = (unsigned char *)sic_arg;
    unsigned int inlen, outlen;
    if (get_user(inlen, (unsigned int *)sic) || get_user(outlen, (unsigned int *)(sic + 4)))
        return -EFAULT;
    if (inlen > MAX_SEND_COMMAND_BUFFER || outlen > MAX_SEND_COMMAND_BUFFER)
        return -EINVAL;
    unsigned char *sic_data = sic + 8;
    unsigned char opcode;
    if (get_user(opcode, sic_data))
        return -EFAULT;

    const unsigned int bytes = inlen > outlen ? inlen : outlen;
    char *buffer = nullptr;
    if (bytes) {
        buffer = (char *)kzalloc(bytes, GFP_NOIO_CTX | q->bounce_gfp);
        if (!buffer)
            return -ENOMEM;
    }
    struct request *rq = blk_get_request(q, inlen ? WRITE : READ, GFP_NOIO_CTX);
    if (IS_ERR_OR_NULL(rq)) {
        kfree(buffer);
        return -ENOMEM;
    }
    blk_rq_set_block_pc(rq);

    int err;
    unsigned char sense[SCSI_SENSE_BUFFERSIZE];
    const unsigned int cmdlen = COMMAND_SIZE(opcode);
    rq->cmd_len = (unsigned short)cmdlen;
    if (copy_from_user(rq->cmd, sic_data, cmdlen)) {
        err = -EFAULT;
        goto error;
    }
    if (inlen && copy_from_user(buffer, sic_data + cmdlen, inlen)) {
        err = -EFAULT;
        goto error;
    }
    err = blk_verify_command(rq->cmd, mode & FM_WRITE);
    if (err)
        goto error;

    rq->retries = MAX_COMMAND_RETRIES;
    switch (opcode) {
    case 0x04: // format unit
    case 0x1d: // send diagnostic
        rq->timeout = FORMAT_UNIT_TIMEOUT;
        rq->retries = 1;
        break;
    case 0x37: // read defect data
        rq->timeout = READ_DEFECT_DATA_TIMEOUT;
        rq->retries = 1;
        break;
    case 0xa5: // move medium
        rq->timeout = MOVE_MEDIUM_TIMEOUT;
        break;
    case 0xb8: // read element status
        rq->timeout = READ_ELEMENT_STATUS_TIMEOUT;
        break;
    default:
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
        break;
    }

    if (bytes) {
        err = blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO_CTX);
        if (err) {
            // The command was never sent: the caller hears why instead of
            // a success the device never gave.
            goto error;
        }
    }
    memset(sense, 0, sizeof(sense));
    rq->sense = sense;
    rq->sense_len = 0;
    blk_execute_rq(q, disk, rq, 0);

    err = rq->errors & 0xff;
    if (err) {
        if (rq->sense_len && rq->sense) {
            unsigned int n = rq->sense_len < OMAX_SB_LEN ? rq->sense_len : OMAX_SB_LEN;
            if (copy_to_user(sic_data, rq->sense, n))
                err = -EFAULT;
        }
    } else {
        if (copy_to_user(sic_data, buffer, outlen))
            err = -EFAULT;
    }
error:
    kfree(buffer);
    blk_put_request(rq);
    return err;
}

int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, unsigned int cmd, void *arg)
{
    if (!q)
        return -ENXIO;
    int err;
    switch (cmd) {
    case SG_GET_VERSION_NUM:
        return put_int(arg, SG_VERSION_NUM);
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return put_int(arg, 0);
    case SG_SET_TIMEOUT: {
        int timeout;
        if (get_user(timeout, (int *)arg))
            return -EFAULT;
        q->sg_timeout = (unsigned int)clock_t_to_jiffies((unsigned long)timeout);
        return 0;
    }
    case SG_GET_TIMEOUT:
        return (int)jiffies_to_clock_t(q->sg_timeout);
    case SG_GET_RESERVED_SIZE: {
        unsigned int max = q->limits.max_sectors << 9;
        return put_int(arg, (int)(q->sg_reserved_size < max ? q->sg_reserved_size : max));
    }
    case SG_SET_RESERVED_SIZE: {
        int size;
        if (get_user(size, (int *)arg))
            return -EFAULT;
        if (size < 0)
            return -EINVAL;
        unsigned int max = q->limits.max_sectors << 9;
        q->sg_reserved_size = (unsigned int)size < max ? (unsigned int)size : max;
        return 0;
    }
    case SG_EMULATED_HOST:
        return put_int(arg, 1);
    case SG_IO: {
        struct sg_io_hdr hdr;
        if (copy_from_user(&hdr, arg, sizeof(hdr)))
            return -EFAULT;
        err = sg_io(q, bd_disk, &hdr, mode);
        if (err == -EFAULT)
            return err;
        if (copy_to_user(arg, &hdr, sizeof(hdr)))
            return -EFAULT;
        return err;
    }
    case CDROM_SEND_PACKET:
        return cdrom_send_packet(q, bd_disk, mode, arg);
    case SCSI_IOCTL_SEND_COMMAND:
        pr_warn("program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current->comm);
        if (!arg)
            return -EINVAL;
        return sg_scsi_ioctl(q, bd_disk, mode, arg);
    case CDROMCLOSETRAY:
        return blk_send_start_stop(q, bd_disk, 0x03);
    case CDROMEJECT:
        return blk_send_start_stop(q, bd_disk, 0x02);
    default:
        return -ENOTTY;
    }
}

int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd)
{
    if (bd && bd == bd->bd_contains)
        return 0;
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SCSI_IOCTL_GET_PCI:
    case SCSI_IOCTL_PROBE_HOST:
    case SG_GET_VERSION_NUM:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
        return 0;
    case CDROM_GET_CAPABILITY:
        return -ENOIOCTLCMD;
    default:
        break;
    }
    if (capable(CAP_SYS_RAWIO))
        return 0;
    if (__ratelimit(&partition_ioctl_rs))
        pr_warn("%s: sending ioctl %x to a partition!\n", current->comm, cmd);
    return -ENOIOCTLCMD;
}

int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void *arg)
{
    int ret = scsi_verify_blk_ioctl(bd, cmd);
    if (ret < 0)
        return ret;
    return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}

} // extern "C"
