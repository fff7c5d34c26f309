// Block devices as user space sees them, on the test block driver's disk
// 0: a copy of an MBR image (p1 p2, p3 extended with p5 p6) whose first
// partition holds an empty tbfs with 1 KiB blocks.  The /proc and /sys
// views, the generic ioctls with their edge cases, direct I/O on the
// device, and files on a tbfs mount surviving an unmount.
#include "runtime/ulib.h"

#include <uapi/tovix/aio_abi.h>
#include <uapi/tovix/blkdev_ioctl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/bsg.h>
#include <uapi/tovix/sg.h>

namespace {

// The image's partitions, in sectors (tools/mkdiskimg, "mbr-extended").
constexpr long P1_START = 64, P1_SECTORS = 100;
constexpr long P2_START = 164, P2_SECTORS = 100;

char text[8192];
char path_buf[128];
alignas(4096) char buf[3 * 4096];
alignas(4096) char back[3 * 4096];

long ioctl(int fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
long pread(int fd, void *b, size_t n, long off) { return sys(__NR_pread64, fd, L(b), (long)n, off, 0); }
long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }


// The device number sysfs gives for a device of a class ("major:minor").
long devt_of(const char *sysdir, const char *base = "/tmp/sys/class/block/")
{
    size_t b = strlen(base), d = strlen(sysdir);
    memcpy(path_buf, base, b);
    memcpy(path_buf + b, sysdir, d);
    memcpy(path_buf + b + d, "/dev", 5);
    if (!sysfs_ready() || read_file(path_buf, text, sizeof text) <= 0)
        return -1;
    long major = 0, minor = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (*p++ - '0');
    if (*p++ != ':')
        return -1;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (*p++ - '0');
    // The kernel's new-style encoding, as mknod takes it.
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffl) << 12);
}

// A node under /tmp for a device of a class (a block device unless said
// otherwise), opened with flags.
long open_dev(const char *name, int flags, const char *class_dir = "/tmp/sys/class/block/", long type = 060000)
{
    long devt = devt_of(name, class_dir);
    if (devt < 0)
        return -ENOENT;
    const char *dir = "/tmp/";
    memcpy(path_buf, dir, 5);
    memcpy(path_buf + 5, name, strlen(name) + 1);
    sys_unlink(path_buf);
    long r = sys(__NR_mknod, L(path_buf), type | 0600, devt);
    if (r < 0)
        return r;
    return sys_open(path_buf, flags);
}

int proc_views()
{
    CHECK(read_file("/proc/partitions", text, sizeof text) > 0);
    CHECK(contains(text, " tbd0\n"));
    CHECK(contains(text, "     50 tbd0p1\n"));
    CHECK(contains(text, " tbd0p5\n"));
    CHECK(contains(text, " tbd0p6\n"));
    CHECK(read_file("/proc/devices", text, sizeof text) > 0);
    CHECK(contains(text, "\nBlock devices:\n"));
    CHECK(contains(text, " tbd\n"));
    CHECK(read_file("/proc/diskstats", text, sizeof text) > 0);
    CHECK(contains(text, " tbd0 "));
    CHECK(contains(text, " tbd0p2 "));
    CHECK(sysfs_ready());
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p1/start") == P1_START);
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p2/size") == P2_SECTORS);
    CHECK(read_number_file("/tmp/sys/block/tbd0/queue/logical_block_size") == 512);
    CHECK(read_file("/tmp/sys/block/tbd0/inflight", text, sizeof text) > 0);
    return 0;
}

int generic_ioctls()
{
    long fd = open_dev("tbd0", O_RDWR);
    CHECK(fd >= 0);
    unsigned long long size64 = 0;
    CHECK(ioctl((int)fd, BLKGETSIZE64, L(&size64)) == 0);
    long long sectors = read_number_file("/tmp/sys/block/tbd0/size");
    CHECK((long long)size64 == sectors * 512);
    unsigned long size = 0;
    CHECK(ioctl((int)fd, BLKGETSIZE, L(&size)) == 0);
    CHECK((long long)size == sectors);
    int ssz = 0;
    CHECK(ioctl((int)fd, BLKSSZGET, L(&ssz)) == 0 && ssz == 512);
    int ro = -1;
    CHECK(ioctl((int)fd, BLKROGET, L(&ro)) == 0 && ro == 0);
    // Read-ahead in sectors: 256 is 32 pages.
    CHECK(ioctl((int)fd, BLKRASET, 256) == 0);
    long ra = 0;
    CHECK(ioctl((int)fd, BLKRAGET, L(&ra)) == 0 && ra == 256);
    CHECK(ioctl((int)fd, BLKRAGET, 0) == -EINVAL);
    // Ranges: sector multiples within the device.
    unsigned long long range[2] = {511, 512};
    CHECK(ioctl((int)fd, BLKZEROOUT, L(range)) == -EINVAL);
    range[0] = (unsigned long long)size64;
    CHECK(ioctl((int)fd, BLKZEROOUT, L(range)) == -EINVAL);
    CHECK(ioctl((int)fd, BLKGETSIZE64, 16) == -EFAULT);
    CHECK(ioctl((int)fd, 0x12ff, 0) == -ENOTTY);
    sys_close((int)fd);

    long rfd = open_dev("tbd0", O_RDONLY);
    CHECK(rfd >= 0);
    range[0] = 0;
    CHECK(ioctl((int)rfd, BLKDISCARD, L(range)) == -EBADF);
    sys_close((int)rfd);

    long pfd = open_dev("tbd0p2", O_RDONLY);
    CHECK(pfd >= 0);
    CHECK(ioctl((int)pfd, BLKRRPART, 0) == -EINVAL);
    CHECK(ioctl((int)pfd, BLKGETSIZE64, L(&size64)) == 0 && size64 == (unsigned long long)P2_SECTORS * 512);
    sys_close((int)pfd);
    return 0;
}

long blkpg(int fd, int op, int pno, long long start, long long length)
{
    blkpg_partition p = {};
    p.start = start;
    p.length = length;
    p.pno = pno;
    blkpg_ioctl_arg a = {op, 0, sizeof p, &p};
    return ioctl(fd, BLKPG, L(&a));
}

int partition_editing()
{
    long fd = open_dev("tbd0", O_RDWR);
    CHECK(fd >= 0);
    const long long end_p2 = (P2_START + P2_SECTORS) * 512ll;
    // Touching p2's end is allowed; one sector into it is not.
    CHECK(blkpg((int)fd, BLKPG_ADD_PARTITION, 9, end_p2 - 512, 10 * 512) == -EBUSY);
    CHECK(blkpg((int)fd, BLKPG_ADD_PARTITION, 9, end_p2, 10 * 512) == 0);
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p9/start") == P2_START + P2_SECTORS);
    // Grow it in place; its start cannot move.
    CHECK(blkpg((int)fd, BLKPG_RESIZE_PARTITION, 9, end_p2, 20 * 512) == 0);
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p9/size") == 20);
    CHECK(blkpg((int)fd, BLKPG_RESIZE_PARTITION, 9, end_p2 + 512, 20 * 512) == -EINVAL);
    // A negative start or length, or a sum that wraps, never reaches
    // another partition's sectors.
    CHECK(blkpg((int)fd, BLKPG_ADD_PARTITION, 10, -512, 10 * 512) == -EINVAL);
    CHECK(blkpg((int)fd, BLKPG_ADD_PARTITION, 10, end_p2 + 40 * 512, -512) == -EINVAL);
    CHECK(blkpg((int)fd, BLKPG_RESIZE_PARTITION, 9, end_p2, -512) == -EINVAL);
    CHECK(blkpg((int)fd, BLKPG_ADD_PARTITION, 0, end_p2 + 40 * 512, 512) == -EINVAL);
    CHECK(blkpg((int)fd, 7, 9, 0, 0) == -EINVAL);
    // An open partition stays.
    long p9 = open_dev("tbd0p9", O_RDONLY);
    CHECK(p9 >= 0);
    CHECK(blkpg((int)fd, BLKPG_DEL_PARTITION, 9, 0, 0) == -EBUSY);
    sys_close((int)p9);
    CHECK(blkpg((int)fd, BLKPG_DEL_PARTITION, 9, 0, 0) == 0);
    CHECK(blkpg((int)fd, BLKPG_DEL_PARTITION, 9, 0, 0) == -ENXIO);
    CHECK(sys_open("/tmp/sys/block/tbd0/tbd0p9/start", O_RDONLY) == -ENOENT);
    sys_close((int)fd);
    return 0;
}

