// Conversions between the quotactl user records and the common form
// (portable: the host tests run them).
#pragma once

#include <uapi/tovix/quota.h>

constexpr unsigned int QC_VALID_FIELDS = FS_DQ_ISOFT | FS_DQ_IHARD | FS_DQ_BSOFT | FS_DQ_BHARD | FS_DQ_BTIMER |
                                         FS_DQ_ITIMER | FS_DQ_BCOUNT | FS_DQ_ICOUNT;
void copy_to_if_dqblk(struct if_dqblk *dst, const struct fs_disk_quota *src);
void copy_from_if_dqblk(struct fs_disk_quota *dst, const struct if_dqblk *src);
// Bytes to 1024-byte quota blocks, rounding up, and back.
static inline long long qbtos(long long blocks) { return blocks << 10; }
static inline long long stoqb(long long space) { return (space + 1023) >> 10; }
// The field-mask bits of fs_disk_quota no operation here sets.
constexpr unsigned int QC_INVALID_FIELDS = 0xffffu & ~QC_VALID_FIELDS;
static_assert(QC_INVALID_FIELDS == 0xcf30);
