// The generic requests of block device files (ioctl numbers and the
// partition-editing records).  Shared with user space.
#pragma once

#define BLKROSET 0x125D
#define BLKROGET 0x125E
#define BLKRRPART 0x125F
#define BLKGETSIZE 0x1260
#define BLKFLSBUF 0x1261
#define BLKRASET 0x1262
#define BLKRAGET 0x1263
#define BLKFRASET 0x1264
#define BLKFRAGET 0x1265
#define BLKSECTGET 0x1267
#define BLKSSZGET 0x1268
#define BLKPG 0x1269
#define BLKBSZGET 0x80041270u
#define BLKBSZSET 0x40041271u
#define BLKGETSIZE64 0x80041272u
#define BLKTRACESETUP 0xC0401273u
#define BLKTRACESTART 0x1274
#define BLKTRACESTOP 0x1275
#define BLKTRACETEARDOWN 0x1276
#define BLKDISCARD 0x1277
#define BLKIOMIN 0x1278
#define BLKIOOPT 0x1279
#define BLKALIGNOFF 0x127A
#define BLKPBSZGET 0x127B
#define BLKDISCARDZEROES 0x127C
#define BLKSECDISCARD 0x127D
#define BLKROTATIONAL 0x127E
#define BLKZEROOUT 0x127F
#define HDIO_GETGEO 0x0301

// BLKPG operations.
#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
#define BLKPG_RESIZE_PARTITION 3

struct blkpg_ioctl_arg {
    int op;
    int flags;   // ignored
    int datalen; // ignored
    void *data;  // a blkpg_partition
};

struct blkpg_partition {
    long long start;  // bytes
    long long length; // bytes
    int pno;
    char devname[64]; // ignored
    char volname[64]; // ignored
};