// The sysfs directory a partition number would name under tbd0.
const char *part_dir(long pno)
{
    static char path[64];
    const char *base = "/tmp/sys/block/tbd0/tbd0p";
    size_t n = strlen(base);
    memcpy(path, base, n);
    if (pno < 0)
        path[n++] = '-';
    utoa(pno < 0 ? 0ul - (unsigned long)pno : (unsigned long)pno, path + n);
    return path;
}

// A row of a table that failed: which one, before the check's own line.
#define CHECK_ROW(cond, what, value)                                                                         \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            print_num(what, (long)(value));                                                                  \
            CHECK(cond);                                                                                     \
        }                                                                                                    \
    } while (0)

constexpr int INT_MIN_ = -0x7fffffff - 1, INT_MAX_ = 0x7fffffff;

// Partition numbers at and around the table's limits.  tbd0 has 16 minors
// of its own, so slots 1-15 exist; a number whose slot would lie past the
// table, however large, is refused and leaves nothing behind (a slot
// computed as number + 1 in 32 bits once wrapped to the table's lookup
// cache and left a partition nothing could remove).
int partition_numbers()
{
    long fd = open_dev("tbd0", O_RDWR);
    CHECK(fd >= 0);
    const long long free_at = 4000 * 512ll; // past the image's partitions
    static const struct {
        int pno;
        long add; // BLKPG_ADD_PARTITION's answer
    } rows[] = {
        {INT_MIN_, -EINVAL}, {-1, -EINVAL},          {0, -EINVAL},          {15, 0},
        {16, -EINVAL},       {17, -EINVAL},          {256, -EINVAL},        {0x10000000, -EINVAL},
        {0x40000000, -EINVAL}, {INT_MAX_ - 1, -EINVAL}, {INT_MAX_, -EINVAL},
    };
    for (const auto &row : rows) {
        long r = blkpg((int)fd, BLKPG_ADD_PARTITION, row.pno, free_at, 8 * 512);
        CHECK_ROW(r == row.add, "partition number ", row.pno);
        if (r == 0) {
            CHECK_ROW(read_number_file("/tmp/sys/block/tbd0/tbd0p15/start") == 4000, "partition number ", row.pno);
            CHECK_ROW(blkpg((int)fd, BLKPG_DEL_PARTITION, row.pno, 0, 0) == 0, "partition number ", row.pno);
        }
        CHECK_ROW(sys_open(part_dir(row.pno), O_RDONLY) == -ENOENT, "partition number ", row.pno);
        // Nothing there to delete or resize.
        const long none = row.pno <= 0 ? -EINVAL : -ENXIO;
        CHECK_ROW(blkpg((int)fd, BLKPG_DEL_PARTITION, row.pno, 0, 0) == none, "partition number ", row.pno);
        CHECK_ROW(blkpg((int)fd, BLKPG_RESIZE_PARTITION, row.pno, free_at, 16 * 512) == none, "partition number ",
                  row.pno);
    }
    CHECK(read_file("/proc/partitions", text, sizeof text) > 0);
    CHECK(!contains(text, "tbd0p2147483647") && !contains(text, "tbd0p15"));
    // The table is as the image has it, and a re-read gives the same.
    CHECK(ioctl((int)fd, BLKRRPART, 0) == 0);
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p1/start") == P1_START);
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p6/size") == 300);
    CHECK(sys_open(part_dir(INT_MAX_), O_RDONLY) == -ENOENT);
    sys_close((int)fd);
    return 0;
}

// Byte ranges of partition editing: a negative start or length, or an end
// past what a byte offset holds, is refused before it can become a sector
// range that wraps onto another partition; a range far past the disk's end
// is only a partition nothing can reach.
int partition_ranges()
{
    long fd = open_dev("tbd0", O_RDWR);
    CHECK(fd >= 0);
    const long long max = 0x7fffffffffffffffll, min = -max - 1, big = 1ll << 62;
    const long long free_at = 4000 * 512ll;
    static const struct {
        int op;
        long long start, length;
        long answer;
    } rows[] = {
        {BLKPG_ADD_PARTITION, -512, 10 * 512, -EINVAL},
        {BLKPG_ADD_PARTITION, -1, 10 * 512, -EINVAL},
        {BLKPG_ADD_PARTITION, min, 10 * 512, -EINVAL},
        {BLKPG_ADD_PARTITION, free_at + 40 * 512, -512, -EINVAL},
        {BLKPG_ADD_PARTITION, free_at + 40 * 512, min, -EINVAL},
        {BLKPG_ADD_PARTITION, max & ~511ll, 512, -EINVAL},
        {BLKPG_ADD_PARTITION, big, big, -EINVAL},
        {BLKPG_ADD_PARTITION, big, max - big, 0},
        // p10 at free_at, 8 sectors, stands for the resizes.
        {BLKPG_RESIZE_PARTITION, free_at, -512, -EINVAL},
        {BLKPG_RESIZE_PARTITION, free_at, min, -EINVAL},
        {BLKPG_RESIZE_PARTITION, free_at, max - free_at + 1, -EINVAL},
        {BLKPG_RESIZE_PARTITION, free_at, 16 * 512, 0},
    };
    CHECK(blkpg((int)fd, BLKPG_ADD_PARTITION, 10, free_at, 8 * 512) == 0);
    int row_no = 0;
    for (const auto &row : rows) {
        row_no++;
        long r = blkpg((int)fd, row.op, row.op == BLKPG_ADD_PARTITION ? 11 : 10, row.start, row.length);
        CHECK_ROW(r == row.answer, "range row ", row_no);
        if (row.op == BLKPG_ADD_PARTITION && r == 0)
            CHECK_ROW(blkpg((int)fd, BLKPG_DEL_PARTITION, 11, 0, 0) == 0, "range row ", row_no);
    }
    // The refused resizes left p10 alone; the last one grew it.
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p10/start") == 4000);
    CHECK(read_number_file("/tmp/sys/block/tbd0/tbd0p10/size") == 16);
    CHECK(sys_open(part_dir(11), O_RDONLY) == -ENOENT);
    CHECK(blkpg((int)fd, BLKPG_DEL_PARTITION, 10, 0, 0) == 0);
    sys_close((int)fd);
    return 0;
}

