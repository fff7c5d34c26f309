// SCSI generic pass-through records as programs see them: the SG_IO
// header, a user segment, and the older send-command block.  Shared by the
// kernel and user programs; every layout is fixed by the ABI.
#pragma once



#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#endif

struct sg_iovec {
    void *iov_base;
    size_t iov_len;
};

struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count;
    unsigned int dxfer_len;
    void *dxferp;
    unsigned char *cmdp;
    unsigned char *sbp;
    unsigned int timeout;
    unsigned int flags;
    int pack_id;
    void *usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short host_status;
    unsigned short driver_status;
    int resid;
    unsigned int duration;
    unsigned int info;
};

// The CD packet request's block.
struct cdrom_generic_command {
    unsigned char cmd[12];
    unsigned char *buffer;
    unsigned int buflen;
    int stat;
    void *sense;
    unsigned char data_direction;
    int quiet;
    int timeout;
    void *reserved[1];
};

#if defined(__cplusplus) && !defined(__x86_64__)
static_assert(sizeof(struct sg_iovec) == 8);
static_assert(sizeof(struct sg_io_hdr) == 64);
static_assert(offsetof(struct sg_io_hdr, dxferp) == 16 && offsetof(struct sg_io_hdr, status) == 44);
static_assert(offsetof(struct sg_io_hdr, host_status) == 48 && offsetof(struct sg_io_hdr, info) == 60);
static_assert(sizeof(struct cdrom_generic_command) == 44);
static_assert(offsetof(struct cdrom_generic_command, data_direction) == 28);
#endif

// dxfer_direction
#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)
#define SG_INFO_OK_MASK 0x1
#define SG_INFO_CHECK 0x1

// Request numbers.
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_VERSION_NUM 0x2282
#define SG_IO 0x2285
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_COMMAND_Q 0x2271
#define SCSI_IOCTL_SEND_COMMAND 0x0001
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_PROBE_HOST 0x5385
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#define SCSI_IOCTL_GET_PCI 0x5387
#define CDROMEJECT 0x5309
#define CDROMCLOSETRAY 0x5319
#define CDROM_GET_CAPABILITY 0x5331
#define CDROM_SEND_PACKET 0x5393

// CD packet data directions.
#define CGC_DATA_UNKNOWN 0
#define CGC_DATA_WRITE 1
#define CGC_DATA_READ 2
#define CGC_DATA_NONE 3