int direct_io()
{
    long dfd = open_dev("tbd0p2", O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);
    for (unsigned i = 0; i < sizeof buf; i++)
        buf[i] = (char)(i * 13 + 5);
    CHECK(pwrite((int)dfd, buf, 8192, 4096) == 8192);
    // Misaligned memory, offset or length: refused before any I/O.
    CHECK(pwrite((int)dfd, buf + 1, 512, 0) == -EINVAL);
    CHECK(pread((int)dfd, back, 512, 100) == -EINVAL);
    CHECK(pread((int)dfd, back, 100, 0) == -EINVAL);
    // Sector-aligned pieces are fine on a 512-byte device.
    CHECK(pread((int)dfd, back, 512, 4096 + 512) == 512);
    CHECK(memcmp(back, buf + 512, 512) == 0);
    // The end of the partition: a short read, then nothing.
    CHECK(pread((int)dfd, back, 4096, P2_SECTORS * 512 - 1024) == 1024);
    CHECK(pread((int)dfd, back, 4096, P2_SECTORS * 512) == 0);
    sys_close((int)dfd);

    // Written one way, read back the other.
    long fd = open_dev("tbd0p2", O_RDWR);
    CHECK(fd >= 0);
    memset(back, 0, sizeof back);
    CHECK(pread((int)fd, back, 8192, 4096) == 8192);
    CHECK(memcmp(back, buf, 8192) == 0);
    memset(buf, 0x6b, 4096);
    CHECK(pwrite((int)fd, buf, 4096, 0) == 4096);
    CHECK(sys(__NR_fsync, fd) == 0);
    sys_close((int)fd);
    dfd = open_dev("tbd0p2", O_RDONLY | O_DIRECT);
    CHECK(dfd >= 0);
    CHECK(pread((int)dfd, back, 4096, 0) == 4096);
    CHECK(memcmp(back, buf, 4096) == 0);
    sys_close((int)dfd);

    // The device file mapped: the same bytes.
    fd = open_dev("tbd0p2", O_RDONLY);
    CHECK(fd >= 0);
    auto *m = static_cast<char *>(sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, 0));
    CHECK((long)m > 0 || (long)m < -4096);
    CHECK(memcmp(m, buf, 4096) == 0);
    sys_munmap(m, 4096);
    sys_close((int)fd);
    return 0;
}

long mount_tbfs()
{
    long fd = open_dev("tbd0p1", O_RDONLY);
    if (fd < 0)
        return fd;
    sys_close((int)fd);
    sys_mkdir("/tmp/mnt", 0755);
    return sys(__NR_mount, L("/tmp/tbd0p1"), L("/tmp/mnt"), L("tbfs"), 0, 0);
}

int tbfs_files()
{
    CHECK(mount_tbfs() == 0);
    // The device is busy while mounted.
    long fd = sys_open("/tmp/mnt/data", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    for (unsigned i = 0; i < sizeof buf; i++)
        buf[i] = (char)(i * 3 + 1);
    CHECK(pwrite((int)fd, buf, sizeof buf, 1000) == (long)sizeof buf);
    CHECK(sys(__NR_fsync, fd) == 0);
    memset(back, 0, sizeof back);
    CHECK(pread((int)fd, back, sizeof back, 1000) == (long)sizeof back);
    CHECK(memcmp(back, buf, sizeof buf) == 0);
    // A hole reads as zeros.
    CHECK(pread((int)fd, back, 1000, 0) == 1000);
    for (int i = 0; i < 1000; i++)
        CHECK(back[i] == 0);
    sys_close((int)fd);

    // Direct I/O through the file system, at 512-byte alignment on 1 KiB blocks.
    fd = sys_open("/tmp/mnt/direct", O_RDWR | O_CREAT | O_DIRECT, 0644);
    CHECK(fd >= 0);
    CHECK(pwrite((int)fd, buf, 4096, 0) == 4096);
    CHECK(pwrite((int)fd, buf, 512, 4096 + 512) == 512);
    CHECK(pread((int)fd, back, 4096, 0) == 4096);
    CHECK(memcmp(back, buf, 4096) == 0);
    CHECK(pwrite((int)fd, buf + 1, 512, 0) == -EINVAL);
    sys_close((int)fd);

    CHECK(sys_mkdir("/tmp/mnt/dir", 0755) == 0);
    CHECK(sys(__NR_rename, L("/tmp/mnt/direct"), L("/tmp/mnt/dir/moved")) == 0);
    CHECK(sys_open("/tmp/mnt/direct", O_RDONLY) == -ENOENT);
    CHECK(sys(__NR_rmdir, L("/tmp/mnt/dir")) == -ENOTEMPTY);
    CHECK(sys(__NR_umount, L("/tmp/mnt")) == 0);

    // Everything is still there after a fresh mount.
    CHECK(mount_tbfs() == 0);
    fd = sys_open("/tmp/mnt/data", O_RDONLY);
    CHECK(fd >= 0);
    memset(back, 0, sizeof back);
    CHECK(pread((int)fd, back, sizeof back, 1000) == (long)sizeof back);
    CHECK(memcmp(back, buf, sizeof buf) == 0);
    sys_close((int)fd);
    fd = sys_open("/tmp/mnt/dir/moved", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread((int)fd, back, 512, 4096 + 512) == 512);
    CHECK(memcmp(back, buf, 512) == 0);
    CHECK(pread((int)fd, back, 512, 4096) == 512); // the hole between
    for (int i = 0; i < 512; i++)
        CHECK(back[i] == 0);
    sys_close((int)fd);
    CHECK(sys_unlink("/tmp/mnt/dir/moved") == 0);
    CHECK(sys(__NR_rmdir, L("/tmp/mnt/dir")) == 0);
    CHECK(sys_unlink("/tmp/mnt/data") == 0);
    CHECK(sys(__NR_umount, L("/tmp/mnt")) == 0);
    return 0;
}


// ---- SCSI pass-through (SG_IO on the disk, bsg) and I/O priorities
// Only a request-based disk (tbd.mode=sq or mq) takes SCSI commands; the
// bio-based one answers SG_IO as a disk without them does.

constexpr unsigned char OP_READ_10 = 0x28, OP_WRITE_10 = 0x2a, OP_MODE_SENSE_6 = 0x1a;
constexpr long PASS_LBA = 8000; // past every partition of the image

alignas(4096) char pass_buf[4096];
alignas(4096) char plain_buf[4096];
unsigned char sense[32];

bool request_based()
{
    return read_file("/proc/cmdline", text, sizeof text) > 0 &&
           (contains(text, "tbd.mode=sq") || contains(text, "tbd.mode=mq"));
}

void rw10(unsigned char *cdb, unsigned char op, long lba, unsigned blocks)
{
    memset(cdb, 0, 10);
    cdb[0] = op;
    cdb[2] = (unsigned char)(lba >> 24);
    cdb[3] = (unsigned char)(lba >> 16);
    cdb[4] = (unsigned char)(lba >> 8);
    cdb[5] = (unsigned char)lba;
    cdb[8] = (unsigned char)blocks;
}

// SG_IO on the disk: the ioctl's result; the header is filled in.  With
// segments, data is an array of that many sg_iovec.
long sg_io(int fd, sg_io_hdr *h, unsigned char *cdb, unsigned cdb_len, int dir, void *data, unsigned len,
           unsigned short segments = 0)
{
    memset(h, 0, sizeof *h);
    memset(sense, 0, sizeof sense);
    h->interface_id = 'S';
    h->dxfer_direction = dir;
    h->cmd_len = (unsigned char)cdb_len;
    h->mx_sb_len = sizeof sense;
    h->iovec_count = segments;
    h->dxfer_len = len;
    h->dxferp = data;
    h->cmdp = cdb;
    h->sbp = sense;
    return ioctl(fd, SG_IO, L(h));
}

// Fixed-format sense data: ILLEGAL REQUEST, invalid operation code.
bool invalid_opcode_sense(unsigned len)
{
    return len == 18 && sense[0] == 0x70 && (sense[2] & 0xf) == 0x05 && sense[12] == 0x20 && sense[13] == 0;
}

void v4_header(sg_io_v4 *h, unsigned char *cdb, unsigned cdb_len, void *din, unsigned din_len)
{
    memset(h, 0, sizeof *h);
    memset(sense, 0, sizeof sense);
    h->guard = 'Q';
    h->request_len = cdb_len;
    h->request = (uint64_t)(unsigned long)cdb;
    h->max_response_len = sizeof sense;
    h->response = (uint64_t)(unsigned long)sense;
    h->din_xfer_len = din_len;
    h->din_xferp = (uint64_t)(unsigned long)din;
}

// Without sys_rawio the command filter decides: WRITE(10) needs the disk
// opened for writing (SG_IO reports a refused command as -EFAULT).
int sg_io_unprivileged(long)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    sg_io_hdr h;
    unsigned char cdb[10];
    long ro = sys_open("/tmp/tbd0", O_RDONLY);
    long rw = sys_open("/tmp/tbd0", O_RDWR);
    if (ro < 0 || rw < 0)
        return 2;
    rw10(cdb, OP_WRITE_10, PASS_LBA + 8, 1);
    if (sg_io((int)ro, &h, cdb, 10, SG_DXFER_TO_DEV, pass_buf, 512) != -EFAULT)
        return 3;
    if (sg_io((int)rw, &h, cdb, 10, SG_DXFER_TO_DEV, pass_buf, 512) != 0 || h.status != 0)
        return 4;
    rw10(cdb, OP_READ_10, PASS_LBA + 8, 1);
    if (sg_io((int)ro, &h, cdb, 10, SG_DXFER_FROM_DEV, plain_buf, 512) != 0 || h.status != 0)
        return 5;
    return memcmp(pass_buf, plain_buf, 512) == 0 ? 0 : 6;
}

int scsi_passthrough()
{
    long fd = open_dev("tbd0", O_RDWR);
    CHECK(fd >= 0);
    sg_io_hdr h;
    unsigned char cdb[10];
    rw10(cdb, OP_READ_10, 0, 8);
    if (!request_based()) {
        CHECK(sg_io((int)fd, &h, cdb, 10, SG_DXFER_FROM_DEV, pass_buf, 4096) == -ENOTTY);
        CHECK(devt_of("tbd0", "/tmp/sys/class/bsg/") < 0);
        sys_close((int)fd);
        return 0;
    }
    long dfd = open_dev("tbd0", O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);

    // READ(10) gives what an ordinary read gives.
    CHECK(sg_io((int)fd, &h, cdb, 10, SG_DXFER_FROM_DEV, pass_buf, 4096) == 0);
    CHECK(h.status == 0 && h.info == 0 && h.resid == 0 && h.sb_len_wr == 0);
    CHECK(pread((int)dfd, plain_buf, 4096, 0) == 4096);
    CHECK(memcmp(pass_buf, plain_buf, 4096) == 0);

    // WRITE(10) lands where an ordinary read finds it.
    for (unsigned i = 0; i < sizeof pass_buf; i++)
        pass_buf[i] = (char)(i * 29 + 3);
    rw10(cdb, OP_WRITE_10, PASS_LBA, 8);
    CHECK(sg_io((int)fd, &h, cdb, 10, SG_DXFER_TO_DEV, pass_buf, 4096) == 0);
    CHECK(h.status == 0 && h.info == 0);
    CHECK(pread((int)dfd, plain_buf, 4096, PASS_LBA * 512) == 4096);
    CHECK(memcmp(pass_buf, plain_buf, 4096) == 0);

    // A command outside the disk's set: the call succeeds, the command
    // ends in CHECK CONDITION with the sense data.
    unsigned char mode_sense[6] = {OP_MODE_SENSE_6, 0, 0x3f, 0, 64, 0};
    CHECK(sg_io((int)fd, &h, mode_sense, 6, SG_DXFER_FROM_DEV, pass_buf, 64) == 0);
    CHECK(h.status == 0x02 && h.masked_status == 0x01 && (h.info & 1) == 1);
    CHECK(invalid_opcode_sense(h.sb_len_wr));
    sys_close((int)fd);
    CHECK(sys(__NR_chmod, L("/tmp/tbd0"), 0666) == 0);
    CHECK(exited_with(reap(spawn(sg_io_unprivileged)), 0));

    // The same through the disk's bsg device: asynchronously by write and
    // read of the header, and synchronously by SG_IO.
    long bfd = open_dev("tbd0", O_RDWR, "/tmp/sys/class/bsg/", 020000);
    CHECK(bfd >= 0);
    sg_io_v4 v4;
    rw10(cdb, OP_READ_10, PASS_LBA, 8);
    memset(pass_buf, 0, sizeof pass_buf);
    v4_header(&v4, cdb, 10, pass_buf, 4096);
    CHECK(sys_write((int)bfd, &v4, sizeof v4) == (long)sizeof v4);
    memset(&v4, 0, sizeof v4);
    CHECK(sys_read((int)bfd, &v4, sizeof v4) == (long)sizeof v4);
    CHECK(v4.device_status == 0 && v4.info == 0 && v4.din_resid == 0 && v4.response_len == 0);
    CHECK(memcmp(pass_buf, plain_buf, 4096) == 0);
    CHECK(sys_write((int)bfd, &v4, sizeof v4 + 1) == -EINVAL);

    // Every opener of the device shares one queue of commands: written
    // through one descriptor, read back through another.
    long nb = sys_open("/tmp/tbd0", O_RDWR | O_NONBLOCK); // the bsg node's path
    CHECK(nb >= 0);
    CHECK(sys_read((int)nb, &v4, sizeof v4) == -EAGAIN);
    long other = sys_open("/tmp/tbd0", O_RDWR);
    CHECK(other >= 0);
    v4_header(&v4, cdb, 10, pass_buf, 4096);
    CHECK(sys_write((int)bfd, &v4, sizeof v4) == (long)sizeof v4);
    memset(&v4, 0, sizeof v4);
    CHECK(sys_read((int)other, &v4, sizeof v4) == (long)sizeof v4);
    CHECK(v4.device_status == 0 && v4.din_resid == 0);
    sys_close((int)other);
    sys_close((int)nb);
    int depth = 0;
    CHECK(ioctl((int)bfd, 0x2270, L(&depth)) == 0 && depth == 64);
    depth = 0;
    CHECK(ioctl((int)bfd, 0x2271, L(&depth)) == -EINVAL);

    v4_header(&v4, mode_sense, 6, pass_buf, 64);
    CHECK(ioctl((int)bfd, SG_IO, L(&v4)) == 0);
    CHECK(v4.device_status == 0x02 && v4.info == 1 && v4.din_resid == 64);
    CHECK(invalid_opcode_sense(v4.response_len));
    sys_close((int)bfd);
    sys_close((int)dfd);
    return 0;
}

// SG_IO with a vector of user segments: the transfer is the smaller of
// dxfer_len and the segments' total.  A total that does not fit in 32 bits
// is refused: summed in 32 bits, 0xfffff000 + 0x2000 once came to 4096 and
// a WRITE(10) of 4096 bytes went out against a segment declared nearly
// 4 GiB long.  Bases at +8 go through the queue's bounce copy, at +0 and
// +512 they are mapped.
int sg_io_vectors()
{
    if (!request_based())
        return 0;
    long fd = open_dev("tbd0", O_RDWR);
    long dfd = open_dev("tbd0", O_RDWR | O_DIRECT);
    CHECK(fd >= 0 && dfd >= 0);
    static const struct {
        unsigned long off0, len0, off1, len1;
        unsigned dxfer;
        long answer;
    } rows[] = {
        {8, 0xfffff000, 8192, 0x2000, 4096, -EINVAL},
        {512, 0xfffff000, 8192, 0x2000, 4096, -EINVAL},
        {8, 0x80000000, 8192, 0x80000000, 4096, -EINVAL},
        {8, 0xffffffff, 8192, 1, 4096, -EINVAL},
        {8, 1, 8192, 0xffffffff, 4096, -EINVAL},
        // Totals that fit: the vector is cut to dxfer_len.
        {8, 0xfffff000, 8192, 0xfff, 4096, 0},
        {8, 2048, 4096 + 8, 2048, 4096, 0},
        {0, 4096, 8192, 4096, 4096, 0},
        {512, 1024, 8192 + 512, 3072, 4096, 0},
    };
    const long lba = PASS_LBA + 16;
    unsigned char cdb[10];
    rw10(cdb, OP_WRITE_10, lba, 8);
    sg_io_hdr h;
    int row_no = 0;
    for (const auto &r : rows) {
        row_no++;
        for (unsigned i = 0; i < sizeof buf; i++)
            buf[i] = (char)(i * 13 + row_no);
        memset(plain_buf, 0x5a, sizeof plain_buf);
        CHECK_ROW(pwrite((int)dfd, plain_buf, 4096, lba * 512) == 4096, "vector row ", row_no);
        sg_iovec iov[2] = {{buf + r.off0, r.len0}, {buf + r.off1, r.len1}};
        long got = sg_io((int)fd, &h, cdb, 10, SG_DXFER_TO_DEV, iov, r.dxfer, 2);
        CHECK_ROW(got == r.answer, "vector row ", row_no);
        CHECK_ROW(pread((int)dfd, back, 4096, lba * 512) == 4096, "vector row ", row_no);
        // What the segments hold, in order, up to dxfer_len; or nothing.
        unsigned long first = r.len0 < r.dxfer ? r.len0 : r.dxfer;
        for (unsigned long i = 0; i < 4096; i++) {
            char want = 0x5a;
            if (r.answer == 0)
                want = i < first ? buf[r.off0 + i] : buf[r.off1 + i - first];
            CHECK_ROW(back[i] == want, "vector row ", row_no);
        }
        if (r.answer == 0)
            CHECK_ROW(h.status == 0 && h.resid == 0, "vector row ", row_no);
    }
    sys_close((int)dfd);
    sys_close((int)fd);
    return 0;
}

// Discard and zero-out from user space: the disk zeroes discarded blocks
// and says so; secure discard is not offered.
int range_ioctls()
{
    long fd = open_dev("tbd0p2", O_RDWR | O_DIRECT);
    CHECK(fd >= 0);
    constexpr long BASE = 16384;
    for (unsigned i = 0; i < sizeof buf; i++)
        buf[i] = (char)(i * 11 + 7);
    CHECK(pwrite((int)fd, buf, sizeof buf, BASE) == (long)sizeof buf);
    unsigned zeroes = 0;
    CHECK(ioctl((int)fd, BLKDISCARDZEROES, L(&zeroes)) == 0 && zeroes == 1);
    u64 range[2] = {BASE, 4096};
    CHECK(ioctl((int)fd, BLKDISCARD, L(range)) == 0);
    range[0] = BASE + 8192;
    CHECK(ioctl((int)fd, BLKZEROOUT, L(range)) == 0);
    CHECK(ioctl((int)fd, BLKSECDISCARD, L(range)) == -EOPNOTSUPP);
    CHECK(pread((int)fd, back, sizeof back, BASE) == (long)sizeof back);
    for (int i = 0; i < 4096; i++)
        CHECK(back[i] == 0 && back[8192 + i] == 0);
    CHECK(memcmp(back + 4096, buf + 4096, 4096) == 0);
    sys_close((int)fd);
    return 0;
}

constexpr int WHO_PROCESS = 1, WHO_PGRP = 2;
constexpr int prio(int cls, int level) { return cls << 13 | level; }
constexpr int RT = 1, BE = 2, IDLE = 3;

long ioprio_set(int which, int who, int p) { return sys(__NR_ioprio_set, which, who, p); }
long ioprio_get(int which, int who) { return sys(__NR_ioprio_get, which, who); }

// Unprivileged: no real-time class, no other user's task.
int ioprio_unprivileged(long)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    if (ioprio_set(WHO_PROCESS, 0, prio(RT, 0)) != -EPERM)
        return 2;
    if (ioprio_set(WHO_PROCESS, 1, prio(BE, 3)) != -EPERM)
        return 3;
    return ioprio_set(WHO_PROCESS, 0, prio(BE, 1)) == 0 && ioprio_get(WHO_PROCESS, 0) == prio(BE, 1) ? 0 : 4;
}

int member_pipe[2];

// A member of the caller's new process group with a real-time priority,
// there until the caller closes the pipe.
int ioprio_group_member(long)
{
    sys_close(member_pipe[1]);
    if (ioprio_set(WHO_PROCESS, 0, prio(RT, 2)) != 0)
        return 1;
    char c;
    sys_read(member_pipe[0], &c, 1);
    return 0;
}

int ioprio()
{
    struct {
        int which, who, value;
        long result;
    } const sets[] = {
        {WHO_PROCESS, 0, prio(BE, 3), 0},
        {WHO_PROCESS, 0, prio(IDLE, 100), 0},
        {WHO_PROCESS, 0, prio(RT, 7), 0},
        {WHO_PROCESS, 0, prio(0, 0), 0},
        {WHO_PROCESS, 0, prio(BE, 8), -EINVAL},
        {WHO_PROCESS, 0, prio(RT, 8), -EINVAL},
        {WHO_PROCESS, 0, prio(0, 1), -EINVAL},
        {WHO_PROCESS, 0, prio(4, 0), -EINVAL},
        {WHO_PROCESS, 0, -1, -EINVAL},
        {0, 0, prio(BE, 3), -EINVAL},
        {4, 0, prio(BE, 3), -EINVAL},
        {WHO_PROCESS, 99999, prio(BE, 3), -ESRCH},
    };
    for (const auto &c : sets) {
        long before = ioprio_get(WHO_PROCESS, 0);
        CHECK(ioprio_set(c.which, c.who, c.value) == c.result);
        CHECK(ioprio_get(WHO_PROCESS, 0) == (c.result ? before : c.value));
    }
    CHECK(ioprio_get(0, 0) == -EINVAL);
    CHECK(ioprio_get(4, 0) == -EINVAL);
    CHECK(ioprio_get(WHO_PROCESS, 99999) == -ESRCH);

    // A group of its own: set for all, then the best of the members.
    CHECK(sys(__NR_setpgid, 0, 0) == 0);
    CHECK(ioprio_set(WHO_PGRP, 0, prio(BE, 5)) == 0);
    CHECK(ioprio_get(WHO_PGRP, 0) == prio(BE, 5));
    CHECK(sys(__NR_pipe, L(member_pipe)) == 0);
    long member = spawn(ioprio_group_member);
    CHECK(member > 0);
    sys_close(member_pipe[0]);
    bool best = false;
    for (int i = 0; i < 800 && !best; i++) {
        best = ioprio_get(WHO_PGRP, 0) == prio(RT, 2);
        if (!best)
            sleep_ms(10);
    }
    sys_close(member_pipe[1]);
    CHECK(best);
    CHECK(exited_with(reap(member), 0));
    CHECK(ioprio_get(WHO_PGRP, 0) == prio(BE, 5));

    CHECK(exited_with(reap(spawn(ioprio_unprivileged)), 0));
    return 0;
}

// ---- Nothing lost silently: a fault rule of the test block driver over
// disk sectors 120-121 (p1 sectors 56-57).  Boots that give the rule as
// tbd.fail run this case alone; elsewhere it sets the rule up through
// debugfs and drops it at the end.

constexpr long BAD_BYTE = (120 - P1_START) * 512;
constexpr long P1_BYTES = P1_SECTORS * 512;
alignas(4096) char whole[P1_SECTORS * 512];
char kmsg[65536];

size_t kmsg_len;
long kmsg_fd = -1;

// Follows the kernel's messages from the case's start (one record per
// read); keeps the newest when they outgrow the buffer.
bool kmsg_open()
{
    sys_unlink("/tmp/kmsg");
    if (sys(__NR_mknod, L("/tmp/kmsg"), 020400, (1 << 8) | 11) < 0)
        return false;
    kmsg_fd = sys_open("/tmp/kmsg", O_RDONLY | O_NONBLOCK);
    return kmsg_fd >= 0 && sys(__NR_lseek, kmsg_fd, 0, 2 /* SEEK_END */) >= 0;
}

bool logged(const char *what)
{
    for (;;) {
        if (kmsg_len + 1024 >= sizeof kmsg)
            kmsg_len = 0;
        long n = sys_read((int)kmsg_fd, kmsg + kmsg_len, sizeof kmsg - 1 - kmsg_len);
        if (n == -EPIPE)
            continue; // overwritten records: go on with the next
        if (n <= 0)
            break;
        kmsg_len += (size_t)n;
    }
    kmsg[kmsg_len] = 0;
    return contains(kmsg, what);
}

bool fill_matches(const char *p, long n, long from)
{
    for (long i = 0; i < n; i++)
        if (p[i] != (char)((from + i) * 7 + 1))
            return false;
    return true;
}

int nothing_lost_silently()
{
    const char *rules = "/tmp/dbg/tbd/tbd0/fail";
    sys_mkdir("/tmp/dbg", 0755);
    long m = sys(__NR_mount, L("none"), L("/tmp/dbg"), L("debugfs"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    CHECK(read_file(rules, text, sizeof text) >= 0);
    bool own_rule = !contains(text, "120-121:rw");
    if (own_rule)
        CHECK(write_text_file(rules, "120-121:rw") > 0);
    CHECK(read_file("/proc/cmdline", text, sizeof text) > 0);
    CHECK(kmsg_open());
    bool requests = !contains(text, "tbd.mode=bio");

    // Known data everywhere but the bad sectors.
    for (long i = 0; i < P1_BYTES; i++)
        whole[i] = (char)(i * 7 + 1);
    long dfd = open_dev("tbd0p1", O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);
    CHECK(pwrite((int)dfd, whole, BAD_BYTE, 0) == BAD_BYTE);
    CHECK(pwrite((int)dfd, whole + BAD_BYTE + 1024, P1_BYTES - BAD_BYTE - 1024, BAD_BYTE + 1024) ==
          P1_BYTES - BAD_BYTE - 1024);

    // A read of the bad block fails, and says so.
    long fd = sys_open("/tmp/tbd0p1", O_RDWR);
    CHECK(fd >= 0);
    CHECK(ioctl((int)fd, BLKFLSBUF, 0) == 0);
    int bsize = 0;
    CHECK(ioctl((int)fd, BLKBSZGET, L(&bsize)) == 0);
    CHECK(bsize >= 512 && bsize <= 4096);
    CHECK(pread((int)fd, back, 1024, BAD_BYTE) == -EIO);
    if (requests)
        CHECK(logged("end_request: I/O error, dev tbd0, sector 120"));
    char line[80];
    long n = 0;
    for (const char *s = "Buffer I/O error on device tbd0p1, logical block "; *s; s++)
        line[n++] = *s;
    long block = BAD_BYTE / bsize;
    char digits[12];
    int nd = 0;
    do {
        digits[nd++] = (char)('0' + block % 10);
        block /= 10;
    } while (block);
    while (nd)
        line[n++] = digits[--nd];
    line[n] = 0;
    CHECK(logged(line));
    // The rest reads as written.
    CHECK(pread((int)fd, back, 4096, 0) == 4096);
    CHECK(fill_matches(back, 4096, 0));
    CHECK(pread((int)fd, back, 4096, 8 * 4096) == 4096);
    CHECK(fill_matches(back, 4096, 8 * 4096));

    // A buffered write of the page holding them is taken; fsync reports
    // its loss.
    memset(buf, 0x5c, 4096);
    CHECK(pwrite((int)fd, buf, 4096, BAD_BYTE) == 4096);
    CHECK(sys(__NR_fsync, fd) == -EIO);
    CHECK(logged("lost page write due to I/O error on tbd0p1"));

    // Direct I/O meets the error itself.
    CHECK(pwrite((int)dfd, buf, 1024, BAD_BYTE) == -EIO);
    CHECK(pread((int)dfd, back, 1024, BAD_BYTE) == -EIO);
    // Nothing else changed.
    CHECK(pread((int)dfd, back, 4096, BAD_BYTE - 4096) == 4096);
    CHECK(fill_matches(back, 4096, BAD_BYTE - 4096));
    CHECK(pread((int)dfd, back, 4096, BAD_BYTE + 4096) == 4096);
    CHECK(fill_matches(back, 4096, BAD_BYTE + 4096));

    // At the end of the device there is no room.
    CHECK(pwrite((int)fd, buf, 512, P1_BYTES) == -ENOSPC);
    sys_close((int)fd);
    sys_close((int)dfd);
    sys_close((int)kmsg_fd);
    if (own_rule)
        CHECK(write_text_file(rules, "clear") > 0);
    return 0;
}

// ---- The driver's controls under /sys/kernel/debug/tbd/tbd0.

// A counter of the driver's stats file, or -1.
long stat_of(const char *name)
{
    if (read_file("/tmp/dbg/tbd/tbd0/stats", text, sizeof text) <= 0)
        return -1;
    size_t n = strlen(name);
    for (const char *p = text; *p;) {
        if (memcmp(p, name, n) == 0 && p[n] == ' ') {
            long v = 0;
            for (p += n + 1; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (*p - '0');
            return v;
        }
        while (*p && *p++ != '\n') {
        }
    }
    return -1;
}

int driver_controls()
{
    sys_mkdir("/tmp/dbg", 0755);
    long m = sys(__NR_mount, L("none"), L("/tmp/dbg"), L("debugfs"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    // Fault rules: added, listed, refused when malformed, dropped.
    const char *rules = "/tmp/dbg/tbd/tbd0/fail";
    CHECK(write_text_file(rules, "300-301:w:2:busy:3\n") > 0);
    CHECK(write_text_file(rules, "7-3:r") == -EINVAL);
    CHECK(write_text_file(rules, "1-2:x") == -EINVAL);
    CHECK(write_text_file(rules, "1-2:r:1:sometimes") == -EINVAL);
    CHECK(read_file(rules, text, sizeof text) > 0);
    CHECK(contains(text, "300-301:w:2:busy:3\n"));
    CHECK(write_text_file(rules, "clear") > 0);
    CHECK(read_file(rules, text, sizeof text) == 0);

    // The log shows a direct write to p2 at the disk's sector.
    CHECK(write_text_file("/tmp/dbg/tbd/tbd0/log", "clear") > 0);
    long dfd = open_dev("tbd0p2", O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);
    memset(buf, 0x33, 4096);
    CHECK(pwrite((int)dfd, buf, 4096, 0) == 4096);
    CHECK(read_file("/tmp/dbg/tbd/tbd0/log", text, sizeof text) > 0);
    CHECK(contains(text, " W 164 8 "));

    // Completion modes by name; data still arrives.
    const char *how = "/tmp/dbg/tbd/tbd0/completion";
    CHECK(write_text_file(how, "sometime") == -EINVAL);
    CHECK(write_text_file(how, "softirq") > 0);
    CHECK(read_file(how, text, sizeof text) > 0 && contains(text, "softirq\n"));
    CHECK(pread((int)dfd, back, 4096, 0) == 4096);
    CHECK(memcmp(back, buf, 4096) == 0);
    CHECK(write_text_file(how, "inline") > 0);
    sys_close((int)dfd);

    // Nothing held: a release has nothing to do; a bad one is refused.
    CHECK(read_file("/tmp/dbg/tbd/tbd0/held", text, sizeof text) > 0 && text[0] == '0');
    CHECK(write_text_file("/tmp/dbg/tbd/tbd0/release", "one 5") > 0);
    CHECK(write_text_file("/tmp/dbg/tbd/tbd0/release", "some") == -EINVAL);
    // A power cut without a write cache loses nothing.
    long cuts = stat_of("power_cuts");
    CHECK(cuts >= 0);
    CHECK(write_text_file("/tmp/dbg/tbd/tbd0/power_cut", "1") > 0);
    CHECK(stat_of("power_cuts") == cuts + 1 && stat_of("dirty") == 0);
    dfd = open_dev("tbd0p2", O_RDONLY | O_DIRECT);
    CHECK(dfd >= 0);
    CHECK(pread((int)dfd, back, 4096, 0) == 4096);
    CHECK(memcmp(back, buf, 4096) == 0);

    // Preparation answers (request_fn disks only): a killed request fails,
    // a deferred one goes a little later.
    const char *prep = "/tmp/dbg/tbd/tbd0/prep";
    CHECK(read_file("/proc/cmdline", text, sizeof text) > 0);
    if (!contains(text, "tbd.mode=sq")) {
        CHECK(write_text_file(prep, "164-164 kill") == -EINVAL);
    } else {
        CHECK(write_text_file(prep, "164-164 sometimes") == -EINVAL);
        CHECK(write_text_file(prep, "164-164 kill 1") > 0);
        CHECK(pread((int)dfd, back, 4096, 0) == -EIO);
        CHECK(write_text_file(prep, "164-164 defer 2") > 0);
        CHECK(pread((int)dfd, back, 4096, 0) == 4096);
        CHECK(memcmp(back, buf, 4096) == 0);
        CHECK(read_file(prep, text, sizeof text) > 0);
        CHECK(contains(text, "164-164 ok 0\n") && contains(text, "kills 1\n") && contains(text, "deferrals 2\n"));
        CHECK(write_text_file(prep, "clear") > 0);
    }
    sys_close((int)dfd);
    return 0;
}

// ---- Asynchronous direct I/O: io_submit of O_DIRECT reads and writes on
// the whole disk (past the image, 2 MiB in) and on a tbfs file; the
// outcome of each block comes back in its event.

constexpr long AIO_BYTE = 2l << 20;
constexpr long AIO_SECTOR = AIO_BYTE / 512;

long io_setup(unsigned nr, aio_context_t *ctx) { return sys(__NR_io_setup, (long)nr, L(ctx)); }
long io_destroy(aio_context_t ctx) { return sys(__NR_io_destroy, (long)ctx); }
long io_submit(aio_context_t ctx, long nr, iocb **iocbs) { return sys(__NR_io_submit, (long)ctx, nr, L(iocbs)); }
long io_getevents(aio_context_t ctx, long min, long max, io_event *ev, timespec *ts)
{
    return sys(__NR_io_getevents, (long)ctx, min, max, L(ev), L(ts));
}

iocb make_cb(int op, long fd, const void *b, unsigned long long n, long long off, unsigned long long data)
{
    iocb cb;
    memset(&cb, 0, sizeof(cb));
    cb.aio_lio_opcode = (unsigned short)op;
    cb.aio_fildes = (unsigned)fd;
    cb.aio_buf = (unsigned long)b;
    cb.aio_nbytes = n;
    cb.aio_offset = off;
    cb.aio_data = data;
    return cb;
}

// Submits the blocks together and collects one event per block (waiting
// up to a minute); the results land in res[] by each block's aio_data.
// False when io_submit or io_getevents did not take or give them all.
bool aio_run(aio_context_t ctx, iocb *cbs, int n, long long *res)
{
    iocb *ptrs[8];
    for (int i = 0; i < n; i++) {
        cbs[i].aio_data = (unsigned long long)i;
        ptrs[i] = &cbs[i];
        res[i] = 0x7fff0000;
    }
    if (io_submit(ctx, n, ptrs) != n)
        return false;
    io_event ev[8];
    int got = 0;
    while (got < n) {
        timespec ts = {60, 0};
        long r = io_getevents(ctx, 1, n - got, ev, &ts);
        if (r <= 0)
            return false;
        for (long i = 0; i < r; i++) {
            if (ev[i].data >= (unsigned long long)n || ev[i].obj != (unsigned long long)(unsigned long)ptrs[ev[i].data])
                return false;
            res[ev[i].data] = ev[i].res;
        }
        got += (int)r;
    }
    return true;
}

// One block alone: its result.
long long aio_one(aio_context_t ctx, iocb cb)
{
    long long res;
    return aio_run(ctx, &cb, 1, &res) ? res : 0x7ffe0000;
}

bool fill_is(const char *p, long n, int seed)
{
    for (long i = 0; i < n; i++)
        if (p[i] != (char)(i * 11 + seed))
            return false;
    return true;
}

void fill(char *p, long n, int seed)
{
    for (long i = 0; i < n; i++)
        p[i] = (char)(i * 11 + seed);
}

int aio_direct()
{
    aio_context_t ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);
    long dfd = open_dev("tbd0", O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);

    // Three writes in one submission, then three reads of them.
    fill(buf, sizeof buf, 3);
    long long res[3];
    iocb cbs[3];
    for (int i = 0; i < 3; i++)
        cbs[i] = make_cb(IOCB_CMD_PWRITE, dfd, buf + i * 4096, 4096, AIO_BYTE + i * 8192, 0);
    CHECK(aio_run(ctx, cbs, 3, res));
    for (int i = 0; i < 3; i++)
        CHECK(res[i] == 4096);
    memset(back, 0, sizeof back);
    for (int i = 0; i < 3; i++)
        cbs[i] = make_cb(IOCB_CMD_PREAD, dfd, back + i * 4096, 4096, AIO_BYTE + i * 8192, 0);
    CHECK(aio_run(ctx, cbs, 3, res));
    for (int i = 0; i < 3; i++)
        CHECK(res[i] == 4096);
    CHECK(memcmp(back, buf, sizeof buf) == 0);
    // And a plain read agrees.
    CHECK(pread((int)dfd, back, 4096, AIO_BYTE + 8192) == 4096);
    CHECK(memcmp(back, buf + 4096, 4096) == 0);

    // Misaligned memory, offset or length: the block is taken and its
    // event says EINVAL; nothing moved.
    const iocb bad[] = {
        make_cb(IOCB_CMD_PREAD, dfd, back + 1, 512, AIO_BYTE, 0),
        make_cb(IOCB_CMD_PWRITE, dfd, buf + 1, 512, AIO_BYTE, 0),
        make_cb(IOCB_CMD_PREAD, dfd, back, 512, AIO_BYTE + 100, 0),
        make_cb(IOCB_CMD_PWRITE, dfd, buf, 100, AIO_BYTE, 0),
    };
    for (const iocb &cb : bad)
        CHECK(aio_one(ctx, cb) == -EINVAL);
    CHECK(pread((int)dfd, back, 4096, AIO_BYTE) == 4096);
    CHECK(fill_is(back, 4096, 3));

    // A fault rule of the driver over one sector: the read or write that
    // meets it ends with EIO in its event, the next one (the rule spent)
    // succeeds.
    sys_mkdir("/tmp/dbg", 0755);
    long m = sys(__NR_mount, L("none"), L("/tmp/dbg"), L("debugfs"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    const char *rules = "/tmp/dbg/tbd/tbd0/fail";
    static const struct {
        const char *rule;
        int op;
    } faults[] = {{"4100-4100:r:1", IOCB_CMD_PREAD}, {"4100-4100:w:1", IOCB_CMD_PWRITE}};
    static_assert(AIO_SECTOR == 4096);
    for (const auto &f : faults) {
        CHECK(write_text_file(rules, f.rule) > 0);
        char *mem = f.op == IOCB_CMD_PREAD ? back : buf;
        CHECK(aio_one(ctx, make_cb(f.op, dfd, mem, 4096, AIO_BYTE, 0)) == -EIO);
        CHECK(aio_one(ctx, make_cb(f.op, dfd, mem, 4096, AIO_BYTE, 0)) == 4096);
        CHECK(write_text_file(rules, "clear") > 0);
    }
    CHECK(pread((int)dfd, back, 4096, AIO_BYTE) == 4096);
    CHECK(fill_is(back, 4096, 3));
    sys_close((int)dfd);

    // A file on tbfs: a write that extends it, an overwrite, reads back,
    // a misaligned block.
    CHECK(mount_tbfs() == 0);
    long fd = sys_open("/tmp/mnt/aio", O_RDWR | O_CREAT | O_DIRECT, 0644);
    CHECK(fd >= 0);
    fill(buf, sizeof buf, 9);
    CHECK(aio_one(ctx, make_cb(IOCB_CMD_PWRITE, fd, buf, 8192, 0, 0)) == 8192);
    fill(buf, 4096, 21);
    CHECK(aio_one(ctx, make_cb(IOCB_CMD_PWRITE, fd, buf, 4096, 4096, 0)) == 4096);
    memset(back, 0, sizeof back);
    for (int i = 0; i < 2; i++)
        cbs[i] = make_cb(IOCB_CMD_PREAD, fd, back + i * 4096, 4096, i * 4096, 0);
    CHECK(aio_run(ctx, cbs, 2, res));
    CHECK(res[0] == 4096 && res[1] == 4096);
    CHECK(fill_is(back, 4096, 9) && fill_is(back + 4096, 4096, 21));
    // Reads stop at the end of the file.
    CHECK(aio_one(ctx, make_cb(IOCB_CMD_PREAD, fd, back, 8192, 4096, 0)) == 4096);
    CHECK(aio_one(ctx, make_cb(IOCB_CMD_PREAD, fd, back + 1, 1024, 0, 0)) == -EINVAL);
    sys_close((int)fd);
    CHECK(sys_unlink("/tmp/mnt/aio") == 0);
    CHECK(sys(__NR_umount, L("/tmp/mnt")) == 0);
    CHECK(io_destroy(ctx) == 0);
    return 0;
}

// ---- A power cut (the driver drops its volatile write cache): what was
// written and flushed by fsync survives; what was not may be lost, but
// each sector holds either its old or its new data, never a mix.  Boots
// with tbd.wcache=1 tbd.fua=0 run this case alone; without a write cache
// nothing is lost at all.

constexpr long CUT_BYTE = 3l << 20;

int power_cut()
{
    sys_mkdir("/tmp/dbg", 0755);
    long m = sys(__NR_mount, L("none"), L("/tmp/dbg"), L("debugfs"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    CHECK(read_file("/proc/cmdline", text, sizeof text) > 0);
    bool cache = contains(text, "tbd.wcache=1");
    long dfd = open_dev("tbd0", O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);
    // Old data everywhere, flushed; then new data: the first part
    // flushed, the second not, the third only half a page (sectors in
    // a page the cut takes back as a whole).
    fill(buf, sizeof buf, 40);
    CHECK(pwrite((int)dfd, buf, sizeof buf, CUT_BYTE) == (long)sizeof buf);
    CHECK(sys(__NR_fsync, dfd) == 0);
    fill(buf, 4096, 50);
    CHECK(pwrite((int)dfd, buf, 4096, CUT_BYTE) == 4096);
    CHECK(sys(__NR_fsync, dfd) == 0);
    fill(buf + 4096, 4096, 60);
    CHECK(pwrite((int)dfd, buf + 4096, 4096, CUT_BYTE + 4096) == 4096);
    fill(buf + 8192, 2048, 70);
    CHECK(pwrite((int)dfd, buf + 8192, 2048, CUT_BYTE + 8192 + 1024) == 2048);
    CHECK(stat_of("dirty") == (cache ? 2 : 0));
    CHECK(write_text_file("/tmp/dbg/tbd/tbd0/power_cut", "1") > 0);
    CHECK(stat_of("dirty") == 0);

    memset(back, 0, sizeof back);
    CHECK(pread((int)dfd, back, sizeof back, CUT_BYTE) == (long)sizeof back);
    // Flushed: there.
    CHECK(fill_is(back, 4096, 50));
    // Not flushed: per sector old or new.
    int lost = 0;
    for (long s = 8; s < 24; s++) {
        const char *got = back + s * 512;
        // The old fill ran on from the start of the region; each new one
        // from the start of its own write.
        char want_old[512], want_new[512];
        for (long i = 0; i < 512; i++) {
            long at = s * 512 + i;
            want_old[i] = (char)(at * 11 + 40);
            if (s < 16)
                want_new[i] = (char)((at - 4096) * 11 + 60);
            else if (s >= 18 && s < 22)
                want_new[i] = (char)((at - 8192 - 1024) * 11 + 70);
            else
                want_new[i] = want_old[i];
        }
        bool is_old = memcmp(got, want_old, 512) == 0;
        bool is_new = memcmp(got, want_new, 512) == 0;
        CHECK(is_old || is_new);
        if (!is_new)
            lost++;
    }
    // Without a cache nothing is lost; this driver's cache loses every
    // page not flushed.
    CHECK(cache ? lost == 12 : lost == 0);
    sys_close((int)dfd);

    // A file written and fsync'd on tbfs is whole after the cut and a
    // fresh mount.
    CHECK(mount_tbfs() == 0);
    long fd = sys_open("/tmp/mnt/kept", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    fill(buf, sizeof buf, 80);
    CHECK(pwrite((int)fd, buf, sizeof buf, 0) == (long)sizeof buf);
    CHECK(sys(__NR_fsync, fd) == 0);
    sys_close((int)fd);
    CHECK(write_text_file("/tmp/dbg/tbd/tbd0/power_cut", "1") > 0);
    CHECK(sys(__NR_umount, L("/tmp/mnt")) == 0);
    fd = open_dev("tbd0p1", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(ioctl((int)fd, BLKFLSBUF, 0) == 0);
    sys_close((int)fd);
    CHECK(mount_tbfs() == 0);
    fd = sys_open("/tmp/mnt/kept", O_RDONLY);
    CHECK(fd >= 0);
    memset(back, 0, sizeof back);
    CHECK(pread((int)fd, back, sizeof back, 0) == (long)sizeof back);
    CHECK(fill_is(back, sizeof back, 80));
    sys_close((int)fd);
    CHECK(sys_unlink("/tmp/mnt/kept") == 0);
    CHECK(sys(__NR_umount, L("/tmp/mnt")) == 0);
    return 0;
}

} // namespace

CASES({"proc_views", proc_views}, {"generic_ioctls", generic_ioctls}, {"partition_editing", partition_editing},
      {"partition_numbers", partition_numbers}, {"partition_ranges", partition_ranges},
      {"direct_io", direct_io}, {"tbfs_files", tbfs_files}, {"aio_direct", aio_direct}, {"power_cut", power_cut},
      {"scsi_passthrough", scsi_passthrough},
      {"sg_io_vectors", sg_io_vectors}, {"ioprio", ioprio}, {"range_ioctls", range_ioctls},
      {"nothing_lost_silently", nothing_lost_silently}, {"driver_controls", driver_controls})
